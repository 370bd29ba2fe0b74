// A search's hits joined to the rows of a Parquet source of two files:
// the answer is the hits in rank order with their own source rows (a hit
// whose key the source lacks is dropped), whatever columns it keeps, and
// the source's row groups that hold no hit are skipped, not read. Vector,
// lexical and hybrid searches alike.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <sstream>
#include <utility>

#include "ai/session/testing/ai_session_fixture.h"
#include "db/index/testing/clustered_vectors.h"
#include "db/store/manifest/materialization_env.h"
#include "platform/engine/engine.h"

namespace tavro::ai {
namespace {

using testing::kA;
using testing::kNone;

constexpr int kFileRows = 20'000;  // per file, in row groups of 2048 rows
constexpr int kGroups = 2 * ((kFileRows + 2047) / 2048);
constexpr std::size_t kTableRows = 240;
constexpr std::size_t kWidth = 8;
// The embedding table's key of row i: spread over both files, and one key
// no file holds.
std::string table_key(std::size_t i) {
  return i == 7 ? "k-gone" : fmt::format("k{}", i * 166);
}

class SearchJoin : public testing::AiSessionFixture {
 protected:
  void SetUp() override {
    AiSessionFixture::SetUp();
    if (HasFatalFailure()) return;
    write_source();
    open();
    if (HasFatalFailure()) return;
    add_local_source("docs", catalog::SourceFormat::Parquet);
    if (HasFatalFailure()) return;
    const auto data = index::testing::clustered_vectors(kTableRows, kWidth, 1, 16);
    for (std::size_t i = 0; i < kTableRows; ++i)
      vectors_.emplace_back(data.row(i).begin(), data.row(i).end());
    write_table("emb", "id");
    write_table("emb_hits", std::nullopt);
    write_lexical("lex", "id");
    write_lexical("lex_hits", std::nullopt);
  }

  // A lexical table over the embedding table's keys: "t<i mod 7>", and a
  // rare word on the row whose key no file holds.
  void write_lexical(const std::string& name, std::optional<std::string> key_column) {
    std::vector<std::optional<std::string>> ids, texts;
    for (std::size_t i = 0; i < kTableRows; ++i) {
      ids.emplace_back(table_key(i));
      texts.emplace_back(fmt::format("t{}{}", i % 7, i == 7 ? " gone" : ""));
    }
    write_lexical_table(name, std::move(key_column), "text", ids, texts);
  }

  SessionLexicalSearchRequest lexical(const std::string& table,
                                      std::vector<std::string> select = {}) const {
    SessionLexicalSearchRequest r;
    r.source_id = "docs";
    r.lexical_table = table;
    r.text = "gone t3";
    r.k = 12;
    r.select = std::move(select);
    return r;
  }
  SessionHybridSearchRequest hybrid(const std::string& vectors, const std::string& texts,
                                    std::vector<std::string> select = {}) const {
    SessionHybridSearchRequest r;
    r.vector = request(vectors, 20, std::move(select));
    r.text = "gone t3";
    r.lexical_table = texts;
    return r;
  }

  // "<_row_id> <similarity> <bm25_rank>" a row (a leg's column the answer
  // lacks or leaves null as "-"), then " <body>" when asked for.
  static std::string scored_rows(const Result<std::vector<arrow::RecordBatch>>& found,
                                 bool with_body) {
    if (!found) return "ERROR: " + found.error().display();
    std::string out;
    for (const auto& b : *found)
      for (std::int64_t i = 0; i < b.num_rows(); ++i) {
        const auto similarity = b.column_by_name("similarity");
        const auto rank = b.column_by_name("bm25_rank");
        out += fmt::format(
            "{} {} {}", b.column_by_name("_row_id").bytes(i),
            similarity && !similarity.is_null(i) ? fmt::format("{:.6f}", similarity.value<float>(i))
                                                 : "-",
            rank && !rank.is_null(i) ? std::to_string(rank.value<std::int64_t>(i)) : "-");
        if (with_body) out += fmt::format(" {}", b.column_by_name("body").bytes(i));
        out += "\n";
      }
    return out;
  }

  // What joining every source row makes of bare hits: the hit of the key
  // no file holds dropped, every other with its body.
  static std::string joined(const Result<std::vector<arrow::RecordBatch>>& bare) {
    std::string want;
    std::istringstream lines(scored_rows(bare, false));
    for (std::string line; std::getline(lines, line);) {
      const std::string id = line.substr(0, line.find(' '));
      if (id == "k-gone") continue;
      want += fmt::format("{} body {}\n", line, id.substr(1));
    }
    return want;
  }

  // Two files of the source, each sorted by key: k0..k19999 and
  // k20000..k39999, with a body naming the row and a wide column.
  void write_source() {
    std::filesystem::create_directories(data_dir_ / "docs");
    auto engine = engine::Engine::open({});
    ASSERT_OK(engine);
    auto conn = (*engine)->connect();
    ASSERT_OK(conn);
    for (int f = 0; f < 2; ++f)
      ASSERT_OK((*conn)->execute(fmt::format(
          "COPY (SELECT 'k' || i AS id, i % 5 AS n, 'body ' || i AS body, repeat('w', 64) AS "
          "wide FROM range({}, {}) t(i) ORDER BY id) TO '{}' (FORMAT parquet, ROW_GROUP_SIZE "
          "2048)",
          f * kFileRows, (f + 1) * kFileRows,
          (data_dir_ / "docs" / fmt::format("{}.parquet", f)).string())));
  }

