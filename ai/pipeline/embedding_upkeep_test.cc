// Compaction and version expiry of embedding tables on a real store,
// catalog and engine, over tables written through the store's sink with
// vectors computed here and changed through SQL DELETE, UPDATE and INSERT.

#include "ai/pipeline/embedding_upkeep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "db/catalog/repo/result_repo.h"
#include "db/catalog/repo/segment_repo.h"
#include "db/catalog/repo/version_repo.h"
#include "db/index/table_search.h"
#include "db/index/testing/indexed_store_test.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/recovery/reconcile_report.h"
#include "db/store/write/failpoint.h"
#include "db/store/write/object_names.h"
#include "db/tenancy/tenant_scope.h"
#include "tests/support/assert_ok.h"

namespace tavro::pipeline {
namespace {

namespace fs = std::filesystem;
using catalog::testing::Backend;
using catalog::testing::tenant_a;
using catalog::testing::tenant_b;
using PD = store::ProducingDescriptor;

// Rows r0 .. r{n-1} on the unit circle of the first two dimensions.
std::vector<store::EmbeddingPair> circle_rows(std::size_t n) {
  std::vector<store::EmbeddingPair> rows;
  for (std::size_t i = 0; i < n; ++i) {
    const float a = 6.2831853f * static_cast<float>(i) / static_cast<float>(n);
    rows.emplace_back(fmt::format("r{}", i), std::vector<float>{std::cos(a), std::sin(a), 0, 0});
  }
  return rows;
}

using Rows = std::map<std::string, std::vector<float>>;

class UpkeepTest : public index::testing::IndexedStoreTest {
 protected:
  UpkeepTest() : IndexedStoreTest("upkeep") {}

  void SetUp() override {
    IndexedStoreTest::SetUp();
    if (HasFatalFailure()) return;
    conn_ = *session_->connect_client(std::nullopt);
  }
  void TearDown() override {
    store::disarm_failpoints();
    conn_.reset();
    IndexedStoreTest::TearDown();
  }

  // An embedding table generated from source "src" (the "embedding"
  // producer), or one imported, for the tenant.
  void write(const std::string& name, std::size_t rows, std::optional<TenantId> tenant = {},
             bool imported = false) {
    db::TenantScope scope(tenant);
    store::NewResultTable q;
    q.table_name = name;
    q.source_id = "src";
    q.key_column = "id";
    q.model = "acme/enc";
    const PD descriptor =
        imported ? PD{PD::External{"external_import", {{"source_id", "src"}}}}
                 : PD{PD::Embedding{
                       "acme/enc", config::ModelTask::TextEmbedding, "src", {"body"}, "id", 4}};
    ASSERT_OK(store_->write_table(
        q, 4, circle_rows(rows),
        store::FinishInputs{{store::InputAnchor{"src", "v1", store::AnchorKind::SourceVersion}},
                            descriptor,
                            store::materialization_env_host()}));
  }
  void sql(const std::string& text) { ASSERT_OK(conn_->execute(text)) << text; }
  // The table's first version, which masks nothing: the store refuses a
  // first version that masks rows of the table's own object.
  void first_version(const std::string& name = "emb") {
    sql(
        fmt::format("INSERT INTO \"{}\" (_row_id, _source_id, vector) VALUES ('extra', 'src', "
                    "[0.0, 0.0, 0.0, -1.0])",
                    name));
  }

