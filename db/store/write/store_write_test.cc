// The result store's write path on both catalog backends: one-call writes
// and sinks read back through the query engine, the refusals that keep
// objects of different tables and tenants apart, segment numbering, abort,
// and replacement.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "db/catalog/repo/segment_repo.h"
#include "db/catalog/testing/repo_test_support.h"
#include "db/storage/parquet.h"
#include "db/store/manifest/digest.h"
#include "db/store/manifest/streamed_digest.h"
#include "db/store/testing/store_test_env.h"
#include "db/store/write/delete_after_cas.h"
#include "db/store/write/result_table_sink.h"
#include "tests/support/temp_dir.h"

namespace tavro::store {
namespace {

using catalog::testing::Backend;
using catalog::testing::RepoTest;
namespace fs = std::filesystem;

class StoreWriteTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    engine_ = *engine::Engine::open({});
    temp_.emplace("store");
    dir_ = temp_->path();
    root_ = "file://" + dir_.string();
    registry_ = testing::registry_for(root_);
  }
  void TearDown() override {
    store_.reset();
    keeper_.reset();
    RepoTest::TearDown();
  }
  catalog::TenantCatalog tc() const {
    return catalog::TenantCatalog(c(), db::TenantBinding::make());
  }
  Result<std::shared_ptr<ResultStore>> open_store(bool with_keeper) {
    if (with_keeper && !keeper_)
      keeper_ = *catalog::LeaseKeeper::spawn(place.connector(), catalog::LeaseTiming{});
    ResultStoreOptions o{
        storage::StorageUrl::parse(root_).value(), tc(), registry_, engine_, catalog::LeaseTiming{},
        with_keeper ? keeper_ : nullptr,           {},   {}};
    return ResultStore::open(std::move(o));
  }
  ResultStore& store() {
    if (!store_) store_ = *open_store(true);
    return *store_;
  }
  std::string status(const std::string& name) const {
    auto v = column(fmt::format("SELECT status FROM result_tables WHERE table_name = '{}'", name));
    return v.empty() ? "<none>" : v.front();
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir_))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir_).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<arrow::RecordBatch> read_back(const std::string& url) {
    auto h =
        storage::ObjectStoreHandle::resolve(*registry_, storage::StorageUrl::parse(url).value());
    auto batches = storage::read_parquet_table(store().parquet(), *h);
    EXPECT_TRUE(batches) << batches.error().display();
    return batches ? *batches : std::vector<arrow::RecordBatch>{};
  }

  std::shared_ptr<engine::Engine> engine_;
  fs::path dir_;
  std::optional<::tavro::testing::TempDir> temp_;
  std::string root_;
  std::shared_ptr<storage::StorageRegistry> registry_;
  std::shared_ptr<catalog::LeaseKeeper> keeper_;
  std::shared_ptr<ResultStore> store_;
};
INSTANTIATE_TEST_SUITE_P(Both, StoreWriteTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         catalog::testing::backend_name);

TEST_P(StoreWriteTest, WriteTableRoundTripsEmbeddings) {
  NewResultTable q;
  q.table_name = "emb";
  q.source_id = "src";
  q.model = "org/model.v1";
  auto row = store().write_table(q, 4, testing::embedding_rows(3, 4), testing::finish_inputs());
  ASSERT_TRUE(row) << row.error().display();
  EXPECT_EQ(row->status, "ready");
  EXPECT_EQ(row->row_count, 3);
  EXPECT_TRUE(row->parquet_path.starts_with(root_ + "/_global/emb__text_embedding__org_model_v1__"))
      << row->parquet_path;
  EXPECT_EQ(column("SELECT segment_id FROM index_segments WHERE table_name = 'emb'"),
            std::vector<std::string>{"0"});
  auto batches = read_back(row->parquet_path);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].schema()->equals(*embedding_table_schema(4)));
  EXPECT_EQ(batches[0].column(3).type()->to_string(), "FixedSizeList(4 x Float32)");
  EXPECT_EQ(batches[0].column(0).bytes(2), "r2");
  EXPECT_FLOAT_EQ(batches[0].column(3).child(0).value<float>(2 * 4 + 3), 2.75f);

  // The manifest beside it attests exactly these bytes.
  const std::string stem = row->parquet_path.substr(7, row->parquet_path.size() - 7 - 8);
  auto manifest = MaterializationManifest::deserialize(
      *storage::ObjectStoreHandle::resolve(*registry_, storage::StorageUrl::parse(root_).value())
           ->get(stem.substr(1) + ".materialization.json"));
  ASSERT_TRUE(manifest);
  std::ifstream in(stem + ".parquet", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(manifest->artifact, sha256_hex(bytes));
  EXPECT_EQ(manifest->leaves.size(), 1u);

  // A width mismatch names the row, and the row ends failed with no object.
  q.table_name = "bad";
  auto rows = testing::embedding_rows(3, 4);
  rows[1].second.push_back(1.0f);
  auto bad = store().write_table(q, 4, rows, testing::finish_inputs());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "Schema error: table \"src\" column \"vector\": expected FixedSizeList<Float32> "
            "width 4, got row 'r1' has width 5");
  EXPECT_EQ(status("bad"), "failed");
}

