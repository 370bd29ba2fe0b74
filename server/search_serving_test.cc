// Searches through the real tavro-server binary, called by @grpc/grpc-js
// (server/testing/search_serving_client.js), against the same searches run
// in process on the same catalog and result root before the server
// started: tables of all four storage precisions, written as one segment
// and as five (a CTAS and four INSERTs), searched with and without
// selected columns and a filter. The client then checks what a served
// search may cache: a new version, a drop, and another tenant asking for a
// table already searched.

#include <cmath>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/session/inference_session.h"
#include "ai/session/local_session.h"
#include "db/audit/key_source.h"
#include "db/catalog/open_catalog.h"
#include "db/config/config.h"
#include "db/session/session.h"
#include "db/store/manifest/materialization_env.h"
#include "db/tenancy/tenant_scope.h"
#include "server/testing/server_process.h"
#include "tests/support/assert_ok.h"

namespace tavro::server::testing {
namespace {

namespace fs = std::filesystem;

const std::string kTenantA = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
const std::string kClient =
    std::string(TAVRO_SOURCE_ROOT) + "/server/testing/search_serving_client.js";
const std::string kMasterKey(64, 'a');
constexpr int kRows = 300;
constexpr int kWidth = 16;
constexpr int kQueries = 3;

class SearchServing : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("search-serving");
    fs::create_directories(dir_ / "data" / "docs");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path config_path() const { return dir_ / "tavro.toml"; }
  // New tables take the precision the configuration names.
  void write_config(std::string_view precision) {
    std::ofstream(config_path()) << "artifact_dir = \"" << (dir_ / "art").string() << "\"\n"
                                 << "[server]\nflight_listen = \"127.0.0.1:0\"\n"
                                 << "health_listen = \"127.0.0.1:0\"\n"
                                 << "[sources]\nroots = [\"" << (dir_ / "data").string() << "\"]\n"
                                 << "[worker]\nenabled = false\n"
                                 << "[embedding.ann]\nstorage_precision = \"" << precision
                                 << "\"\n";
  }

  struct InProcess {
    catalog::Catalog catalog;
    std::shared_ptr<ai::InferenceSession> ai;
    ~InProcess() {
      ai->close();
      catalog.close();
    }
  };
  std::unique_ptr<InProcess> open_in_process() {
    auto loaded = config::TavroConfig::load(config_path());
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().display());
    if (!loaded) return nullptr;
    auto config = std::make_shared<const config::TavroConfig>(std::move(*loaded));
    auto catalog = catalog::open_catalog(*config);
    EXPECT_TRUE(catalog);
    if (!catalog || !catalog->migrate()) return nullptr;
    auto keys = std::make_shared<audit::EnvAuditKeySource>(
        audit::env_from_map({{"TAVRO_AUDIT_MASTER_KEY", kMasterKey}}));
    auto db_session = db::Session::open(keys, config, db::TenantBinding::make());
    EXPECT_TRUE(db_session);
    if (!db_session) return nullptr;
    auto ai = ai::InferenceSession::open({config, *catalog, std::move(*db_session), nullptr});
    EXPECT_TRUE(ai) << (ai ? "" : ai.error().display());
    if (!ai) return nullptr;
    return std::unique_ptr<InProcess>(new InProcess{std::move(*catalog), std::move(*ai)});
  }

  // Clustered unit vectors, row i keyed k<i>; the queries lie near rows.
  void make_vectors() {
    std::mt19937 rng(51);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> centres(12, std::vector<float>(kWidth));
    for (auto& c : centres)
      for (auto& x : c) x = normal(rng);
    auto unit = [](std::vector<float> v) {
      float sum = 0;
      for (float x : v) sum += x * x;
      for (auto& x : v) x /= std::sqrt(sum);
      return v;
    };
    for (int i = 0; i < kRows; ++i) {
      std::vector<float> v(kWidth);
      for (int k = 0; k < kWidth; ++k)
        v[static_cast<std::size_t>(k)] =
            centres[static_cast<std::size_t>(i) % centres.size()][static_cast<std::size_t>(k)] +
            0.4f * normal(rng);
      rows_.push_back(unit(std::move(v)));
    }
    for (int q = 0; q < kQueries; ++q) {
      std::vector<float> v = rows_[static_cast<std::size_t>(q * 97 % kRows)];
      for (auto& x : v) x += 0.2f * normal(rng);
      queries_.push_back(unit(std::move(v)));
    }
    std::ofstream docs(dir_ / "data" / "docs" / "docs.csv");
    docs << "id,bucket,body\n";
    for (int i = 0; i < kRows; ++i) docs << fmt::format("k{},{},text {}\n", i, i % 4, i);
  }