  catalog::ResultTableRow row(const std::string& name = "emb") const {
    auto r = catalog::ResultRepo(store_->catalog()).find_table(name);
    EXPECT_TRUE(r && *r) << name;
    return r && *r ? **r : catalog::ResultTableRow{};
  }
  // The table's rows as the engine reads its current version.
  Rows rows(const std::string& name = "emb") {
    Rows out;
    auto stream = conn_->query_arrow(fmt::format("SELECT _row_id, vector FROM \"{}\"", name));
    EXPECT_TRUE(stream) << stream.error().display();
    if (!stream) return out;
    ArrowArrayStream s = stream->release();
    auto contents = arrow::import_stream(&s);
    EXPECT_TRUE(contents);
    for (const auto& b : contents->batches) {
      const arrow::Array items = b.column(1).child(0);
      for (std::int64_t i = 0; i < b.num_rows(); ++i) {
        auto [from, to] = b.column(1).list_range(i);
        const float* v = items.values<float>();
        EXPECT_TRUE(
            out.emplace(std::string(b.column(0).bytes(i)), std::vector<float>(v + from, v + to))
                .second)
            << "a key read twice";
      }
    }
    return out;
  }
  std::vector<std::string> search(const std::vector<float>& query, std::uint64_t k) {
    index::TableSearch s;
    s.store = store_.get();
    s.conn = &conn_->engine_connection();
    s.table = row();
    s.query = query;
    s.k = k;
    auto hits = index::search_embedding_table(s);
    EXPECT_TRUE(hits) << hits.error().display();
    std::vector<std::string> out;
    if (hits)
      for (const auto& h : *hits) out.push_back(h.id);
    return out;
  }
  std::shared_ptr<const store::VersionManifest> manifest(std::int64_t version,
                                                         const std::string& name = "emb") {
    auto ready = store_->resolve_ready_version(row(name), version);
    EXPECT_TRUE(ready) << ready.error().display();
    return ready ? ready->manifest : nullptr;
  }
  std::map<std::int64_t, std::string> statuses(const std::string& name = "emb") const {
    std::map<std::int64_t, std::string> out;
    auto versions = catalog::VersionRepo(store_->catalog()).list_versions(name);
    EXPECT_TRUE(versions);
    for (const auto& v : *versions) out[v.version] = v.status;
    return out;
  }
  static std::string local(const std::string& url) {
    return url.starts_with("file://") ? url.substr(7) : url;
  }
  static bool exists(const std::string& url) { return fs::exists(local(url)); }
  // Every object a version lists is still there, and its rows read back.
  void expect_readable(std::int64_t version) {
    auto m = manifest(version);
    ASSERT_TRUE(m);
    std::uint64_t listed = 0;
    for (const auto& f : m->fragments) {
      auto url = storage::StorageUrl::parse(f.url);
      auto handle = storage::ObjectStoreHandle::resolve(store_->registry(), *url);
      ASSERT_TRUE(handle);
      auto count = storage::read_parquet_row_count(store_->parquet(), *handle);
      ASSERT_TRUE(count) << "version " << version << " lost " << f.url;
      listed += *count;
    }
    auto mask = store_->load_version_masks("emb", *m);
    ASSERT_OK(mask);
    EXPECT_GE(listed, m->live_rows);
    auto segments = catalog::SegmentRepo(store_->catalog()).list_segments("emb");
    ASSERT_OK(segments);
    for (const auto& ref : m->segments) {
      auto seg = std::find_if(segments->begin(), segments->end(),
                              [&](const auto& s) { return s.segment_id == ref.segment_id; });
      ASSERT_NE(seg, segments->end()) << "segment " << ref.segment_id << " lost its row";
      auto usearch =
          store::segment_sidecar_url(*storage::StorageUrl::parse(seg->index_path), "usearch");
      ASSERT_OK(usearch);
      EXPECT_TRUE(exists(usearch->text())) << usearch->text();
    }
  }