TEST_P(StoreWriteTest, NamesNeverLeaveTheirTenantDirectory) {
  const std::string other = TenantId::random().to_string();
  for (const std::string& name :
       std::vector<std::string>{"../" + other + "/t", "a/b", "t.x", "T", ""}) {
    NewResultTable q;
    q.table_name = name;
    q.source_id = "src";
    auto t = store().begin_table(q);
    ASSERT_FALSE(t) << name;
    // The caller's mistake, answered as one.
    EXPECT_EQ(t.error().kind(), TavroError::Kind::Schema) << t.error().display();
    EXPECT_NE(t.error().display().find(fmt::format("'{}', which is refused: ", name)),
              std::string::npos)
        << t.error().display();
  }
  EXPECT_EQ(column("SELECT table_name FROM result_tables"), std::vector<std::string>{});
  EXPECT_TRUE(files().empty());

  // The same name written twice (dropped between) gets objects of its own.
  NewResultTable q;
  q.table_name = "t";
  q.source_id = "src";
  auto first = store().write_table(q, 2, testing::embedding_rows(1, 2), testing::finish_inputs());
  ASSERT_TRUE(first);
  run("DELETE FROM result_tables WHERE table_name = 't'");
  auto second = store().write_table(q, 2, testing::embedding_rows(1, 2), testing::finish_inputs());
  ASSERT_TRUE(second);
  EXPECT_NE(first->parquet_path, second->parquet_path);
  EXPECT_TRUE(fs::exists(first->parquet_path.substr(7)));
}

TEST_P(StoreWriteTest, SegmentNumbersAreNeverHandedOutTwice) {
  NewResultTable q;
  q.table_name = "seg";
  q.source_id = "src";
  auto t = store().begin_table(q);
  ASSERT_TRUE(t) << t.error().display();
  BuiltSegment s;
  s.row_count = 1;
  for (std::int64_t want : {0, 1}) {
    auto id = (*t)->append_segment(s);
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(*id, want);
  }
  // A purge frees the rows, not the numbers.
  auto purged =
      purge_segments(StoreObjects{store().root_text(), *registry_, tc()}, (*t)->row_ref());
  ASSERT_TRUE(purged) << purged.error().display();
  EXPECT_EQ(column("SELECT segment_id FROM index_segments WHERE table_name = 'seg'"),
            std::vector<std::string>{});
  EXPECT_EQ((*t)->append_segment(s).value_or(-1), 2);

  // A segment of another precision is refused before anything is recorded.
  s.precision = config::StoragePrecision::Binary;
  auto wrong = (*t)->append_segment(s);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(),
            "append_segment: index built at binary but table 'seg' is persisted at f32 — a segment "
            "must match its table's precision");
  EXPECT_EQ(column("SELECT segment_id FROM index_segments WHERE table_name = 'seg'"),
            std::vector<std::string>{"2"});

  // Sidecar files reach their names whole, beside the table.
  s.precision = config::StoragePrecision::F32;
  s.write_sidecars = [](const fs::path& base) -> Status {
    for (const char* kind : {"rowmap", "rawf32"}) {
      fs::path p = base;
      p.replace_extension(kind);
      std::ofstream(p) << kind;
    }
    return {};
  };
  EXPECT_EQ((*t)->append_segment(s).value_or(-1), 3);
  const std::string base =
      (*t)->object_url().text().substr(7, (*t)->object_url().text().size() - 15);
  EXPECT_TRUE(fs::exists(base + "__seg3.rowmap"));
  EXPECT_TRUE(fs::exists(base + "__seg3.rawf32"));
  EXPECT_FALSE(fs::exists(base + "__seg3.threshold"));
  for (const auto& f : files()) EXPECT_FALSE(f.find(".tmp") != std::string::npos) << f;

  // Abort: the row is failed first, then everything it wrote goes.
  ASSERT_TRUE((*t)->abort());
  EXPECT_EQ(status("seg"), "failed");
  EXPECT_FALSE(fs::exists(base + "__seg3.rowmap"));
  EXPECT_EQ(column("SELECT segment_id FROM index_segments WHERE table_name = 'seg'"),
            std::vector<std::string>{});
}

