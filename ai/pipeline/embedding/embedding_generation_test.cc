// Embedding generation and refresh through the AI session, over a tiny
// random BERT checkpoint the test writes and a python3-torch forward of it
// as the reference: the vectors, the recorded basis, cache use, searches
// with an encoded query, the refusals, and the refresh of a table over a
// Postgres source that changed (counters, masks, drift, a racing
// compaction).

#include <libpq-fe.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/compute/testing/inline_job_env.h"
#include "ai/fine_tune/embedded_worker.h"
#include "ai/inference/model_cache.h"
#include "ai/inference/model_runner.h"
#include "ai/pipeline/embedding_basis.h"
#include "ai/session/testing/ai_session_fixture.h"
#include "base/quoting.h"
#include "db/catalog/repo/result_repo.h"
#include "db/catalog/repo/source_repo.h"
#include "db/source/sealing.h"
#include "db/store/write/failpoint.h"
#include "db/tenancy/tenant_scope.h"
#include "encoders/testing/text_checkpoints.h"
#include "encoders/testing/torch_reference.h"
#include "platform/engine/engine.h"
#include "platform/tokenizers/testing/fixtures.h"
#include "tests/support/fixture_env.h"
#include "tests/support/unique_name.h"

namespace tavro::ai::testing {
namespace {

namespace fs = std::filesystem;
using Vectors = std::map<std::string, std::vector<float>>;

constexpr const char* kSealingKey =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string pg_env(const std::string& key) {
  return tavro::testing::fixture_value("postgres", key).value_or("");
}

void pg_run(const std::string& dbname, const std::vector<std::string>& statements) {
  const std::string conninfo =
      fmt::format("host={} port={} user={} password={} dbname={} sslmode=disable",
                  pg_env("TAVRO_TEST_PG_HOST"), pg_env("TAVRO_TEST_PG_PORT"),
                  pg_env("TAVRO_TEST_PG_USER"), pg_env("TAVRO_TEST_PG_PASSWORD"), dbname);
  PGconn* conn = PQconnectdb(conninfo.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  for (const auto& sql : statements) {
    PGresult* r = PQexec(conn, sql.c_str());
    const auto status = PQresultStatus(r);
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        << sql << ": " << PQerrorMessage(conn);
    PQclear(r);
  }
  PQfinish(conn);
}

float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return 1e9f;
  float d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

std::vector<float> narrowed(std::vector<float> v, std::size_t width) {
  v.resize(width);
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * x;
  norm = std::sqrt(norm);
  for (float& x : v) x = static_cast<float>(x / norm);
  return v;
}

class EmbeddingGenTest : public AiSessionFixture {
 protected:
  void SetUp() override {
    AiSessionFixture::SetUp();
    if (HasFatalFailure()) return;
    model_ = dir_.path() / "models" / "bert";
    shape_.vocab = 1000;
    checkpoint_ = encoders::testing::write_bert_checkpoint(model_, shape_, "", 41);
    std::mt19937 rng(7);
    std::ofstream(model_ / "tokenizer.json")
        << tokenizers::testing::bert_json(tokenizers::testing::synthetic_text(rng, 400), 60).dump();
    config_->models.local_model_root = dir_.path() / "models";
    config_->gpu.device = -1;
    // Small forwards, so a source spans several of them.
    config_->inference.batch_size = 3;
    config_->inference.batch_tokens = 40;
    config_->sources.sealing_key = config::SecretValue::inline_text(kSealingKey);
    config_->sources.allow_local_hosts = true;
    std::mt19937 words(11);
    for (int i = 0; i < 12; ++i)
      titles_.push_back(tokenizers::testing::synthetic_text(words, 3 + i % 4));
    write_docs("docs", titles_);
    ASSERT_NO_FATAL_FAILURE(open());
  }
  void TearDown() override {
    store::disarm_failpoints();
    if (!pg_db_.empty())
      pg_run("tavro", {fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", pg_db_)});
    AiSessionFixture::TearDown();
  }

  // Rows id 0.. with the titles and a body "b<i>" as a file source.
  void write_docs(const std::string& id, const std::vector<std::string>& titles,
                  const std::vector<int>& ids = {}) {
    std::string values;
    for (std::size_t i = 0; i < titles.size(); ++i) {
      const int key = ids.empty() ? static_cast<int>(i) : ids[i];
      values += fmt::format("{}({}::BIGINT, {}, 'b{}')", i ? ", " : "", key,
                            quote_string_literal(titles[i]), key);
    }
    const fs::path file = data_dir_ / id / "d.parquet";
    fs::create_directories(file.parent_path());
    auto engine = engine::Engine::open({});
    ASSERT_OK(engine);
    auto conn = (*engine)->connect();
    ASSERT_OK(conn);
    ASSERT_OK(
        (*conn)->execute(fmt::format("COPY (SELECT * FROM (VALUES {}) t(id, title, body)) "
                                     "TO {} (FORMAT parquet)",
                                     values, quote_string_literal(file.string()))));
    catalog::SourceConnection c;
    c.url = (data_dir_ / id).string();
    c.format = catalog::SourceFormat::Parquet;
    add_source(id, c, catalog::SourceType::File);
  }
  void add_source(const std::string& id, catalog::SourceConnection c, catalog::SourceType type) {
    auto sealed = source::seal_source_secrets(std::move(c), config::SecretString(kSealingKey), id,
                                              tenant_a());
    ASSERT_OK(sealed);
    catalog::SourceRepo repo(
        catalog::TenantCatalog(*catalog_, db::TenantBinding::make(tenant_a())));
    ASSERT_OK(repo.insert_source(id, type, *sealed));
  }

  // A fresh database on the Postgres fixture with the table `pages` of the
  // titles, registered as the source `pages`.
  void pg_source(const std::vector<std::string>& titles) {
    pg_db_ = tavro::testing::unique_name("emb_");
    pg_run("tavro", {fmt::format("CREATE DATABASE {}", pg_db_)});
    std::vector<std::string> sql = {"CREATE TABLE pages (id int8 PRIMARY KEY, title text)"};
    for (std::size_t i = 0; i < titles.size(); ++i)
      sql.push_back(
          fmt::format("INSERT INTO pages VALUES ({}, {})", i, quote_string_literal(titles[i])));
    pg(sql);
    catalog::SourceConnection c;
    c.url = fmt::format("postgres://{}@{}:{}/{}", pg_env("TAVRO_TEST_PG_USER"),
                        pg_env("TAVRO_TEST_PG_HOST"), pg_env("TAVRO_TEST_PG_PORT"), pg_db_);
    c.options["password"] = pg_env("TAVRO_TEST_PG_PASSWORD");
    add_source("pages", c, catalog::SourceType::Postgres);
  }
  void pg(const std::vector<std::string>& statements) { pg_run(pg_db_, statements); }

  job::EmbeddingRequest request(const std::string& source, std::vector<std::string> columns,
                                job::CachePolicy cache = job::CachePolicy::Bypass,
                                std::optional<std::uint64_t> dims = std::nullopt) const {
    job::EmbeddingRequest r;
    r.source_id = source;
    r.model_id = model_.string();
    r.columns = std::move(columns);
    r.key_column = "id";
    r.modality = job::Modality::Text;
    r.dimensions = dims;
    r.cache = cache;
    return r;
  }

  // The reference embeddings of the texts: our tokenizer's ids through the
  // python3-torch BERT, mean pooled and normalised.
  std::vector<std::vector<float>> reference(const std::vector<std::string>& texts) {
    auto handle = ai_->model_cache()->get_or_load(model::ModelSource::parse(model_.string()),
                                                  model::ModelTask::TextEmbedding);
    EXPECT_OK(handle);
    if (!handle) return {};
    std::vector<std::optional<std::string>> values(texts.begin(), texts.end());
    auto column = arrow::make_string_array(arrow::utf8(), values);
    EXPECT_OK(column);
    auto prepared =
        inference::prepare_for_runner(handle->runner(), {*column}, model::ModelTask::TextEmbedding);
    EXPECT_OK(prepared);
    const auto& tokens = std::get<inference::PreparedInput::Tokens>(
        std::get<inference::PreparedInput>(prepared->value).payload);
    auto ref = encoders::testing::torch_reference(
        "bert", encoders::testing::reference_inputs(
                    checkpoint_, encoders::testing::TokenBatch{tokens.ids, tokens.mask}, shape_));
    const at::Tensor mean = ref.at("mean").to(at::kFloat).contiguous();
    std::vector<std::vector<float>> out;
    for (std::int64_t r = 0; r < mean.size(0); ++r)
      out.emplace_back(mean[r].data_ptr<float>(), mean[r].data_ptr<float>() + mean.size(1));
    return out;
  }

  Vectors vectors(const std::string& table) const {
    Vectors out;
    auto batches = ai_->execute_statement(
        kA, fmt::format("SELECT _row_id, vector FROM tavro.{}", quote_ident(table)));
    EXPECT_OK(batches);
    if (!batches) return out;
    for (const auto& b : *batches) {
      const arrow::Array items = b.column(1).child(0);
      for (std::int64_t i = 0; i < b.num_rows(); ++i) {
        auto [begin, end] = b.column(1).list_range(i);
        out[std::string(b.column(0).bytes(i))] =
            std::vector<float>(items.values<float>() + begin, items.values<float>() + end);
      }
    }
    return out;
  }

  std::string first_hit(const std::string& source, const std::string& table,
                        const std::string& text) const {
    EncodeQueryParams q{model_.string(), EncodeQueryParams::Modality::Text,
                        EncodeQueryParams::Text{text}, std::nullopt};
    auto query = local().encode_query(kA, q);
    EXPECT_OK(query);
    if (!query) return "";
    SessionSearchRequest s;
    s.query = *query;
    s.source_id = source;
    s.embedding_table = table;
    s.k = 3;
    auto hits = local().search(kA, s);
    EXPECT_OK(hits);
    if (!hits || hits->empty() || hits->front().num_rows() == 0) return "";
    const arrow::Array ids = hits->front().column_by_name("_row_id");
    return ids ? std::string(ids.bytes(0)) : "";
  }

  std::vector<std::string> doc_texts(const std::vector<std::string>& titles) const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < titles.size(); ++i)
      out.push_back(fmt::format("{} b{}", titles[i], i));
    return out;
  }

  fs::path model_;
  encoders::testing::BertShape shape_;
  encoders::testing::TextCheckpoint checkpoint_;
  std::vector<std::string> titles_;
  std::string pg_db_;
};

TEST_P(EmbeddingGenTest, VectorsEqualTheReferenceAtFullAndNarrowWidthAndRecordTheBasis) {
  const auto expected = reference(doc_texts(titles_));
  ASSERT_EQ(expected.size(), 12u);
  for (const std::optional<std::uint64_t> dims :
       {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{16}}) {
    auto table = local().generate_embeddings(
        kA, request("docs", {"title", "body"}, job::CachePolicy::Bypass, dims));
    ASSERT_OK(table);
    const std::size_t width = dims.value_or(64);
    EXPECT_EQ(table->row.status, "ready");
    EXPECT_EQ(table->row.row_count, 12);
    EXPECT_EQ(table->row.dimensions, static_cast<std::int32_t>(width));
    EXPECT_TRUE((table->cache_outcome == job::CacheOutcome::computed()));
    const Vectors got = vectors(table->row.table_name);
    ASSERT_EQ(got.size(), 12u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto want = dims ? narrowed(expected[i], width) : expected[i];
      EXPECT_LT(max_diff(got.at(std::to_string(i)), want), 1e-5)
          << "row " << i << " width " << width;
    }
    auto manifest = store::read_materialization_manifest(
        *ai_->store(), storage::StorageUrl::parse(table->row.parquet_path).value());
    ASSERT_OK(manifest);
    ASSERT_TRUE(*manifest);
    auto basis = pipeline::embedding_basis_from_descriptor("t", (*manifest)->descriptor);
    ASSERT_OK(basis);
    EXPECT_EQ(*basis, (pipeline::EmbeddingBasis{model_.string(),
                                                "docs",
                                                {"title", "body"},
                                                "id",
                                                width,
                                                config::ModelTask::TextEmbedding}));
  }
}

TEST_P(EmbeddingGenTest, CacheUseReturnsTheEqualTableAndBypassBuildsAnew) {
  auto first = local().generate_embeddings(kA, request("docs", {"title"}));
  ASSERT_OK(first);
  const auto tables = count("SELECT COUNT(*) FROM result_tables");
  auto reused = local().generate_embeddings(kA, request("docs", {"title"}, job::CachePolicy::Use));
  ASSERT_OK(reused);
  EXPECT_EQ(reused->row.table_name, first->row.table_name);
  EXPECT_EQ(reused->cache_outcome, job::CacheOutcome::reused_table(first->row.table_name));
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables"), tables) << "a reuse wrote a table";
  // Another definition (other columns) is not the same table.
  auto other = local().generate_embeddings(kA, request("docs", {"body"}, job::CachePolicy::Use));
  ASSERT_OK(other);
  EXPECT_NE(other->row.table_name, first->row.table_name);
  auto anew = local().generate_embeddings(kA, request("docs", {"title"}));
  ASSERT_OK(anew);
  EXPECT_NE(anew->row.table_name, first->row.table_name);
  EXPECT_TRUE((anew->cache_outcome == job::CacheOutcome::computed()));
}

TEST_P(EmbeddingGenTest, TheEncodedQueryOfARowFindsThatRowFirst) {
  auto table = local().generate_embeddings(kA, request("docs", {"title"}));
  ASSERT_OK(table);
  EXPECT_EQ(first_hit("docs", table->row.table_name, titles_[7]), "7");
}

TEST_P(EmbeddingGenTest, RefusalsPublishNothing) {
  write_docs("dup", {titles_[0], titles_[1], titles_[2], titles_[3]}, {1, 2, 2, 3});
  const auto ready = count("SELECT COUNT(*) FROM result_tables WHERE status = 'ready'");
  struct Case {
    std::string name;
    job::EmbeddingRequest request;
    std::string error;
  };
  auto image = request("docs", {"title", "body"});
  image.modality = job::Modality::Image;
  auto audio = request("docs", {"title"});
  audio.modality = job::Modality::Audio;
  auto audio_wide = request("docs", {"title", "body"});
  audio_wide.modality = job::Modality::Audio;
  auto too_wide = request("docs", {"title"}, job::CachePolicy::Bypass, 65);
  const std::vector<Case> cases = {
      {"duplicate keys", request("dup", {"title"}), "non-unique key(s) in the source scan"},
      {"image with two columns", image,
       "Inference error: image embeddings take exactly one content column, got 2"},
      {"audio over a text model", audio, "No audio model loaded for audio embedding"},
      {"audio with two columns", audio_wide,
       "Inference error: audio embeddings take exactly one content column, got 2"},
      {"wider than the model", too_wide, "cannot serve 65 dimensions of 'embedding_"},
      {"unknown column", request("docs", {"nope"}), "nope"},
  };
  for (const auto& c : cases) {
    auto r = local().generate_embeddings(kA, c.request);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().display().find(c.error), std::string::npos)
        << c.name << ": " << r.error().display();
    if (c.name == "duplicate keys") {
      EXPECT_EQ(r.error().kind(), TavroError::Kind::NonUniqueKey);
      EXPECT_NE(r.error().display().find("(first 1: "), std::string::npos) << r.error().display();
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables WHERE status = 'ready'"), ready);
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_tables WHERE status = 'building'"), 0);
}

TEST_P(EmbeddingGenTest, ARefreshEmbedsOnlyWhatChangedAndAppliesTheDeletePolicy) {
  std::mt19937 words(5);
  std::vector<std::string> titles = titles_;
  ASSERT_NO_FATAL_FAILURE(pg_source(titles));
  auto tomb = local().generate_embeddings(kA, request("pages", {"title"}));
  ASSERT_OK(tomb);
  auto kept = local().generate_embeddings(kA, request("pages", {"title"}));
  ASSERT_OK(kept);
  const std::string t = tomb->row.table_name;

  // INSERT 3, UPDATE 2 (row 7 among them), DELETE 1.
  std::map<std::string, std::string> now;
  for (std::size_t i = 0; i < titles.size(); ++i) now[std::to_string(i)] = titles[i];
  std::vector<std::string> changes;
  for (int k : {20, 21, 22}) {
    now[std::to_string(k)] = tokenizers::testing::synthetic_text(words, 5);
    changes.push_back(fmt::format("INSERT INTO pages VALUES ({}, {})", k,
                                  quote_string_literal(now[std::to_string(k)])));
  }
  for (int k : {3, 7}) {
    now[std::to_string(k)] = tokenizers::testing::synthetic_text(words, 4);
    changes.push_back(fmt::format("UPDATE pages SET title = {} WHERE id = {}",
                                  quote_string_literal(now[std::to_string(k)]), k));
  }
  now.erase("5");
  changes.push_back("DELETE FROM pages WHERE id = 5");
  pg(changes);

  auto report = local().refresh_embeddings(kA, t, pipeline::DeletePolicy::Tombstone);
  ASSERT_OK(report);
  EXPECT_EQ(report->outcome, pipeline::RefreshOutcome::Published);
  EXPECT_EQ(std::vector<std::uint64_t>({report->embedded, report->added, report->changed,
                                        report->removed, report->unchanged, report->realized}),
            std::vector<std::uint64_t>({5, 3, 2, 1, 9, 5}));
  EXPECT_EQ(report->live_rows, 14u);
  EXPECT_EQ(report->masked_rows, 3u);
  EXPECT_EQ(report->parent_version, std::nullopt) << "built on the generated table itself";

  // Every live vector is the reference of the row's text now; row 5 is gone.
  const Vectors got = vectors(t);
  ASSERT_EQ(got.size(), now.size());
  std::vector<std::string> keys, texts;
  for (const auto& [k, text] : now) {
    keys.push_back(k);
    texts.push_back(text);
  }
  const auto expected = reference(texts);
  for (std::size_t i = 0; i < keys.size(); ++i)
    EXPECT_LT(max_diff(got.at(keys[i]), expected[i]), 1e-5) << "row " << keys[i];
  EXPECT_EQ(first_hit("pages", t, now["7"]), "7") << "the changed row is found by its new text";

  // Nothing changed since: the same version, only carried-over rows.
  auto again = local().refresh_embeddings(kA, t, pipeline::DeletePolicy::Tombstone);
  ASSERT_OK(again);
  EXPECT_EQ(again->outcome, pipeline::RefreshOutcome::Unchanged);
  EXPECT_EQ(again->version, report->version);
  EXPECT_EQ(std::vector<std::uint64_t>({again->embedded, again->added, again->changed,
                                        again->removed, again->unchanged, again->realized}),
            std::vector<std::uint64_t>({0, 0, 0, 0, 14, 0}));

  // Retain keeps the gone key's row.
  auto retained =
      local().refresh_embeddings(kA, kept->row.table_name, pipeline::DeletePolicy::Retain);
  ASSERT_OK(retained);
  EXPECT_EQ(retained->removed, 1u);
  EXPECT_EQ(retained->live_rows, 15u);
  EXPECT_EQ(retained->masked_rows, 2u);
  EXPECT_EQ(vectors(kept->row.table_name).count("5"), 1u);
}

TEST_P(EmbeddingGenTest, AChangedModelOrARacingCompactionPublishesNothing) {
  ASSERT_NO_FATAL_FAILURE(pg_source(titles_));
  auto table = local().generate_embeddings(kA, request("pages", {"title"}));
  ASSERT_OK(table);
  const std::string t = table->row.table_name;
  auto current = [&] {
    db::TenantScope scope(tenant_a());
    auto row = catalog::ResultRepo(ai_->store()->catalog()).find_table(t);
    return row && *row ? (**row).current_version : std::optional<std::int64_t>{};
  };
  pg({"UPDATE pages SET title = 'the' WHERE id = 1"});

  // A compaction publishes first while the refresh is about to.
  int reached = 0;
  std::optional<Result<pipeline::RefreshReport>> rival;
  store::arm_failpoint_call(store::failpoints::kBeforeVersionPublishCommit, [&] {
    if (reached++ == 0) rival = local().compact_embeddings(kA, t);
  });
  auto raced = local().refresh_embeddings(kA, t, pipeline::DeletePolicy::Tombstone);
  store::disarm_failpoints();
  ASSERT_TRUE(rival);
  ASSERT_OK(*rival);
  ASSERT_FALSE(raced.has_value()) << "both published";
  const auto kind = raced.error().kind();
  EXPECT_TRUE(kind == TavroError::Kind::ParentMoved || kind == TavroError::Kind::CasFailed)
      << raced.error().display();
  EXPECT_EQ(current(), (*rival)->version);
  EXPECT_EQ(count("SELECT COUNT(*) FROM result_table_versions WHERE status = 'building'"), 0);

  // Other weights under the same name: two embedding spaces would mix.
  encoders::testing::write_bert_checkpoint(model_, shape_, "", 42);
  const auto before = current();
  auto drift = local().refresh_embeddings(kA, t, pipeline::DeletePolicy::Tombstone);
  ASSERT_FALSE(drift.has_value());
  EXPECT_EQ(drift.error().kind(), TavroError::Kind::DefinitionDrift);
  EXPECT_TRUE(drift.error().display().starts_with(
      fmt::format("result table `{}`: definition drift (recorded ", t)))
      << drift.error().display();
  EXPECT_EQ(current(), before);
}

TEST_P(EmbeddingGenTest, AQueuedEmbeddingJobIsRunByTheWorker) {
  const job::JobSpec spec = job::JobSpec::of(job::ComputeSpec{request("docs", {"title"})});
  {
    db::TenantScope scope(tenant_a());
    ASSERT_OK(catalog::JobsRepo(*catalog_).submit_job(
        compute::testing::queued_submission("job-embed", spec)));
  }
  auto worker = worker::EmbeddedWorker::spawn(worker::WorkerParts{
      ai_->compute_context(), ai_->worker_control(), worker::DeviceKind::Cpu, {}, {}});
  ASSERT_OK(worker);
  const auto status = [&] {
    return catalog::testing::scalar_text(*catalog_,
                                         "SELECT status FROM jobs WHERE job_id = 'job-embed'")
        .value_or("");
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (status() != "completed" && status() != "failed" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  worker->reset();
  ASSERT_EQ(status(), "completed")
      << catalog::testing::scalar_text(*catalog_, "SELECT error FROM jobs").value_or("");
  const auto table = catalog::testing::scalar_text(
                         *catalog_, "SELECT table_name FROM result_tables WHERE status = 'ready'")
                         .value_or("");
  EXPECT_EQ(vectors(table).size(), 12u);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, EmbeddingGenTest, ::testing::Values(Backend::Sqlite),
                         catalog::testing::backend_name);

}  // namespace
}  // namespace tavro::ai::testing