  std::unique_ptr<db::QueryConnection> conn_;
};
INSTANTIATE_TEST_SUITE_P(Sqlite, UpkeepTest, ::testing::Values(Backend::Sqlite),
                         catalog::testing::backend_name);

TEST_P(UpkeepTest, CompactionRewritesTheLiveRowsIntoOneCleanVersion) {
  write("emb", 60);
  first_version();
  sql("DELETE FROM emb WHERE _row_id IN ('r1', 'r2', 'r30')");
  sql("UPDATE emb SET vector = [0.0, 0.0, 1.0, 0.0] WHERE _row_id = 'r5'");
  const auto before_rows = rows();
  const auto parent = row();
  ASSERT_TRUE(parent.current_version);
  const auto parent_manifest = manifest(*parent.current_version);
  ASSERT_TRUE(parent_manifest);
  ASSERT_GT(parent_manifest->masked_rows, 0u);
  const std::vector<std::vector<float>> queries = {
      {1, 0.01f, 0, 0}, {0.1f, 0.05f, 1, 0}, {-1, 0.02f, 0, 0}, {0.3f, -0.9f, 0, 0}};
  std::vector<std::vector<std::string>> before_hits;
  for (const auto& q : queries) before_hits.push_back(search(q, 5));

  auto report = compact_embedding_table(*store_, "emb");
  ASSERT_OK(report);
  const auto after = row();
  ASSERT_TRUE(after.current_version);
  EXPECT_EQ(*report, (RefreshReport{"emb", after.current_version, parent.current_version, 0, 0, 0,
                                    0, 58, 0, 58, 0, RefreshOutcome::Published}));
  EXPECT_GT(*after.current_version, *parent.current_version);
  EXPECT_EQ(rows(), before_rows);
  for (std::size_t i = 0; i < queries.size(); ++i)
    EXPECT_EQ(search(queries[i], 5), before_hits[i]) << "query " << i;

  const auto m = manifest(*after.current_version);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->parent, parent.current_version);
  EXPECT_EQ(m->fragments.size(), 1u);
  EXPECT_FALSE(m->deletes);
  EXPECT_EQ(m->live_rows, 58u);
  EXPECT_EQ(m->masked_rows, 0u);
  EXPECT_FALSE(m->segments.empty());
  for (const auto& s : m->segments) EXPECT_EQ(s.version, *after.current_version);
  const auto* d = std::get_if<PD::EmbeddingCompaction>(&m->delta.descriptor.value);
  ASSERT_NE(d, nullptr) << "producer " << m->delta.descriptor.producer();
  EXPECT_EQ(d->parent_version, *parent.current_version);
  EXPECT_EQ(d->parent_identity, parent_manifest->identity);
  EXPECT_EQ(std::make_tuple(d->model_id, d->source_id, d->key_column, d->dimensions),
            std::make_tuple(std::string("acme/enc"), std::string("src"), std::string("id"),
                            std::uint64_t{4}));
  // The rows are served from the new segments, not by an exact scan.
  auto index = index::open_table_index(*store_, after, after.current_version);
  ASSERT_OK(index);
  ASSERT_TRUE(*index);
}

TEST_P(UpkeepTest, CompactionRefusesDuplicatedKeysAndImportedTablesAndPublishesNothing) {
  write("emb", 20);
  sql("INSERT INTO emb (_row_id, _source_id, vector) VALUES ('r3', 'src', [0.0, 1.0, 0.0, 0.0]), "
      "('r4', 'src', [0.0, 1.0, 0.0, 0.0])");
  const auto current = row().current_version;
  auto refused = compact_embedding_table(*store_, "emb");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find(
                "result table `emb`: 2 non-unique key(s) in the parent scan (first 2: "),
            std::string::npos)
      << refused.error().display();
  const auto* dup = std::get_if<TavroError::NonUniqueKey>(&refused.error().payload());
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->keys, (std::vector<std::pair<std::string, std::uint64_t>>{{"r3", 2}, {"r4", 2}}));
  EXPECT_EQ(row().current_version, current);
  for (const auto& [v, status] : statuses())
    EXPECT_NE(status, "building") << "version " << v << " was left building";

  write("imported", 5, std::nullopt, true);
  auto imported = compact_embedding_table(*store_, "imported");
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error().display(),
            "result table `imported` is not refreshable: not_embedding_table");
}

TEST_P(UpkeepTest, LoadingRefusesInTheOrderOfItsChecks) {
  write("emb", 4);
  write("mine", 4, tenant_a());
  write("theirs", 4, tenant_b());
  write("failed", 4);
  write("plain", 4);
  write("lost", 4);
  first_version("lost");
  run("UPDATE result_tables SET status = 'failed' WHERE table_name = 'failed'");
  run("UPDATE result_tables SET kind = 'statement', dimensions = NULL WHERE table_name = 'plain'");
  const auto lost = row("lost");
  ASSERT_TRUE(lost.current_version);
  ASSERT_TRUE(
      fs::remove(local(*catalog::version_manifest_url(lost.parquet_path, *lost.current_version))));
  ASSERT_OK(store_->register_table(lost));  // drops what the store cached for it

  struct Case {
    std::optional<TenantId> caller;
    std::string table;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {tenant_a(), "nothing", "result table `nothing` not found"},
           {tenant_a(), "theirs", "result table `theirs` not found"},
           {tenant_a(), "emb", "result table `emb` belongs to another tenant"},
           {std::nullopt, "mine", "result table `mine` not found"},
           {std::nullopt, "failed", "result table `failed` is not refreshable: not_ready"},
           {std::nullopt, "plain", "result table `plain` is not refreshable: not_embedding_table"},
           {std::nullopt, "lost",
            "result table `lost` is not refreshable: current_version_unavailable"}}) {
    db::TenantScope scope(c.caller);
    auto loaded = load_refreshable_table(*store_, c.table);
    ASSERT_FALSE(loaded.has_value()) << c.table;
    EXPECT_NE(loaded.error().display().find(c.error), std::string::npos)
        << c.table << ": " << loaded.error().display();
    // Expiry refuses alike.
    EXPECT_EQ(expire_embedding_versions(*store_, c.table, 100).error().display(),
              loaded.error().display());
  }
  db::TenantScope scope(tenant_a());
  EXPECT_OK(load_refreshable_table(*store_, "mine"));
}