TEST_P(StoreWriteTest, AStoreWithoutKeeperIsRefusedOnASharedCatalog) {
  auto s = open_store(false);
  if (postgres()) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().display().find("needs a lease keeper") != std::string::npos);
  } else {
    ASSERT_TRUE(s) << s.error().display();
  }
}

TEST_P(StoreWriteTest, AReplacedTablesObjectsAreLeftForReconcile) {
  NewResultTable q;
  q.table_name = "t1";
  q.source_id = "src";
  auto old = store().write_table(q, 2, testing::embedding_rows(2, 2), testing::finish_inputs());
  ASSERT_TRUE(old);
  q.table_name = "t2";
  q.replaces = "t1";
  auto replaced =
      store().write_table(q, 2, testing::embedding_rows(3, 2), testing::finish_inputs());
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ(replaced->table_name, "t1");
  EXPECT_EQ(replaced->row_count, 3);
  EXPECT_EQ(column("SELECT table_name FROM result_tables"), std::vector<std::string>{"t1"});
  // Other instances may still be scanning the old objects.
  EXPECT_TRUE(fs::exists(old->parquet_path.substr(7)));
}

TEST_P(StoreWriteTest, SinkWritesInferenceOutputAsEmbeddingSegments) {
  NewResultTable q;
  q.table_name = "sunk";
  q.source_id = "src";
  q.kind = catalog::ResultTableKind::Model;
  auto t = store().begin_table(q);
  ASSERT_TRUE(t);
  // Every fifth row failed inference and is dropped.
  std::vector<arrow::RecordBatch> input;
  for (std::int64_t i = 0; i < 20; i += 6)
    input.push_back(testing::inference_batch(i, std::min<std::int64_t>(i + 6, 20)));
  auto plan = testing::stream_of(std::move(input));
  SinkShape::Embedding shape;
  shape.dimensions = 3;
  shape.segment_rows = 4;
  shape.checkpoint_interval = 2;
  ResultTableSink sink(SinkShape{shape}, store(), **t, std::move(plan));
  auto summary = std::move(sink).finalize();
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->input_rows, 20u);
  EXPECT_EQ(summary->rows, 16u);
  EXPECT_EQ(summary->segment_ids, (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(column("SELECT checkpoint FROM result_tables WHERE table_name = 'sunk'"),
            std::vector<std::string>{"4"});
  const std::string url = (*t)->object_url().text();
  auto row = BuildingTable::finish(std::move(*t), {},
                                   ProducingDescriptor{ProducingDescriptor::Statement{"x"}},
                                   summary->env, static_cast<std::int64_t>(summary->rows));
  ASSERT_TRUE(row) << row.error().display();
  auto batches = read_back(url);
  std::int64_t n = 0;
  for (auto& b : batches) {
    EXPECT_TRUE(b.schema()->equals(*embedding_table_schema(3)));
    n += b.num_rows();
  }
  EXPECT_EQ(n, 16);
  EXPECT_EQ(batches[0].column(0).bytes(0), "r1");

  // A query that fails mid-stream: the table is aborted and nothing is left.
  q.table_name = "broken";
  q.kind = catalog::ResultTableKind::Statement;
  auto b = store().begin_table(q);
  ASSERT_TRUE(b);
  ResultTableSink bad(SinkShape{SinkShape::Rows{}}, store(), **b,
                      testing::failing_after(testing::int_batch(0, 1).schema(),
                                             {testing::int_batch(0, 1000)}, "boom"));
  auto r = std::move(bad).finalize();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().find("boom") != std::string::npos) << r.error().display();
  EXPECT_EQ(status("broken"), "failed");
  EXPECT_FALSE(fs::exists((*b)->object_url().text().substr(7)));
}

}  // namespace
}  // namespace tavro::store

