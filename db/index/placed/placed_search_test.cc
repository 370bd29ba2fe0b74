// Placed search with three instances in one process, on one Postgres
// catalog and one result root: placement by rendezvous over the live ring,
// owners answering from their own loaded segments through the in-process
// transport, the failure ladder when an owner stalls, fails or answers
// nonsense, tenancy at the owner, and the search filter (admitted keys)
// with its refusals.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "db/catalog/lease/lease_time.h"
#include "db/catalog/testing/repo_test_support.h"
#include "db/index/admitted_keys.h"
#include "db/index/placed/placed_index.h"
#include "db/index/placed/segment_owner.h"
#include "db/index/query/search_plan.h"
#include "db/index/query/vector_search_exec.h"
#include "db/index/segment_build.h"
#include "db/index/table_search.h"
#include "db/index/testing/clustered_vectors.h"
#include "db/index/testing/indexed_store_test.h"
#include "db/session/testing/session_test_support.h"
#include "db/store/statement/statement_road.h"
#include "db/store/testing/store_test_env.h"
#include "db/store/write/object_names.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::index {
namespace {

namespace fs = std::filesystem;
using catalog::CatalogArgs;
using catalog::CatalogValue;
using catalog::testing::Backend;

constexpr std::size_t kDims = 8;
const std::vector<std::string> kInstances = {"i1", "i2", "i3"};

std::string addr_of(const std::string& instance) {
  return fmt::format("127.0.0.1:{}", 7000 + (instance.back() - '0'));
}

std::vector<std::string> ids_of(const std::vector<db::ScoredRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// A transport in front of the in-process owners that makes chosen owners
// stall, fail with a reason, or answer with a unit dropped; it records who
// was asked.
class ScriptedPeers final : public PeerSegmentSearch {
 public:
  enum class Act { Answer, Stall, Fail, DropUnit };
  struct Script {
    Act act = Act::Answer;
    PeerFailureReason reason = PeerFailureReason::Unreachable;
  };

  explicit ScriptedPeers(std::shared_ptr<InProcessPeers> inner) : inner_(std::move(inner)) {}
  void script(const std::string& owner, Script s) {
    std::lock_guard lock(mu_);
    scripts_[owner] = s;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // Every segment search sent since the last call, with its owner.
  std::vector<std::pair<std::string, SegmentSearchRequest>> take_searches() {
    std::lock_guard lock(mu_);
    return std::exchange(searches_, {});
  }

  std::future<PeerAnswer<SegmentSearchResponse>> segment_search(
      const std::string& owner, const SegmentSearchRequest& request,
      std::chrono::milliseconds deadline) override {
    {
      std::lock_guard lock(mu_);
      searches_.emplace_back(owner, request);
    }
    return act<SegmentSearchResponse>(owner, first_segment(request), [&] {
      return inner_->segment_search(owner, request, deadline);
    });
  }
  std::future<PeerAnswer<ExactRescoreResponse>> exact_rescore(
      const std::string& owner, const ExactRescoreRequest& request,
      std::chrono::milliseconds deadline) override {
    return act<ExactRescoreResponse>(owner, first_segment(request), [&] {
      return inner_->exact_rescore(owner, request, deadline);
    });
  }

 private:
  template <typename R, typename F>
  std::future<PeerAnswer<R>> act(const std::string& owner, std::uint64_t segment, F forward) {
    Script s;
    {
      std::lock_guard lock(mu_);
      asked_.push_back(owner);
      if (auto it = scripts_.find(owner); it != scripts_.end()) s = it->second;
    }
    switch (s.act) {
      case Act::Answer: return forward();
      case Act::Fail: {
        std::promise<PeerAnswer<R>> p;
        p.set_value(std::unexpected(PeerFailure{owner, "scripted", segment, s.reason}));
        return p.get_future();
      }
      case Act::Stall: {
        // Answers, but only well after the caller's deadline.
        auto inner = std::make_shared<std::future<PeerAnswer<R>>>(forward());
        auto late = std::make_shared<std::promise<PeerAnswer<R>>>();
        auto future = late->get_future();
        std::thread([inner, late] {
          std::this_thread::sleep_for(kPeerCallDeadline + std::chrono::milliseconds(700));
          late->set_value(inner->get());
        }).detach();
        return future;
      }
      case Act::DropUnit: {
        auto answer = forward().get();
        if constexpr (std::is_same_v<R, SegmentSearchResponse>)
          if (answer && !answer->units.empty()) answer->units.pop_back();
        std::promise<PeerAnswer<R>> p;
        p.set_value(std::move(answer));
        return p.get_future();
      }
    }
    return forward();
  }

  std::shared_ptr<InProcessPeers> inner_;
  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::vector<std::string> asked_;
  std::vector<std::pair<std::string, SegmentSearchRequest>> searches_;
};

class PlacedSearchTest : public testing::IndexedStoreTest {
 protected:
  PlacedSearchTest() : IndexedStoreTest("placed") {}

  void SetUp() override {
    IndexedStoreTest::SetUp();
    if (HasFatalFailure()) return;
    conn_ = *session_->connect_client(std::nullopt);
    sys_ = *session_->connect(std::nullopt);

    data_ = testing::clustered_vectors(600, kDims, 8);
    write_segmented_embeddings(*conn_, data_, 60);
    if (HasFatalFailure()) return;
    // The source: every row's key with a bucket for filters of known
    // selectivity.
    ASSERT_OK(session_->execute_statement(
        "CREATE TABLE src AS SELECT 'r' || i AS id, i % 1000 AS bucket, i AS n FROM range(600) "
        "t(i)"));

    for (const auto& id : kInstances) heartbeat(id, catalog::now_stamp());
    inner_ = std::make_shared<InProcessPeers>();
    for (const auto& id : kInstances)
      inner_->add_owner(addr_of(id), std::make_shared<OwnedSegments>(store_));
    peers_ = std::make_shared<ScriptedPeers>(inner_);
  }
  void TearDown() override {
    conn_.reset();
    sys_.reset();
    IndexedStoreTest::TearDown();
  }

  void heartbeat(const std::string& id, const std::string& stamp) {
    CatalogArgs a;
    a.push(CatalogValue::text(id));
    a.push(CatalogValue::text(stamp));
    a.push(CatalogValue::text(addr_of(id)));
    run("INSERT INTO instances (instance_id, label, host, started_at, last_seen_at, peer_addr, "
        "result_root_identity) VALUES ($1, NULL, NULL, $2, $2, $3, 'root') ON CONFLICT "
        "(instance_id) DO UPDATE SET last_seen_at = excluded.last_seen_at",
        a);
  }
  std::shared_ptr<RendezvousPlacement> placement(const std::string& id) const {
    return std::make_shared<RendezvousPlacement>(c(), id, catalog::Duration::seconds(60));
  }
  SearchPlacement coordinator(const std::string& id,
                              std::optional<std::uint64_t> budget = std::nullopt) const {
    SearchPlacement p;
    p.placement = placement(id);
    p.peers.transport = peers_;
    p.peers.store = store_;
    p.peers.local_load_bytes = budget;
    p.peers.failures = failures_;
    return p;
  }

  catalog::ResultTableRow table(const std::string& name = "emb") const {
    auto r = catalog::ResultRepo(catalog::TenantCatalog(c(), binding_)).find_table(name);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : catalog::ResultTableRow{};
  }
  std::vector<std::int64_t> segment_ids() const {
    const auto row = table();
    auto selection = store_->resolve_segments("emb", row.current_version);
    EXPECT_TRUE(selection);
    std::vector<std::int64_t> ids;
    for (const auto& s : selection->segments) ids.push_back(s.segment_id);
    return ids;
  }
  Result<std::vector<db::ScoredRow>> search(std::span<const float> query, std::uint64_t k,
                                            const SearchPlacement* placed,
                                            AdmittedSet admitted = nullptr, bool exact = false) {
    TableSearch s;
    s.choice.exact = exact;
    s.store = store_.get();
    s.conn = &conn_->engine_connection();
    s.table = table();
    s.query.assign(query.begin(), query.end());
    s.admitted = std::move(admitted);
    s.k = k;
    s.placement = placed;
    return search_embedding_table(s);
  }
  std::uint64_t counter(std::string_view label) const { return failures_->value(label).value(); }
  // The rows every segment of the table holds, read from its own index.
  std::map<std::int64_t, std::set<std::string>> rows_by_segment() const {
    auto selection = store_->resolve_segments("emb", table().current_version);
    EXPECT_TRUE(selection);
    std::map<std::int64_t, std::set<std::string>> out;
    for (const auto& seg : selection->segments) {
      auto loaded = store_->index_files().fetch_segment(
          seg.url, [&](const fs::path& base) -> Result<AnnSidecar> {
            return load_ann_sidecar(base, store_->ann(), config::StoragePrecision::F32);
          });
      EXPECT_OK(loaded);
      if (loaded) out[seg.segment_id].insert(loaded->row_ids.begin(), loaded->row_ids.end());
    }
    return out;
  }
  // The admitted rows that the segments of the group hold, sorted.
  static std::vector<std::string> share_of(
      const OwnerGroup& group, const AdmittedSet& admitted,
      const std::map<std::int64_t, std::set<std::string>>& held) {
    std::set<std::string> share;
    for (const RemoteSegment* s : group.segments)
      for (const auto& row : held.at(s->segment_id))
        if (admitted->contains(row)) share.insert(row);
    return {share.begin(), share.end()};
  }
  static std::vector<std::int64_t> segments_of(const OwnerGroup& group) {
    std::vector<std::int64_t> ids;
    for (const RemoteSegment* s : group.segments) ids.push_back(s->segment_id);
    return ids;
  }

  std::unique_ptr<db::QueryConnection> conn_;
  // The system's own connection, on which search plans and filters run.
  std::unique_ptr<db::QueryConnection> sys_;
  testing::Clustered data_;
  std::shared_ptr<InProcessPeers> inner_;
  std::shared_ptr<ScriptedPeers> peers_;
  std::shared_ptr<PeerSearchFailures> failures_ = std::make_shared<PeerSearchFailures>();
};
INSTANTIATE_TEST_SUITE_P(Postgres, PlacedSearchTest, ::testing::Values(Backend::Postgres),
                         catalog::testing::backend_name);

TEST_P(PlacedSearchTest, PlacementIsStableAndMovesOnlyTheSegmentsOfARemovedInstance) {
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 1; i <= 64; ++i) ids.push_back(i);
  // Who owns each segment, as every instance derives it: an instance that
  // ranks first keeps it (empty list); the others name the first two.
  auto owners = [&](const std::vector<std::string>& ring) -> std::vector<OwnerList> {
    std::vector<std::vector<OwnerList>> answers;
    for (const auto& id : ring) {
      auto plan = placement(id)->plan("emb", ids);
      EXPECT_OK(plan);
      EXPECT_EQ(plan->size(), ids.size());
      answers.push_back(*plan);
    }
    std::vector<OwnerList> top_two;
    for (std::size_t s = 0; s < ids.size(); ++s) {
      std::optional<OwnerList> agreed;
      for (std::size_t i = 0; i < ring.size(); ++i) {
        const OwnerList& mine = answers[i][s];
        if (mine.empty()) continue;  // this instance ranks first
        if (agreed) {
          EXPECT_EQ(*agreed, mine) << "segment " << ids[s];
        }
        agreed = mine;
        EXPECT_NE(mine.front(), addr_of(ring[i]));
      }
      EXPECT_TRUE(agreed) << "segment " << ids[s];  // only one instance ranks first
      top_two.push_back(agreed.value_or(OwnerList{}));
    }
    return top_two;
  };
  const auto before = owners(kInstances);
  EXPECT_EQ(before, owners(kInstances)) << "the same ring gives the same owners";
  std::set<std::string> primaries;
  for (const auto& o : before) primaries.insert(o.front());
  EXPECT_EQ(primaries.size(), 3u) << "64 segments spread over all three instances";

  // i3's heartbeat goes stale: only its segments move.
  heartbeat("i3", "2000-01-01T00:00:00.000000Z");
  const auto after = owners({"i1", "i2"});
  for (std::size_t s = 0; s < ids.size(); ++s) {
    const bool had_i3 =
        std::find(before[s].begin(), before[s].end(), addr_of("i3")) != before[s].end();
    if (!had_i3) {
      EXPECT_EQ(after[s], before[s]) << "segment " << ids[s];
    }
    EXPECT_EQ(std::find(after[s].begin(), after[s].end(), addr_of("i3")), after[s].end());
  }
  // The stale instance itself keeps everything and counts the fallback.
  auto stale = placement("i3");
  auto all_local = stale->plan("emb", ids);
  ASSERT_OK(all_local);
  for (const auto& o : *all_local) EXPECT_TRUE(o.empty());
  EXPECT_EQ(stale->ring_empty_counter()->load(), 1u);
  auto none = placement("i1")->plan("emb", {});
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  // The configured placement: local unless [server] placement says
  // rendezvous.
  config::ServerConfig server;
  auto local = configured_placement(server, config::LeaseConfig{}, c(), "i1");
  EXPECT_FALSE(local->ring_empty_counter());
  EXPECT_EQ(local->plan("emb", ids)->size(), ids.size());
  server.placement = config::PlacementMode::Rendezvous;
  auto ranked = configured_placement(server, config::LeaseConfig{}, c(), "i1");
  ASSERT_TRUE(ranked->ring_empty_counter());
  EXPECT_EQ(*ranked->plan("emb", ids), *placement("i1")->plan("emb", ids));
}

TEST_P(PlacedSearchTest, APlacedSearchEqualsALocalSearch) {
  const auto ids = segment_ids();
  ASSERT_GE(ids.size(), 6u);
  for (const auto& id : kInstances) {
    SCOPED_TRACE(id);
    const SearchPlacement placed = coordinator(id);
    auto opened = open_placed_table_index(*store_, table(), table().current_version, placed);
    ASSERT_OK(opened);
    ASSERT_TRUE(opened->placed) << "some segments are owned elsewhere";
    ASSERT_FALSE(opened->placed->placed_form()->remote.empty());
    for (std::size_t q = 0; q < 4; ++q) {
      for (std::uint64_t k : {1u, 10u, 50u}) {
        auto local = search(data_.query(q), k, nullptr);
        auto remote = search(data_.query(q), k, &placed);
        ASSERT_OK(local);
        ASSERT_OK(remote);
        EXPECT_EQ(ids_of(*remote), ids_of(*local)) << "query " << q << " k " << k;
        for (std::size_t i = 0; i < std::min(local->size(), remote->size()); ++i)
          EXPECT_EQ((*remote)[i].score, (*local)[i].score);
      }
    }
  }
  EXPECT_EQ(counter("unreachable") + counter("deadline") + counter("local_load"), 0u);
  const auto asked = peers_->asked();
  EXPECT_TRUE(std::all_of(asked.begin(), asked.end(), [](const auto& a) {
    return a == addr_of("i1") || a == addr_of("i2") || a == addr_of("i3");
  }));
}

TEST_P(PlacedSearchTest, AStalledOrFailedOwnerWalksTheLadder) {
  const SearchPlacement placed = coordinator("i1");
  auto opened = open_placed_table_index(*store_, table(), table().current_version, placed);
  ASSERT_OK(opened);
  ASSERT_TRUE(opened->placed);
  const auto& remote = opened->placed->placed_form()->remote;
  ASSERT_FALSE(remote.empty());
  const std::string primary = remote.front().owners.at(0);
  auto local = search(data_.query(0), 10, nullptr);
  ASSERT_OK(local);
  const auto expected = ids_of(*local);

  // A primary that stalls past the deadline: its groups are answered by
  // their second owner, one retry_ok per deadline.
  peers_->script(primary, {ScriptedPeers::Act::Stall});
  auto stalled = search(data_.query(0), 10, &placed);
  ASSERT_OK(stalled);
  EXPECT_EQ(ids_of(*stalled), expected);
  EXPECT_GE(counter("deadline"), 1u);
  EXPECT_EQ(counter("retry_ok"), counter("deadline"));
  EXPECT_EQ(counter("local_load"), 0u);

  // Every owner unreachable, no budget: each remote segment is loaded here.
  for (const auto& id : kInstances) peers_->script(addr_of(id), {ScriptedPeers::Act::Fail});
  auto loaded = search(data_.query(0), 10, &placed);
  ASSERT_OK(loaded);
  EXPECT_EQ(ids_of(*loaded), expected);
  EXPECT_EQ(counter("local_load"), remote.size());
  EXPECT_GE(counter("unreachable"), owner_groups(remote).size());

  // The same with a budget below one segment: unavailable, nothing partial.
  const SearchPlacement tight = coordinator("i1", 1);
  auto refused = search(data_.query(0), 10, &tight);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TavroError::Kind::Unavailable);
  EXPECT_NE(refused.error().display().find("unreachable; local load of ~"), std::string::npos)
      << refused.error().display();
  EXPECT_NE(refused.error().display().find(
                "refused by peer_local_load_bytes = 1 (0 already loaded by this query)"),
            std::string::npos)
      << refused.error().display();
  EXPECT_EQ(counter("unavailable"), 1u);

  // The budget holds for the query as a whole: one byte short of every
  // remote segment together is not room for each of them in turn.
  ASSERT_GE(remote.size(), 2u);
  const std::string text = refused.error().display();
  const auto at = text.find("local load of ~") + std::string("local load of ~").size();
  const std::uint64_t one = std::stoull(text.substr(at));
  const auto named = text.find("segment emb/") + std::string("segment emb/").size();
  const std::int64_t named_id = std::stoll(text.substr(named));
  std::uint64_t rows = 0;
  std::uint64_t named_rows = 0;
  for (const auto& seg : remote) {
    rows += static_cast<std::uint64_t>(seg.row_count);
    if (seg.segment_id == named_id) named_rows = static_cast<std::uint64_t>(seg.row_count);
  }
  ASSERT_GT(named_rows, 0u) << text;
  const SearchPlacement short_of_all = coordinator("i1", rows * (one / named_rows) - 1);
  auto over = search(data_.query(0), 10, &short_of_all);
  ASSERT_FALSE(over) << "every segment was loaded within a budget short of them all";
  EXPECT_EQ(over.error().kind(), TavroError::Kind::Unavailable);
  EXPECT_EQ(over.error().display().find("(0 already loaded by this query)"), std::string::npos)
      << over.error().display();

  // An answer with a unit dropped is malformed; the second owner answers.
  for (const auto& id : kInstances) peers_->script(addr_of(id), {ScriptedPeers::Act::Answer});
  peers_->script(primary, {ScriptedPeers::Act::DropUnit});
  const std::uint64_t malformed = counter("malformed");
  const std::uint64_t retried = counter("retry_ok");
  auto reconciled = search(data_.query(0), 10, &placed);
  ASSERT_OK(reconciled);
  EXPECT_EQ(ids_of(*reconciled), expected);
  EXPECT_GT(counter("malformed"), malformed);
  EXPECT_EQ(counter("retry_ok") - retried, counter("malformed") - malformed);

  // An owner that calls the request invalid ends the search; its second
  // owner is not asked for that group.
  peers_->script(primary, {ScriptedPeers::Act::Fail, PeerFailureReason::CallerFault});
  auto fault = search(data_.query(0), 10, &placed);
  ASSERT_FALSE(fault);
  EXPECT_NE(
      fault.error().display().find(fmt::format("table 'emb': owner {} refused segment", primary)),
      std::string::npos)
      << fault.error().display();
  EXPECT_NE(fault.error().display().find(
                "as invalid — this coordinator built a malformed request: scripted"),
            std::string::npos);
  EXPECT_GE(counter("caller_fault"), 1u);
  EXPECT_EQ(counter("retry_ok") - retried, counter("malformed") - malformed)
      << "no second owner answered after a caller fault";
}

TEST_P(PlacedSearchTest, AnOwnerAnswersOnlyForTheCallersTables) {
  const TenantId alice = TenantId::random();
  const TenantId bob = TenantId::random();
  binding_->set(alice);
  store::NewResultTable q;
  q.table_name = "secret";
  q.source_id = "src";
  std::vector<store::EmbeddingPair> rows;
  for (std::size_t i = 0; i < 20; ++i)
    rows.emplace_back(testing::row_name(i),
                      std::vector<float>(data_.row(i).begin(), data_.row(i).end()));
  auto written = store_->write_table(q, kDims, rows, store::testing::finish_inputs());
  binding_->set(std::nullopt);
  ASSERT_OK(written);
  auto selection = store_->resolve_segments("secret", written->current_version);
  ASSERT_OK(selection);
  ASSERT_FALSE(selection->segments.empty());

  OwnedSegments owner(store_);
  SegmentSearchRequest r;
  r.table_name = "secret";
  r.version = written->current_version;
  r.segment_ids = {selection->segments.front().segment_id};
  r.query.assign(data_.query(0).begin(), data_.query(0).end());
  r.width = 5;
  r.phase = 2;
  struct Case {
    std::optional<TenantId> tenant;
    bool answered;
  } const cases[] = {{alice, true}, {bob, false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    r.tenant = c.tenant;
    auto answer = owner.segment_search(r);
    EXPECT_EQ(answer.has_value(), c.answered) << (c.tenant ? c.tenant->to_string() : "none");
    if (!answer) {
      EXPECT_EQ(answer.error().reason, PeerFailureReason::Refused);
    }
  }
  // A segment the table does not have is refused even for the right tenant.
  r.tenant = alice;
  r.segment_ids = {987654};
  auto other = owner.segment_search(r);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().reason, PeerFailureReason::Refused);
}

TEST_P(PlacedSearchTest, FiltersAdmitTheirRowsAtEverySelectivity) {
  const SourceTable source{"tavro", "main", "src"};
  const SearchPlacement placed = coordinator("i2");
  struct Case {
    const char* filter;
    std::size_t admitted;
  } const cases[] = {{"bucket < 1", 1}, {"bucket < 6", 6}, {"bucket < 60", 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto admitted = resolve_admitted_keys(*session_, sys_->engine_connection(), table(), source,
                                          std::string(c.filter), 100000);
    ASSERT_OK(admitted);
    ASSERT_TRUE(*admitted);
    EXPECT_EQ((*admitted)->size(), c.admitted);
    auto exact = search(data_.query(1), 10, nullptr, *admitted, true);
    auto indexed = search(data_.query(1), 10, nullptr, *admitted);
    auto remote = search(data_.query(1), 10, &placed, *admitted);
    ASSERT_OK(exact);
    ASSERT_OK(indexed);
    ASSERT_OK(remote);
    EXPECT_EQ(exact->size(), std::min<std::size_t>(10, c.admitted));
    EXPECT_EQ(ids_of(*indexed), ids_of(*exact));
    EXPECT_EQ(ids_of(*remote), ids_of(*exact));
  }
  auto none = resolve_admitted_keys(*session_, sys_->engine_connection(), table(), source,
                                    std::string("bucket < 0"), 100000);
  ASSERT_OK(none);
  ASSERT_TRUE(*none);
  EXPECT_TRUE((*none)->empty()) << "a filter that matches nothing admits nothing";
  auto bounded = resolve_admitted_keys(*session_, sys_->engine_connection(), table(), source,
                                       std::string("bucket < 60"), 59);
  ASSERT_FALSE(bounded);
  EXPECT_NE(bounded.error().display().find("max_admitted_rows"), std::string::npos)
      << bounded.error().display();
}

TEST_P(PlacedSearchTest, EachOwnerGroupIsSentOnlyTheAdmittedRowsOfItsOwnSegments) {
  const SourceTable source{"tavro", "main", "src"};
  const auto held = rows_by_segment();
  // One row, 1 %, 10 %, and rows spread over every segment.
  const char* const filters[] = {"bucket < 1", "bucket < 6", "bucket < 60", "n % 50 = 7"};
  for (const auto& id : kInstances) {
    const SearchPlacement placed = coordinator(id);
    auto opened = open_placed_table_index(*store_, table(), table().current_version, placed);
    ASSERT_OK(opened);
    ASSERT_TRUE(opened->placed);
    const auto groups = owner_groups(opened->placed->placed_form()->remote);
    for (const char* filter : filters) {
      SCOPED_TRACE(fmt::format("coordinator {}, filter {}", id, filter));
      auto admitted = resolve_admitted_keys(*session_, sys_->engine_connection(), table(), source,
                                            std::string(filter), 100000);
      ASSERT_OK(admitted);
      peers_->take_searches();
      auto remote = search(data_.query(3), 10, &placed, *admitted);
      auto exact = search(data_.query(3), 10, nullptr, *admitted, true);
      ASSERT_OK(remote);
      ASSERT_OK(exact);
      EXPECT_EQ(ids_of(*remote), ids_of(*exact));

      std::map<std::vector<std::int64_t>, std::vector<std::string>> sent;
      for (auto& [owner, request] : peers_->take_searches()) {
        ASSERT_TRUE(request.admitted) << "a filtered search always names its rows";
        std::vector<std::string> rows = *request.admitted;
        std::sort(rows.begin(), rows.end());
        EXPECT_TRUE(sent.emplace(request.segment_ids, rows).second) << "one request per group";
      }
      std::size_t asked = 0;
      for (const OwnerGroup& group : groups) {
        const auto share = share_of(group, *admitted, held);
        auto it = sent.find(segments_of(group));
        if (share.empty()) {
          EXPECT_TRUE(it == sent.end()) << "a group holding no admitted row is not asked";
          continue;
        }
        ++asked;
        ASSERT_NE(it, sent.end());
        EXPECT_EQ(it->second, share);
      }
      EXPECT_EQ(sent.size(), asked);
    }
  }
  EXPECT_EQ(
      counter("unreachable") + counter("deadline") + counter("malformed") + counter("local_load"),
      0u);
}

TEST_P(PlacedSearchTest, ASegmentWhoseRowsAreNotKnownIsSentEveryAdmittedRow) {
  const SourceTable source{"tavro", "main", "src"};
  const auto held = rows_by_segment();
  // An unfiltered search has every owner load the segments it is asked
  // for; the row map of one of them is then gone from the result root.
  const SearchPlacement warm = coordinator("i1");
  ASSERT_OK(search(data_.query(0), 10, &warm));
  auto opened = open_placed_table_index(*store_, table(), table().current_version, warm);
  ASSERT_OK(opened);
  ASSERT_TRUE(opened->placed);
  const auto& remote = opened->placed->placed_form()->remote;
  ASSERT_GE(remote.size(), 2u);
  const RemoteSegment& gone = remote.front();
  const RemoteSegment& kept = remote.back();
  auto rowmap = store::segment_sidecar_url_text(gone.index_path, "rowmap");
  ASSERT_TRUE(rowmap);
  ASSERT_TRUE(fs::remove(std::string(storage::StorageUrl::parse(*rowmap)->after_scheme())));

  const SearchPlacement placed = coordinator("i1");
  // Rows of every segment.
  auto admitted = resolve_admitted_keys(*session_, sys_->engine_connection(), table(), source,
                                        std::string("n % 50 = 7"), 100000);
  ASSERT_OK(admitted);
  peers_->take_searches();
  auto found = search(data_.query(4), 10, &placed, *admitted);
  auto exact = search(data_.query(4), 10, nullptr, *admitted, true);
  ASSERT_OK(found);
  ASSERT_OK(exact);
  EXPECT_EQ(ids_of(*found), ids_of(*exact));
  const auto searches = peers_->take_searches();
  EXPECT_EQ(searches.size(), owner_groups(remote).size());
  bool whole = false;
  for (const auto& [owner, request] : searches) {
    ASSERT_TRUE(request.admitted);
    const auto& ids = request.segment_ids;
    if (std::find(ids.begin(), ids.end(), gone.segment_id) != ids.end()) {
      EXPECT_EQ(request.admitted->size(), (*admitted)->size());
      whole = true;
      continue;
    }
    for (const auto& row : *request.admitted) {
      const bool theirs = std::any_of(ids.begin(), ids.end(),
                                      [&](std::int64_t s) { return held.at(s).contains(row); });
      EXPECT_TRUE(theirs) << row << " sent to an owner of none of its segments";
    }
  }
  EXPECT_TRUE(whole) << "the group of the segment without a row map was asked";

  // What a coordinator takes for a segment's rows: its row map, only when
  // it holds the rows the catalog records for the segment.
  RemoteSegment miscounted = kept;
  miscounted.row_count += 1;
  RemoteSegment nowhere = kept;
  nowhere.index_path += "-moved.idx";
  SegmentMembers members;
  struct Case {
    const char* what;
    const RemoteSegment* segment;
    bool known;
  } const cases[] = {{"a readable row map", &kept, true},
                     {"no row map", &gone, false},
                     {"another row count", &miscounted, false},
                     {"no such segment", &nowhere, false}};
  std::vector<const RemoteSegment*> asked;
  for (const Case& c : cases) asked.push_back(c.segment);
  // Twice: the second answer comes from what the first kept.
  for (int round = 0; round < 2; ++round) {
    const auto rows = members.rows_of(store_, asked, std::chrono::seconds(10));
    ASSERT_EQ(rows.size(), asked.size());
    for (std::size_t i = 0; i < asked.size(); ++i) {
      SCOPED_TRACE(fmt::format("{}, round {}", cases[i].what, round));
      EXPECT_EQ(static_cast<bool>(rows[i]), cases[i].known);
      EXPECT_TRUE(members.holds(*asked[i])) << "settled, so not read again";
    }
    ASSERT_TRUE(rows[0]);
    EXPECT_EQ(rows[0]->size(), held.at(kept.segment_id).size());
    for (const auto& row : held.at(kept.segment_id))
      EXPECT_TRUE(rows[0]->may_hold(members.fingerprint(row))) << row;
  }
  // Without a store nothing unknown is read.
  SegmentMembers unread;
  EXPECT_FALSE(unread.rows_of(nullptr, {&kept}, std::chrono::seconds(1)).front());
  EXPECT_FALSE(unread.holds(kept));
}

TEST_P(PlacedSearchTest, AFilterIsOneExpressionAndNothingElse) {
  const SourceTable source{"tavro", "main", "src"};
  const char* const refused[] = {
      "bucket < 1 UNION SELECT 'x'",
      "n > 0) UNION (SELECT id FROM tavro.main.src",
      "bucket < 1 FROM read_text('/etc/passwd')",
      "length(read_text('/etc/passwd')::VARCHAR) > 0",
      "id IN (SELECT content FROM read_text('/etc/passwd'))",
      "EXISTS (SELECT 1 FROM tavro.main.emb)",
      "predict('model', id) > 0.5",
      "current_setting('memory_limit') = 'x'",
      "bucket < 1; DROP TABLE src",
      "bucket < 1; SELECT * FROM read_text('/etc/passwd')",
      "bucket < 1, bucket > 2",
      "bucket < 1 ORDER BY n LIMIT 1",
      "bucket AS b",
  };
  for (const char* filter : refused) {
    auto r = resolve_admitted_keys(*session_, sys_->engine_connection(), table(), source,
                                   std::string(filter), 100000);
    EXPECT_FALSE(r) << filter << " was admitted";
  }
  // The same checks stand before anything runs: the refusal is the gate's.
  EXPECT_FALSE(session_->check_client_filter("id = (SELECT 'r1')"));
  EXPECT_OK(session_->check_client_filter("lower(id) LIKE 'r1%' AND n BETWEEN 1 AND 20"));
  auto fine =
      resolve_admitted_keys(*session_, sys_->engine_connection(), table(), source,
                            std::string("lower(id) LIKE 'r1%' AND n BETWEEN 1 AND 20"), 100000);
  ASSERT_OK(fine);
  EXPECT_EQ((*fine)->size(), 11u);  // r1, r10 .. r19
}

TEST_P(PlacedSearchTest, ASearchPlanJoinsHitsToTheirSourceRowsWithEvidence) {
  VectorSearchRequest request;
  request.session = session_;
  request.store = store_;
  request.source_id = "src";
  request.table = "emb";
  request.query.assign(data_.query(2).begin(), data_.query(2).end());
  request.k = 5;
  request.filter = "bucket < 300";
  request.placement = std::make_shared<const SearchPlacement>(coordinator("i3"));
  request.resolve_source = [](const catalog::ResultTableRow&) -> Result<SourceTable> {
    return SourceTable{"tavro", "main", "src"};
  };
  auto plan = plan_vector_search(request);
  ASSERT_OK(plan);
  auto columns = plan_columns(*plan);
  ASSERT_OK(columns);
  EXPECT_EQ(*columns,
            (std::vector<std::string>{"_row_id", "_source_id", "similarity", "id", "bucket", "n"}));
  const catalog::ChannelRepo repo(catalog::TenantCatalog(c(), binding_));
  auto exact =
      search(data_.query(2), 5, nullptr,
             *resolve_admitted_keys(*session_, sys_->engine_connection(), table(),
                                    {"tavro", "main", "src"}, std::string("bucket < 300"), 1000),
             true);
  ASSERT_OK(exact);
  // Executing twice runs two searches with the same answer.
  for (int run = 0; run < 2; ++run) {
    auto batches = execute_search_plan(*plan, channel_lookup(repo));
    ASSERT_OK(batches);
    std::vector<std::string> ids;
    std::vector<float> similarity;
    for (const auto& b : *batches) {
      EXPECT_EQ(b.schema()->num_fields(), 8u);
      EXPECT_EQ(b.schema()->field(5)->name(), "retrieved_by");
      EXPECT_EQ(b.schema()->field(7)->name(), "similarity");
      for (std::int64_t i = 0; i < b.num_rows(); ++i) {
        ids.emplace_back(b.column_by_name("_row_id").bytes(i));
        EXPECT_EQ(b.column_by_name("id").bytes(i), ids.back());
        EXPECT_LT(b.column_by_name("bucket").value<std::int64_t>(i), 300);
        similarity.push_back(b.column_by_name("similarity").value<float>(i));
      }
    }
    EXPECT_EQ(ids, ids_of(*exact));
    for (std::size_t i = 0; i < similarity.size(); ++i)
      EXPECT_FLOAT_EQ(similarity[i], 1.0f - (*exact)[i].score);
  }

  auto narrowed = select_columns(*plan, {"n", "_row_id"});
  ASSERT_OK(narrowed);
  EXPECT_EQ(*plan_columns(*narrowed), (std::vector<std::string>{"n", "_row_id"}));
  auto unknown = select_columns(*plan, {"nope"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), TavroError::Kind::Schema);
  EXPECT_NE(unknown.error().display().find("column \"nope\""), std::string::npos)
      << unknown.error().display();
  auto dropped = drop_column(*plan, "bucket");
  ASSERT_OK(dropped);
  EXPECT_EQ(*plan_columns(*dropped),
            (std::vector<std::string>{"_row_id", "_source_id", "similarity", "id", "n"}));

  // A filter that is not one plain expression never becomes a plan.
  request.filter = "bucket < 300; DROP TABLE src";
  EXPECT_FALSE(plan_vector_search(request));
  // A source column named like a hit column cannot be hydrated.
  ASSERT_OK(session_->execute_statement(
      "CREATE TABLE clash AS SELECT 'r' || i AS id, 0.5 AS similarity FROM range(600) t(i)"));
  request.filter.reset();
  request.resolve_source = [](const catalog::ResultTableRow&) -> Result<SourceTable> {
    return SourceTable{"tavro", "main", "clash"};
  };
  auto clash = plan_vector_search(request);
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().display().find("`similarity`, which the search result already carries"),
            std::string::npos)
      << clash.error().display();
}

TEST_P(PlacedSearchTest, LexicalHitsMergeWithTheBm25Channel) {
  auto schema = arrow::schema({arrow::field("_row_id", arrow::utf8(), false),
                               arrow::field("_source_id", arrow::utf8(), false),
                               arrow::field("bm25_score", arrow::float32(), false),
                               arrow::field("bm25_rank", arrow::int64(), false)});
  auto hits = arrow::RecordBatch::make(
      schema, {*arrow::make_string_array(arrow::utf8(), {"r7", "r3", "gone"}),
               *arrow::make_string_array(arrow::utf8(), {"src", "src", "src"}),
               *arrow::make_array<float>(arrow::float32(), {2.5f, 1.5f, 1.0f}),
               *arrow::make_array<std::int64_t>(arrow::int64(), {0, 1, 2})});
  ASSERT_OK(hits);
  auto plan = plan_lexical_hits(session_, std::nullopt, table(),
                                SourceTable{"tavro", "main", "src"}, schema, {*hits});
  ASSERT_OK(plan);
  const catalog::ChannelRepo repo(catalog::TenantCatalog(c(), binding_));
  auto batches = execute_search_plan(*plan, channel_lookup(repo));
  ASSERT_OK(batches);
  std::vector<std::string> ids;
  for (const auto& b : *batches) {
    std::vector<std::string> names;
    for (const auto& f : b.schema()->fields()) names.push_back(f->name());
    EXPECT_EQ(names, (std::vector<std::string>{"_row_id", "_source_id", "id", "bucket", "n",
                                               "retrieved_by", "annotated_by", "bm25_score",
                                               "bm25_rank"}));
    for (std::int64_t i = 0; i < b.num_rows(); ++i) ids.emplace_back(b.column(0).bytes(i));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"r7", "r3"}))
      << "by rank; a hit without a source row is gone";
}

TEST_P(PlacedSearchTest, TheVectorSearchOperatorYieldsSimilarities) {
  VectorSearchExec exec({table(),
                         {},
                         std::vector<float>(data_.query(0).begin(), data_.query(0).end()),
                         3,
                         nullptr,
                         store_,
                         session_,
                         std::nullopt,
                         nullptr});
  EXPECT_EQ(exec.display(), "VectorSearchExec: table=emb, k=3");
  auto hits = search(data_.query(0), 3, nullptr);
  ASSERT_OK(hits);
  auto batch = exec.execute();
  ASSERT_OK(batch);
  ASSERT_EQ(batch->num_rows(), 3);
  for (std::int64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(batch->column(0).bytes(i), (*hits)[static_cast<std::size_t>(i)].id);
    EXPECT_EQ(batch->column(1).bytes(i), "src");
    EXPECT_EQ(batch->column(2).value<float>(i), 1.0f - (*hits)[static_cast<std::size_t>(i)].score);
  }
}

}  // namespace
}  // namespace tavro::index