TEST_P(UpkeepTest, ExpiryKeepsEveryObjectASurvivingVersionLists) {
  // v_a lists {T, A}, v_b {T, A, B}, and the compaction's v_c only {C}.
  write("emb", 10);
  sql("INSERT INTO emb (_row_id, _source_id, vector) VALUES ('a', 'src', [0.0, 0.0, 1.0, 0.0])");
  const std::int64_t va = *row().current_version;
  sql("INSERT INTO emb (_row_id, _source_id, vector) VALUES ('b', 'src', [0.0, 0.0, 0.0, 1.0])");
  const std::int64_t vb = *row().current_version;
  ASSERT_OK(compact_embedding_table(*store_, "emb"));
  const std::int64_t vc = *row().current_version;
  const auto mb = manifest(vb);
  ASSERT_TRUE(mb);
  ASSERT_EQ(mb->fragments.size(), 3u);
  const std::string a_object = mb->fragments[1].url;

  auto none = expire_embedding_versions(*store_, "emb", 0);
  ASSERT_OK(none);
  EXPECT_EQ(*none, (ExpireReport{"emb", {}, 0}));

  auto expired = expire_embedding_versions(*store_, "emb", vb);
  ASSERT_OK(expired);
  EXPECT_EQ(expired->expired, std::vector<std::int64_t>{va});
  // Its manifest only: A and its segment are listed by v_b.
  EXPECT_EQ(expired->objects_removed, 1u);
  EXPECT_TRUE(exists(a_object)) << "an object v_b lists was deleted";
  expect_readable(vb);
  EXPECT_EQ(statuses().count(va), 0u);
  // The current version still reads and searches.
  EXPECT_EQ(rows().size(), 12u);
  EXPECT_EQ(search({0, 0, 1, 0}, 1), std::vector<std::string>{"a"});

  // Now nothing lists A: it goes with v_b.
  auto rest = expire_embedding_versions(*store_, "emb", vc + 1);
  ASSERT_OK(rest);
  EXPECT_EQ(rest->expired, std::vector<std::int64_t>{vb});
  EXPECT_FALSE(exists(a_object));
  EXPECT_EQ(statuses(), (std::map<std::int64_t, std::string>{{vc, "ready"}}));
  EXPECT_EQ(rows().size(), 12u);
}

TEST_P(UpkeepTest, ExpiryTakesReadyAndFailedVersionsInOrderAndNeverABuildingOne) {
  write("emb", 10);
  first_version();
  for (int i = 0; i < 3; ++i) sql(fmt::format("DELETE FROM emb WHERE _row_id = 'r{}'", i));
  // A version that failed, and one still being built.
  {
    auto begun = store_->begin_version(row());
    ASSERT_OK(begun);
    ASSERT_OK((*begun)->abort());
  }
  auto building = store_->begin_version(row());
  ASSERT_OK(building);
  sql("DELETE FROM emb WHERE _row_id = 'r3'");
  const auto before = statuses();
  const std::int64_t current = *row().current_version;
  std::vector<std::int64_t> want;
  for (const auto& [v, status] : before)
    if (v != current && status != "building") want.push_back(v);
  ASSERT_EQ(want.size(), 5u);  // four statement versions and the failed one

  auto report = expire_embedding_versions(*store_, "emb", INT64_MAX);
  ASSERT_OK(report);
  EXPECT_EQ(report->expired, want);
  EXPECT_GT(report->objects_removed, 0u);
  const auto after = statuses();
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after.at(current), "ready");
  EXPECT_EQ(after.at((*building)->version()), "building");
  EXPECT_EQ(rows().size(), 7u);
  ASSERT_OK((*building)->abort());
}