namespace tavro::store {
namespace {

// Passes every call through and remembers the largest read answered.
class CountingStore final : public objstore::ObjectStore {
 public:
  explicit CountingStore(std::shared_ptr<objstore::ObjectStore> inner) : inner_(std::move(inner)) {}
  std::string describe() const override { return inner_->describe(); }
  objstore::Result<objstore::PutResult> put(std::string_view p, std::string_view b,
                                            const objstore::PutOptions& o) override {
    return inner_->put(p, b, o);
  }
  objstore::Result<objstore::GetResult> get(std::string_view p,
                                            const objstore::GetOptions& o) override {
    auto r = inner_->get(p, o);
    if (r) largest = std::max(largest, r->bytes.size());
    return r;
  }
  objstore::Status remove(std::string_view p) override { return inner_->remove(p); }
  objstore::Result<objstore::ListPage> list_page(std::string_view p, const objstore::ListOptions& o,
                                                 std::string_view t) override {
    return inner_->list_page(p, o, t);
  }
  objstore::Result<std::unique_ptr<objstore::Upload>> put_multipart(
      std::string_view p, const objstore::PutOptions& o) override {
    return inner_->put_multipart(p, o);
  }
  std::size_t largest = 0;

 private:
  std::shared_ptr<objstore::ObjectStore> inner_;
};

TEST_P(StoreWriteTest, AttestationStreamsTheObject) {
  // Several row groups, some MiB: the digests must come from reads of one
  // chunk at most, and equal those of the whole object in memory.
  auto conn = *engine_->connect();
  const fs::path file = dir_ / "big.parquet";
  ASSERT_TRUE(conn->execute(fmt::format(
      "COPY (SELECT range AS a, md5(range::VARCHAR) AS b FROM range(200000)) TO '{}' (FORMAT "
      "parquet, ROW_GROUP_SIZE 50000)",
      file.string())));
  auto url = storage::StorageUrl::parse("file://" + file.string()).value();
  auto inner = storage::ObjectStoreHandle::resolve(*registry_, url);
  ASSERT_TRUE(inner);
  auto counting = std::make_shared<CountingStore>(inner->store());
  storage::ObjectStoreHandle handle(url, counting);
  constexpr std::size_t kChunk = 256 << 10;
  auto digests = digest_parquet_object(handle, *url.object_path(), kChunk);
  ASSERT_TRUE(digests) << digests.error().display();
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(bytes.size(), 4 * kChunk);
  EXPECT_LE(counting->largest, kChunk);
  EXPECT_EQ(digests->artifact, sha256_hex(bytes));
  auto leaves = row_group_leaves(bytes);
  ASSERT_TRUE(leaves);
  EXPECT_EQ(digests->leaves, *leaves);
  EXPECT_EQ(digests->leaves.size(), 4u);
}

TEST_P(StoreWriteTest, AbortNeverReapsARowItNoLongerOwns) {
  NewResultTable q;
  q.table_name = "taken";
  q.source_id = "src";
  auto t = store().begin_table(q);
  ASSERT_TRUE(t);
  auto w = store().open_parquet_writer((*t)->object_url(), testing::int_batch(0, 1).schema());
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->write(testing::int_batch(0, 10)));
  ASSERT_TRUE((*w)->close());
  // Recovery of another instance claimed the row.
  run("UPDATE result_tables SET writer_id = 'recovery' WHERE table_name = 'taken'");
  auto aborted = (*t)->abort();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().display(), "result table `taken`: lease lost to another writer");
  EXPECT_EQ(status("taken"), "building");
  EXPECT_TRUE(fs::exists((*t)->object_url().text().substr(7)));
}