  // The vectors as one segment of an embedding table of `docs`, keyed by
  // `key_column` (none: its hits join no source row).
  void write_table(const std::string& name, std::optional<std::string> key_column) {
    std::vector<store::EmbeddingPair> pairs;
    for (std::size_t i = 0; i < kTableRows; ++i) pairs.emplace_back(table_key(i), vectors_[i]);
    write_generated_table(name, "docs", std::move(key_column), pairs);
  }

  SessionSearchRequest request(const std::string& table, int near,
                               std::vector<std::string> select = {}) const {
    SessionSearchRequest r;
    r.source_id = "docs";
    r.embedding_table = table;
    r.query = vectors_[static_cast<std::size_t>(near)];
    r.k = 10;
    r.select = std::move(select);
    return r;
  }

  std::vector<std::vector<float>> vectors_;
};

TEST_P(SearchJoin, HitsJoinTheirOwnRowsOfEveryFile) {
  // Queries near row 7 (whose key no file holds) and near rows whose keys
  // lie in either file.
  for (int near : {7, 20, 200}) {
    // The bare hits, and what joining every source row makes of them.
    auto bare = local().search(kA, request("emb_hits", near));
    ASSERT_OK(bare);
    std::string want;
    bool dropped = false;
    for (const auto& b : *bare)
      for (std::int64_t i = 0; i < b.num_rows(); ++i) {
        const std::string id(b.column_by_name("_row_id").bytes(i));
        if (id == "k-gone") {
          dropped = true;
          continue;
        }
        want += fmt::format("{} {:.6f} body {}\n", id,
                            b.column_by_name("similarity").value<float>(i), id.substr(1));
      }
    if (near == 7) {
      EXPECT_TRUE(dropped) << "the query lies on the row without a source row";
    }
    struct Case {
      std::string name;
      std::vector<std::string> select;
    };
    const Case cases[] = {
        {"every column", {}},
        {"three columns", {"_row_id", "similarity", "body"}},
        {"three columns reordered", {"body", "similarity", "_row_id"}},
    };
    for (const auto& c : cases) {
      auto found = local().search(kA, request("emb", near, c.select));
      EXPECT_EQ(rows_of(found, true), want) << c.name << ", near row " << near;
      if (!found || c.select.empty()) continue;
      // The kept columns, beside the evidence the answer always carries.
      for (const auto& b : *found)
        for (const char* name : {"id", "n", "wide"})
          EXPECT_LT(b.schema()->index_of(name), 0) << c.name << " keeps " << name;
    }
  }
  // A kept column the answer lacks is refused naming every column it has,
  // the source's unread ones too.
  auto refused = local().search(kA, request("emb", 20, {"_row_id", "nope"}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("wide"), std::string::npos) << refused.error().display();
}

TEST_P(SearchJoin, ReadsOnlyTheRowGroupsAndColumnsItKeeps) {
  // The engine's scan log names each row group of each file it read or
  // skipped, and the columns it read.
  auto conn = ai_->db_session().connect(std::nullopt);
  ASSERT_OK(conn);
  engine::Connection& engine = (*conn)->engine_connection();
  ASSERT_OK(engine.execute("CALL enable_logging('PhysicalOperator')"));
  const std::vector<std::string> keep = {"_row_id", "similarity", "body"};
  const std::vector<std::string> keep_ranked = {"_row_id", "bm25_rank", "body"};
  const std::pair<std::string, std::function<Result<std::vector<arrow::RecordBatch>>()>>
      searches[] = {
          {"vector near row 20", [&] { return local().search(kA, request("emb", 20, keep)); }},
          {"vector near row 200", [&] { return local().search(kA, request("emb", 200, keep)); }},
          {"lexical", [&] { return local().lexical_search(kA, lexical("lex", keep_ranked)); }},
          {"hybrid", [&] { return local().hybrid_search(kA, hybrid("emb", "lex", keep)); }},
      };
  for (const auto& [name, search] : searches) {
    SCOPED_TRACE(name);
    ASSERT_OK(engine.execute("CALL truncate_duckdb_logs()"));
    auto found = search();
    ASSERT_OK(found);
    std::int64_t hits = 0;
    for (const auto& b : *found) hits += b.num_rows();
    ASSERT_GT(hits, 0);
    // Of the source's files only: a lexical search reads its table too.
    auto logs = ai_->execute_statement(
        kNone,
        "SELECT CAST(message AS VARCHAR) FROM duckdb_logs WHERE type = 'PhysicalOperator' AND "
        "CAST(message AS VARCHAR) LIKE '%''class'': ParquetReader%' AND CAST(message AS VARCHAR) "
        "LIKE '%TAVRO_SOURCE_PARQUET%'");
    ASSERT_OK(logs);
    int read = 0, skipped = 0;
    for (const auto& b : *logs)
      for (std::int64_t i = 0; i < b.num_rows(); ++i) {
        const std::string message(b.column(0).bytes(i));
        read += message.find("'event': ReadRowGroup") != std::string::npos;
        skipped += message.find("'event': SkipRowGroup") != std::string::npos;
        const std::string projections = message.substr(0, message.find("Filters="));
        EXPECT_EQ(projections.find("wide"), std::string::npos) << "an unkept column read";
      }
    // Every group of both files was looked at; only those holding a hit's
    // key were read (one group each: the files are sorted by key).
    EXPECT_EQ(read + skipped, kGroups);
    EXPECT_GE(read, 1);
    EXPECT_LE(read, hits);
  }
  ASSERT_OK(engine.execute("CALL disable_logging()"));
}

TEST_P(SearchJoin, ARewrittenSourceFileIsReadAnew) {
  // The join keeps the files' footers between searches: a file rewritten
  // since (replaced by a rename, or overwritten where it lies) must be read
  // as it is now, never through the footer of what it was.
  const std::vector<std::string> keep = {"_row_id", "similarity", "body"};
  auto bare = local().search(kA, request("emb_hits", 20));
  ASSERT_OK(bare);
  const auto want = [&](const std::string& first_file_body) {
    std::string out;
    for (const auto& b : *bare)
      for (std::int64_t i = 0; i < b.num_rows(); ++i) {
        const std::string id(b.column_by_name("_row_id").bytes(i));
        if (id == "k-gone") continue;
        const bool first_file = std::stoi(id.substr(1)) < kFileRows;
        out += fmt::format("{} {:.6f} {} {}\n", id, b.column_by_name("similarity").value<float>(i),
                           first_file ? first_file_body : "body", id.substr(1));
      }
    return out;
  };
  ASSERT_EQ(rows_of(local().search(kA, request("emb", 20, keep)), true), want("body"));
  auto engine = engine::Engine::open({});
  ASSERT_OK(engine);
  auto conn = (*engine)->connect();
  ASSERT_OK(conn);
  const auto file = data_dir_ / "docs" / "0.parquet";
  const auto staged = data_dir_ / "0.parquet.tmp";
  // The new rows: fewer groups, and bodies of another length.
  const auto write = [&](const std::filesystem::path& to, const std::string& body) {
    return (*conn)->execute(fmt::format(
        "COPY (SELECT 'k' || i AS id, i % 5 AS n, '{} ' || i AS body, 'w' AS wide FROM range({}) "
        "t(i) ORDER BY id) TO '{}' (FORMAT parquet, ROW_GROUP_SIZE 4096)",
        body, kFileRows, to.string()));
  };
  ASSERT_OK(write(staged, "renamed"));
  std::filesystem::rename(staged, file);
  EXPECT_EQ(rows_of(local().search(kA, request("emb", 20, keep)), true), want("renamed"))
      << "replaced by a rename";
  ASSERT_OK(write(file, "rewritten"));
  EXPECT_EQ(rows_of(local().search(kA, request("emb", 20, keep)), true), want("rewritten"))
      << "overwritten in place";
}

TEST_P(SearchJoin, LexicalAndHybridHitsJoinTheirOwnRows) {
  struct Case {
    std::string name;
    std::vector<std::string> select;
  };
  const Case cases[] = {
      {"every column", {}},
      {"four columns", {"_row_id", "similarity", "bm25_rank", "body"}},
      {"four columns reordered", {"body", "bm25_rank", "_row_id", "similarity"}},
  };
  auto bare_lexical = local().lexical_search(kA, lexical("lex_hits"));
  ASSERT_OK(bare_lexical);
  const std::string lexical_want = joined(bare_lexical);
  EXPECT_NE(scored_rows(bare_lexical, false).find("k-gone - 0"), std::string::npos)
      << "the rare word's row ranks first";
  auto bare_hybrid = local().hybrid_search(kA, hybrid("emb_hits", "lex_hits"));
  ASSERT_OK(bare_hybrid);
  const std::string hybrid_want = joined(bare_hybrid);
  for (const auto& c : cases) {
    std::vector<std::string> lexical_select;
    for (const auto& name : c.select)
      if (name != "similarity") lexical_select.push_back(name);
    auto found = local().lexical_search(kA, lexical("lex", lexical_select));
    EXPECT_EQ(scored_rows(found, true), lexical_want) << "lexical, " << c.name;
    auto both = local().hybrid_search(kA, hybrid("emb", "lex", c.select));
    EXPECT_EQ(scored_rows(both, true), hybrid_want) << "hybrid, " << c.name;
    if (c.select.empty()) continue;
    for (const auto* answer : {&found, &both}) {
      if (!*answer) continue;
      for (const auto& b : **answer)
        for (const char* name : {"id", "n", "wide"})
          EXPECT_LT(b.schema()->index_of(name), 0) << c.name << " keeps " << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, SearchJoin, ::testing::Values(testing::Backend::Sqlite),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace tavro::ai
