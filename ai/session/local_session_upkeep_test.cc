// A compaction that replaces the version searches are reading, while the
// store's reconcile runs over and over: 100 searches race it, a few of them
// held between reading the table's row (the old version) and opening its
// segments until the new version is published and a reconcile pass has
// run. Every search answers as before the compaction (it changes no row),
// none falls back to the exact scan because a segment object was gone, and
// once the grace has passed the old versions' objects are reclaimed. On
// SQLite the result root is a local folder, on Postgres a prefix of the S3
// emulator's bucket.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "ai/session/testing/ai_session_fixture.h"
#include "db/catalog/repo/channel_repo.h"
#include "db/catalog/repo/result_repo.h"
#include "db/catalog/repo/segment_repo.h"
#include "db/index/query/search_plan.h"
#include "db/index/testing/clustered_vectors.h"
#include "db/storage/testing/storage_test_support.h"
#include "db/store/recovery/reconcile_report.h"
#include "db/store/write/object_names.h"
#include "db/tenancy/tenant_scope.h"
#include "platform/telemetry/log.h"

namespace tavro::ai {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using testing::kA;

constexpr std::size_t kRows = 300;
constexpr std::size_t kWidth = 16;
constexpr std::size_t kQueries = 4;
// The shortest lease the configuration takes with a heartbeat of one
// second, and the grace of every reconcile pass here (an applying pass
// needs at least the lease).
constexpr std::uint64_t kGraceSecs = 3;
constexpr int kSearches = 100;
constexpr int kHeld = 4;
// What the exact-scan fallback logs when a segment cannot be opened.
constexpr std::string_view kFallback = "Segment index unavailable";

// A gate the held searches wait at until the test opens it.
class Gate {
 public:
  void arrive_and_wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool wait_for_arrivals(int n, std::chrono::seconds deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

class SearchesDuringCompaction : public testing::AiSessionFixture {
 protected:
  void SetUp() override {
    AiSessionFixture::SetUp();
    if (HasFatalFailure()) return;
    config_->lease.duration_secs = kGraceSecs;
    config_->lease.heartbeat_secs = 1;
    config_->storage.reconcile_grace_secs = kGraceSecs;
    // Quantised segments keep their exact vectors in a file of their own,
    // read as the hits are re-scored: one more object a search needs.
    config_->embedding.ann.storage_precision = config::StoragePrecision::Int8;
    config_->embedding.index_segment_rows = 64;
    if (GetParam() == testing::Backend::Postgres) {
      config_->storage.result_root =
          fmt::format("s3://{}/{}", storage::testing::required("s3rver", "TAVRO_TEST_S3_BUCKET"),
                      storage::testing::unique_name());
      config_->storage.cloud = config::CloudSection{storage::testing::s3_settings()};
    }
    fs::create_directories(data_dir_ / "docs");
    {
      std::ofstream docs(data_dir_ / "docs" / "docs.csv");
      docs << "id,bucket,body\n";
      for (std::size_t i = 0; i < kRows; ++i) docs << fmt::format("k{},{},text {}\n", i, i % 4, i);
    }
    open();
    if (HasFatalFailure()) return;
    add_local_source("docs", catalog::SourceFormat::Csv);
    if (HasFatalFailure()) return;
    data_ = index::testing::clustered_vectors(kRows, kWidth, kQueries, 12);
    write_table();
  }

  // Half the rows as the table's first build, the rest in four INSERTs,
  // each a version with segments of its own.
  void write_table() {
    const std::size_t first = kRows / 2;
    std::vector<store::EmbeddingPair> pairs;
    for (std::size_t i = 0; i < first; ++i)
      pairs.emplace_back(fmt::format("k{}", i),
                         std::vector<float>(data_.row(i).begin(), data_.row(i).end()));
    write_generated_table("emb", "docs", "id", pairs);
    if (HasFatalFailure()) return;
    auto conn = ai_->db_session().connect_client(kA.tenant);
    ASSERT_OK(conn);
    const std::size_t per_insert = (kRows - first) / 4;
    for (std::size_t from = first; from < kRows; from += per_insert) {
      std::string values;
      for (std::size_t i = from; i < std::min(from + per_insert, kRows); ++i)
        values += fmt::format("{}('k{}', 'docs', [{}])", values.empty() ? "" : ", ", i,
                              fmt::join(data_.row(i), ", "));
      ASSERT_OK((*conn)->execute(
          fmt::format("INSERT INTO emb (_row_id, _source_id, vector) VALUES {}", values)));
    }
  }

  // Search `n` of the cases: query n % kQueries, plain, keeping two
  // columns, or filtered.
  SessionSearchRequest request(int n) const {
    SessionSearchRequest r;
    r.source_id = "docs";
    r.embedding_table = "emb";
    const auto q = data_.query(static_cast<std::size_t>(n) % kQueries);
    r.query.assign(q.begin(), q.end());
    r.k = 10;
    switch ((n / static_cast<int>(kQueries)) % 3) {
      case 1: r.select = {"_row_id", "similarity", "body"}; break;
      case 2: r.filter = "bucket = 1"; break;
      default: break;
    }
    return r;
  }
  static int case_of(int n) {
    return n % static_cast<int>(kQueries) +
           static_cast<int>(kQueries) * ((n / static_cast<int>(kQueries)) % 3);
  }

  std::string search(int n) const { return rows_of(local().search(kA, request(n)), true); }

  // Search `n` through the same plan the session runs, stopping at `gate`
  // once the table's row has been read, before its segments are opened.
  std::string held_search(int n, Gate& gate, std::optional<std::int64_t>& read_version) const {
    const SessionSearchRequest s = request(n);
    index::VectorSearchRequest r;
    r.session = ai_->db_session().shared_from_this();
    r.store = ai_->store();
    r.tenant = kA.tenant;
    r.source_id = s.source_id;
    r.table = s.embedding_table;
    r.query = s.query;
    r.k = s.k;
    r.filter = s.filter;
    r.select = s.select;
    const std::shared_ptr<InferenceSession> session = ai_;
    r.resolve_source = [&,
                        session](const catalog::ResultTableRow& row) -> Result<index::SourceTable> {
      read_version = row.current_version;
      gate.arrive_and_wait();
      auto table = session->resolve_source(kA, row.source_id);
      if (!table) return std::unexpected(table.error());
      return index::SourceTable{row.source_id, "public", std::move(*table)};
    };
    auto plan = index::plan_vector_search(r);
    if (!plan) return "ERROR: " + plan.error().display();
    auto selected = index::select_columns(std::move(*plan), s.select);
    if (!selected) return "ERROR: " + selected.error().display();
    const catalog::ChannelRepo channels(
        catalog::TenantCatalog(ai_->catalog(), db::TenantBinding::make(std::nullopt)));
    db::TenantScope scope(kA.tenant);
    return rows_of(index::execute_search_plan(*selected, index::channel_lookup(channels)), true);
  }

  // The sidecar files of the table's segments built for a version, by
  // version.
  std::map<std::int64_t, std::vector<std::string>> versioned_segment_files() const {
    db::TenantScope scope(kA.tenant);
    auto segments = catalog::SegmentRepo(ai_->store()->catalog()).list_segments("emb");
    EXPECT_TRUE(segments) << segments.error().display();
    std::map<std::int64_t, std::vector<std::string>> out;
    if (!segments) return out;
    for (const auto& s : *segments) {
      if (!s.version) continue;
      auto index = storage::StorageUrl::parse(s.index_path);
      EXPECT_TRUE(index);
      for (std::string_view kind : {"usearch", "rowmap", "manifest.json", "rawf32"}) {
        auto file = store::segment_sidecar_url(*index, kind);
        EXPECT_TRUE(file);
        if (file) out[*s.version].push_back(file->text());
      }
    }
    return out;
  }

  // Whether the result root holds the object at `url`.
  bool exists(const std::string& url) const {
    auto at = storage::StorageUrl::parse(url);
    EXPECT_TRUE(at);
    auto handle = storage::ObjectStoreHandle::resolve(ai_->store()->registry(), *at);
    EXPECT_TRUE(handle);
    auto there = handle->head(*at->object_path());
    EXPECT_TRUE(there) << url;
    return there && *there;
  }

  std::optional<std::int64_t> current_version() const {
    db::TenantScope scope(kA.tenant);
    auto row = catalog::ResultRepo(ai_->store()->catalog()).find_table("emb");
    EXPECT_TRUE(row && *row);
    return row && *row ? (**row).current_version : std::nullopt;
  }

  Status reconcile() const {
    auto report = ai_->store()->reconcile_all_tenants(catalog::Duration::seconds(kGraceSecs), true);
    if (!report) return fail(std::move(report.error()));
    return {};
  }

  index::testing::Clustered data_;
};

INSTANTIATE_TEST_SUITE_P(Both, SearchesDuringCompaction,
                         ::testing::Values(testing::Backend::Sqlite, testing::Backend::Postgres),
                         catalog::testing::backend_name);

TEST_P(SearchesDuringCompaction, ReplacedVersionStaysReadableForItsSearchesUntilTheGraceEnds) {
  const std::optional<std::int64_t> before = current_version();
  ASSERT_TRUE(before);
  std::vector<std::string> expected;
  for (int c = 0; c < 3 * static_cast<int>(kQueries); ++c) {
    expected.push_back(search(c));
    ASSERT_FALSE(expected.back().starts_with("ERROR")) << expected.back();
    ASSERT_NE(expected.back(), "");
  }
  const auto old_files = versioned_segment_files();
  ASSERT_GE(old_files.size(), 3u) << "the table is searched over several segments";
  for (const auto& [v, files] : old_files)
    for (const auto& f : files) ASSERT_TRUE(exists(f)) << f;
  // Every old version is older than the grace before it is replaced: only
  // the time since its replacement may keep it.
  std::this_thread::sleep_until(Clock::now() + std::chrono::seconds(kGraceSecs) +
                                std::chrono::milliseconds(200));

  std::ostringstream logged;
  log::set_output(&logged);
  Gate gate;
  std::vector<std::string> held_answers(kHeld);
  std::vector<std::optional<std::int64_t>> held_versions(kHeld);
  std::vector<std::thread> searches;
  for (int h = 0; h < kHeld; ++h)
    searches.emplace_back([&, h] { held_answers[h] = held_search(h * 5, gate, held_versions[h]); });

  // Reconcile passes, one after another, from before the compaction until
  // every search is done.
  std::atomic<bool> searching{true};
  std::atomic<int> passes{0};
  std::atomic<bool> pass_failed{false};
  std::string pass_error;  // read once the thread is joined
  std::thread reconciler([&] {
    while (searching) {
      if (auto st = reconcile(); !st) {
        pass_error = st.error().display();
        pass_failed = true;
        return;
      }
      ++passes;
    }
  });

  // The free searches: the first third at once, the rest once the new
  // version is published, beside the passes. Each starts with the table's
  // cached segments dropped, as a busy cache would, so that it opens the
  // objects of whatever version it reads.
  std::atomic<int> next{0};
  bool published = false;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> free_answers(kSearches - kHeld);
  for (int w = 0; w < 4; ++w)
    searches.emplace_back([&] {
      for (int n = next++; n < kSearches - kHeld; n = next++) {
        if (n >= (kSearches - kHeld) / 3) {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return published; });
        }
        ai_->store()->caches().forget_table("emb");
        free_answers[static_cast<std::size_t>(n)] = search(n);
      }
    });