TEST_P(StoreWriteTest, ADroppedGuardFailsItsRowOnlyWhileItHoldsTheLease) {
  keeper_ = *catalog::LeaseKeeper::spawn(
      place.connector(),
      catalog::LeaseTiming{catalog::Duration::seconds(30), catalog::Duration::seconds(1)});
  NewResultTable q;
  q.source_id = "src";
  q.table_name = "held";
  auto held = store().begin_table(q);
  ASSERT_TRUE(held);
  held->reset();
  EXPECT_EQ(status("held"), "failed");

  // The keeper's renewal misses and marks the hold lost while the row is
  // still this writer's: the drop leaves it to lease expiry and recovery.
  q.table_name = "lost";
  auto lost = store().begin_table(q);
  ASSERT_TRUE(lost);
  run("UPDATE result_tables SET lease_expires_at = NULL WHERE table_name = 'lost'");
  for (int i = 0; i < 50 && (*lost)->lease_held(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_FALSE((*lost)->lease_held());
  lost->reset();
  EXPECT_EQ(status("lost"), "building");
}

}  // namespace
}  // namespace tavro::store

namespace tavro::store {
namespace {

TEST_P(StoreWriteTest, TrainingSetSinksRefuseEmptyAndUnorderedInput) {
  auto ordinal_batch = [](std::vector<std::uint64_t> values) {
    std::vector<std::optional<std::uint64_t>> v(values.begin(), values.end());
    return arrow::RecordBatch::make(arrow::schema({arrow::field("_ordinal", arrow::uint64())}),
                                    {arrow::make_array<std::uint64_t>(arrow::uint64(), v).value()})
        .value();
  };
  struct Case {
    std::string table;
    std::vector<std::vector<std::uint64_t>> batches;
    std::string error_start;
  };
  const Case cases[] = {
      {"empty", {{}}, "EmptyTrainingSet"},
      {"falling",
       {{1, 3, 3, 2}},
       "training set Batches input: column '_ordinal' is not sorted ascending within a batch (3 "
       "then 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    NewResultTable q;
    q.table_name = c.table;
    q.source_id = "src";
    q.kind = catalog::ResultTableKind::TrainingSet;
    auto t = store().begin_table(q);
    ASSERT_TRUE(t);
    std::vector<arrow::RecordBatch> input;
    for (const auto& b : c.batches) input.push_back(ordinal_batch(b));
    ResultTableSink sink(SinkShape{SinkShape::TrainingSet{{"_ordinal"}, c.table}}, store(), **t,
                         testing::stream_of(std::move(input)));
    auto r = std::move(sink).finalize();
    ASSERT_FALSE(r);
    if (c.error_start == "EmptyTrainingSet")
      EXPECT_TRUE(r.error().is<TavroError::EmptyTrainingSet>()) << r.error().display();
    else
      EXPECT_TRUE(r.error().display().starts_with(c.error_start)) << r.error().display();
    EXPECT_EQ(status(c.table), "failed");
    EXPECT_FALSE(fs::exists((*t)->object_url().text().substr(7)));
  }
  // Values falling across a batch boundary are in order.
  NewResultTable q;
  q.table_name = "across";
  q.source_id = "src";
  q.kind = catalog::ResultTableKind::TrainingSet;
  auto t = store().begin_table(q);
  ASSERT_TRUE(t);
  ResultTableSink sink(SinkShape{SinkShape::TrainingSet{{"_ordinal"}, "across"}}, store(), **t,
                       testing::stream_of({ordinal_batch({1, 3, 3}), ordinal_batch({2})}));
  auto r = std::move(sink).finalize();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->rows, 4u);
}

}  // namespace
}  // namespace tavro::store