TEST_P(UpkeepTest, AVersionThatLeftReadyMeanwhileIsSkippedAndAFailedDeleteStopsTheCall) {
  write("emb", 10);
  first_version();
  for (int i = 0; i < 3; ++i) sql(fmt::format("DELETE FROM emb WHERE _row_id = 'r{}'", i));
  std::vector<std::int64_t> versions;
  for (const auto& [v, s] : statuses()) versions.push_back(v);
  ASSERT_EQ(versions.size(), 4u);
  // The second is taken over between the listing and its delete.
  auto report = expire_embedding_versions(*store_, "emb", versions[2], [&] {
    run(fmt::format("UPDATE result_table_versions SET status = 'building' WHERE version = {}",
                    versions[1]));
  });
  ASSERT_OK(report);
  EXPECT_EQ(report->expired, std::vector<std::int64_t>{versions[0]});
  EXPECT_EQ(statuses().at(versions[1]), "building");
  run(fmt::format("UPDATE result_table_versions SET status = 'ready' WHERE version = {}",
                  versions[1]));

  // An object that cannot be deleted ends the call with the storage error;
  // what was removed before stays removed.
  const auto m1 = manifest(versions[1]);
  ASSERT_TRUE(m1 && m1->deletes);
  const std::string stuck = local(m1->deletes->url);
  ASSERT_EQ(std::system(fmt::format("chattr +i '{}'", stuck).c_str()), 0);
  auto failed = expire_embedding_versions(*store_, "emb", versions[3]);
  ASSERT_EQ(std::system(fmt::format("chattr -i '{}'", stuck).c_str()), 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), TavroError::Kind::Storage) << failed.error().display();
  const auto left = statuses();
  EXPECT_EQ(left.count(versions[1]), 0u) << "the version being expired keeps its row";
  EXPECT_EQ(left.at(versions[2]), "ready") << "a later version was expired after the failure";
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_EQ(rows().size(), 8u);
}

TEST_P(UpkeepTest, OfTwoCompactionsRacingToPublishExactlyOneWinsAndTheLoserLeavesNothing) {
  write("emb", 30);
  first_version();
  sql("DELETE FROM emb WHERE _row_id = 'r7'");
  const auto before = row();
  const auto before_rows = rows();
  std::optional<Result<RefreshReport>> rival;
  int reached = 0;
  store::arm_failpoint_call(store::failpoints::kBeforeVersionPublishCommit, [&] {
    // The first compaction is about to publish: a second one, begun on the
    // same parent, publishes first.
    if (reached++ == 0) rival = compact_embedding_table(*store_, "emb");
  });
  auto first = compact_embedding_table(*store_, "emb");
  store::disarm_failpoints();
  ASSERT_TRUE(rival);
  ASSERT_OK(*rival);
  ASSERT_FALSE(first.has_value()) << "both compactions published";
  const auto kind = first.error().kind();
  EXPECT_TRUE(kind == TavroError::Kind::ParentMoved || kind == TavroError::Kind::CasFailed)
      << first.error().display();

  const auto after = row();
  EXPECT_EQ(after.current_version, (*rival)->version);
  std::size_t published = 0;
  for (const auto& [v, status] : statuses()) {
    if (v > *before.current_version) {
      published += status == "ready";
      EXPECT_NE(status, "building") << "version " << v;
    }
  }
  EXPECT_EQ(published, 1u);
  EXPECT_EQ(rows(), before_rows);
  // The loser's objects went with its abort: none of its files is left,
  // every segment file belongs to a segment row, and reconcile finds
  // nothing to reclaim or to wait for.
  const std::int64_t loser = *after.current_version - 1;
  auto segments = catalog::SegmentRepo(store_->catalog()).list_segments("emb");
  ASSERT_OK(segments);
  // A segment file's name up to its kind: "<stem>__seg<S>".
  const auto segment_of = [](const std::string& name) {
    return name.substr(0, name.find('.', name.find("__seg")));
  };
  std::set<std::string> indexes;
  for (const auto& seg : *segments)
    indexes.insert(segment_of(fs::path(local(seg.index_path)).filename().string()));
  for (const auto& entry : fs::recursive_directory_iterator(root_dir_)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("emb__")) continue;
    EXPECT_EQ(name.find(fmt::format("__v{}.", loser)), std::string::npos) << name;
    if (name.find("__seg") != std::string::npos) {
      EXPECT_TRUE(indexes.contains(segment_of(name))) << name << " has no segment row";
    }
  }
  auto reconciled = store_->reconcile(catalog::Duration{0}, false);
  ASSERT_OK(reconciled);
  EXPECT_EQ(reconciled->reclaimed, std::vector<std::string>{});
  EXPECT_EQ(reconciled->deferred, std::vector<std::string>{});
}

}  // namespace
}  // namespace tavro::pipeline