  const bool all_held = gate.wait_for_arrivals(kHeld, std::chrono::seconds(60));
  const auto compacted = local().compact_embeddings(kA, "emb");
  const Clock::time_point replaced = Clock::now();
  {
    std::lock_guard lock(mu);
    published = true;
  }
  cv.notify_all();
  // Two whole passes after the new version, then the held searches open
  // the old version's segments, which nothing caches any more.
  const int seen = passes;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (passes < seen + 2 && !pass_failed && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ai_->store()->caches().forget_table("emb");
  gate.open();
  for (auto& t : searches) t.join();
  const auto held_for = Clock::now() - replaced;
  searching = false;
  reconciler.join();

  ASSERT_TRUE(all_held);
  ASSERT_OK(compacted);
  ASSERT_EQ(pass_error, "");
  ASSERT_LT(held_for, std::chrono::seconds(kGraceSecs))
      << "the searches outlasted the grace that covers them";
  EXPECT_EQ(compacted->parent_version, before);
  EXPECT_EQ(current_version(), compacted->version);
  for (int h = 0; h < kHeld; ++h) {
    EXPECT_EQ(held_versions[h], before) << "held search " << h << " read the new version";
    EXPECT_EQ(held_answers[h], expected[static_cast<std::size_t>(case_of(h * 5))])
        << "held search " << h;
  }
  for (int n = 0; n < kSearches - kHeld; ++n)
    EXPECT_EQ(free_answers[static_cast<std::size_t>(n)],
              expected[static_cast<std::size_t>(case_of(n))])
        << "search " << n;
  // Each old version's objects are still there: their last reader may
  // still be on its way.
  for (const auto& [v, files] : old_files)
    for (const auto& f : files) EXPECT_TRUE(exists(f)) << "version " << v << ": " << f;

  // Past the grace, a pass reclaims the old versions' objects, and the
  // new version's searches open their own.
  std::this_thread::sleep_until(replaced + std::chrono::seconds(kGraceSecs) +
                                std::chrono::milliseconds(200));
  ASSERT_OK(reconcile());
  for (const auto& [v, files] : old_files)
    for (const auto& f : files) EXPECT_FALSE(exists(f)) << "version " << v << ": " << f;
  const auto kept = versioned_segment_files();
  ASSERT_TRUE(kept.contains(*compacted->version));
  for (const auto& f : kept.at(*compacted->version)) EXPECT_TRUE(exists(f)) << f;
  for (int c = 0; c < 3 * static_cast<int>(kQueries); ++c) {
    ai_->store()->caches().forget_table("emb");
    EXPECT_EQ(search(c), expected[static_cast<std::size_t>(c)]) << "case " << c;
  }
  log::set_output(nullptr);
  EXPECT_EQ(logged.str().find(kFallback), std::string::npos) << logged.str();
}

}  // namespace
}  // namespace tavro::ai