  // `name`: every row in one segment, or half in its first version and
  // the rest in four INSERTs, each a version with a segment of its own.
  void write_table(ai::InferenceSession& ai, const std::string& name, int segments) {
    const auto tenant = *parse_tenant_id(kTenantA);
    const int first = segments == 1 ? kRows : kRows / 2;
    {
      db::TenantScope scope(tenant);
      store::NewResultTable table;
      table.table_name = name;
      table.source_id = "docs";
      table.key_column = "id";
      table.model = "acme/encoder";
      table.dimensions = kWidth;
      std::vector<store::EmbeddingPair> rows;
      for (int i = 0; i < first; ++i)
        rows.emplace_back(fmt::format("k{}", i), rows_[static_cast<std::size_t>(i)]);
      store::FinishInputs finish{
          {store::InputAnchor{"docs", "v1", store::AnchorKind::SourceVersion}},
          store::ProducingDescriptor{store::ProducingDescriptor::Embedding{
              "acme/encoder", config::ModelTask::TextEmbedding, "docs", {"body"}, "id", kWidth}},
          store::materialization_env_host()};
      ASSERT_OK(ai.store()->write_table(table, kWidth, rows, std::move(finish)));
    }
    if (segments == 1) return;
    auto conn = ai.db_session().connect_client(tenant);
    ASSERT_OK(conn);
    const int per_insert = (kRows - first + segments - 2) / (segments - 1);
    for (int from = first; from < kRows; from += per_insert) {
      std::string values;
      for (int i = from; i < std::min(from + per_insert, kRows); ++i)
        values += fmt::format("{}('k{}', 'docs', [{}])", values.empty() ? "" : ", ", i,
                              fmt::join(rows_[static_cast<std::size_t>(i)], ", "));
      ASSERT_OK((*conn)->execute(
          fmt::format("INSERT INTO {} (_row_id, _source_id, vector) VALUES {}", name, values)));
    }
  }

  // The in-process answer of every case: per table and case, per query,
  // the rows' ids, similarities and (when selected) bodies, in order.
  nlohmann::json expected_answers(std::shared_ptr<ai::InferenceSession> ai) {
    ai::LocalSession local(std::move(ai));
    const ai::RequestContext a{*parse_tenant_id(kTenantA)};
    nlohmann::json out = nlohmann::json::object();
    out["queries"] = queries_;
    for (const auto& table : tables_) {
      struct Case {
        std::string name;
        std::vector<std::string> select;
        std::optional<std::string> filter;
      };
      for (const Case& c : {Case{"plain", {}, std::nullopt}, Case{"select", {"body", "_row_id"}, {}},
                            Case{"filter", {}, std::string("bucket = 1")}}) {
        nlohmann::json per_query = nlohmann::json::array();
        for (const auto& q : queries_) {
          ai::SessionSearchRequest r;
          r.source_id = "docs";
          r.embedding_table = table;
          r.query = q;
          r.k = 10;
          r.select = c.select;
          r.filter = c.filter;
          auto batches = local.search(a, r);
          EXPECT_TRUE(batches) << table << " " << c.name << ": "
                               << (batches ? "" : batches.error().display());
          nlohmann::json rows = nlohmann::json::array();
          if (batches)
            for (const auto& b : *batches)
              for (std::int64_t i = 0; i < b.num_rows(); ++i) {
                nlohmann::json row;
                row["id"] = std::string(b.column_by_name("_row_id").bytes(i));
                // Null where the selection left the score out.
                const arrow::Array similarity = b.column_by_name("similarity");
                row["similarity"] = similarity.is_null(i) ? nlohmann::json()
                                                          : nlohmann::json(similarity.value<float>(i));
                if (!c.select.empty()) row["body"] = std::string(b.column_by_name("body").bytes(i));
                rows.push_back(std::move(row));
              }
          EXPECT_FALSE(rows.empty()) << table << " " << c.name;
          per_query.push_back(std::move(rows));
        }
        out["cases"].push_back({{"table", table},
                                {"case", c.name},
                                {"select", c.select},
                                {"filter", c.filter ? nlohmann::json(*c.filter) : nlohmann::json()},
                                {"answers", std::move(per_query)}});
      }
    }
    return out;
  }

  fs::path dir_;
  std::vector<std::vector<float>> rows_;
  std::vector<std::vector<float>> queries_;
  std::vector<std::string> tables_;
};

TEST_F(SearchServing, ServedSearchesAnswerAsInProcessAndNeverServeAStaleOrForeignTable) {
  make_vectors();
  bool first = true;
  for (std::string precision : {"f32", "f16", "int8", "binary"}) {
    write_config(precision);
    auto in_process = open_in_process();
    ASSERT_TRUE(in_process);
    if (first) {
      catalog::SourceConnection docs;
      docs.url = (dir_ / "data" / "docs").string();
      docs.format = catalog::SourceFormat::Csv;
      ASSERT_OK(ai::LocalSession(in_process->ai)
                    .add_source(ai::RequestContext{*parse_tenant_id(kTenantA)}, "docs",
                                catalog::SourceType::File, docs));
      first = false;
    }
    for (int segments : {1, 5}) {
      tables_.push_back(fmt::format("emb_{}_{}", precision, segments));
      ASSERT_NO_FATAL_FAILURE(write_table(*in_process->ai, tables_.back(), segments));
    }
  }
  {
    auto in_process = open_in_process();
    ASSERT_TRUE(in_process);
    std::ofstream(dir_ / "expected.json") << expected_answers(in_process->ai).dump();
  }
  auto server = std::make_unique<ServerProcess>(
      TAVRO_SERVER_BINARY, std::vector<std::string>{"--config", config_path().string()},
      std::vector<std::pair<std::string, std::string>>{{"TAVRO_AUDIT_MASTER_KEY", kMasterKey}});
  ASSERT_TRUE(server->wait_listening()) << server->output();
  for (const std::string test_case : {"equal", "cache"}) {
    auto [status, output] = run_node(TAVRO_NODE, kClient, test_case, server->flight_port(),
                                     {(dir_ / "expected.json").string()});
    EXPECT_EQ(status, 0) << test_case << ":\n" << output << "\nserver:\n" << server->output();
  }
}

}  // namespace
}  // namespace tavro::server::testing
