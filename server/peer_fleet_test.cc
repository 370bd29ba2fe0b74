// Three tavro-server processes on 127.0.0.1, sharing one Postgres catalog
// and one result root, answer the segment searches of a coordinator (this
// test process, an instance of the same ring) over their peer listeners:
// the placed search equals the local search of the same table; an owner
// that stops answering (SIGSTOP) walks the ladder to its second owner or a
// local load; a killed owner leaves the ring and placement moves only its
// segments; the peer token and the owner's request checks refuse what they
// must, with the codes the coordinator classifies by.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "db/catalog/lease/lease_time.h"
#include "db/catalog/repo/result_repo.h"
#include "db/index/ann/ann_sidecar.h"
#include "db/index/placed/placed_index.h"
#include "db/index/table_search.h"
#include "db/index/testing/clustered_vectors.h"
#include "db/index/testing/indexed_store_test.h"
#include "db/store/read/table_index.h"
#include "db/store/testing/store_test_env.h"
#include "db/tenancy/tenant_scope.h"
#include "server/testing/server_process.h"
#include "tavro/v1/peer.pb.h"
#include "tests/support/assert_ok.h"
#include "wire/peer/peer_messages.h"
#include "wire/peer/peer_search_client.h"

namespace tavro::server::testing {
namespace {

namespace pb = v1::peer;
using catalog::CatalogArgs;
using catalog::CatalogValue;

const std::string kBinary = TAVRO_SERVER_BINARY;
constexpr std::size_t kDims = 8;
constexpr std::size_t kServers = 3;
constexpr const char* kToken = "fleet-secret-1";
constexpr const char* kSelf = "coordinator";
// [lease] duration_secs of the servers; the ring's liveness window is twice
// that.
constexpr int kLeaseSecs = 3;

std::vector<std::string> ids_of(const std::vector<db::ScoredRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// One counter of a Prometheus scrape; 0 when the series is absent.
double scraped(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  return 0;
}

struct RawAnswer {
  grpc::Status status;
  std::string reply;
};

class PeerFleetTest : public index::testing::IndexedStoreTest {
 protected:
  PeerFleetTest() : IndexedStoreTest("peer-fleet") {}

  void SetUp() override {
    IndexedStoreTest::SetUp();
    if (HasFatalFailure()) return;
    conn_ = *session_->connect_client(std::nullopt);
    data_ = index::testing::clustered_vectors(600, kDims, 8);
    write_segmented_embeddings(*conn_, data_, 60);
    if (HasFatalFailure()) return;
    for (std::size_t i = 0; i < kServers; ++i) start_server();
    if (HasFatalFailure()) return;
    auto identity =
        column("SELECT result_root_identity FROM instances WHERE peer_addr IS NOT NULL");
    ASSERT_EQ(identity.size(), kServers);
    identity_ = identity.front();
    auto advertised = column("SELECT peer_addr FROM instances WHERE peer_addr IS NOT NULL");
    std::sort(advertised.begin(), advertised.end());
    auto bound = peers_;
    std::sort(bound.begin(), bound.end());
    ASSERT_EQ(advertised, bound);
    heartbeat_self();
  }
  void TearDown() override {
    for (auto& s : servers_) {
      if (s) s->signal(SIGCONT);
      s.reset();
    }
    conn_.reset();
    IndexedStoreTest::TearDown();
  }

  void start_server() {
    auto dir = fresh_dir("peer-fleet");
    auto path = dir / "tavro.toml";
    std::ofstream(path) << fmt::format(
        "artifact_dir = \"{}\"\n"
        "[server]\nflight_listen = \"127.0.0.1:0\"\nhealth_listen = \"127.0.0.1:0\"\n"
        "peer_bind = \"127.0.0.1:0\"\n"
        "placement = \"rendezvous\"\n"
        "[worker]\nenabled = false\n[lease]\nduration_secs = {}\nheartbeat_secs = 1\n"
        "[catalog.postgres]\nurl = \"{}\"\npool_size = 4\n"
        "[storage]\nresult_root = \"{}\"\n",
        (dir / "art").string(), kLeaseSecs, place.url(), root_dir_.string());
    servers_.push_back(std::make_unique<ServerProcess>(
        kBinary, std::vector<std::string>{"--config", path.string()},
        std::vector<std::pair<std::string, std::string>>{{"TAVRO_SERVER__PEER_TOKEN", kToken}}));
    ASSERT_TRUE(servers_.back()->wait_listening()) << servers_.back()->output();
    ASSERT_NE(servers_.back()->output().find(
                  fmt::format("peer listener listening (tavro.v1.peer.PeerService)")),
              std::string::npos)
        << servers_.back()->output();
    // Bound on port 0: the port is read back, and the instance row
    // advertises the bound address.
    const std::string peer = servers_.back()->peer_address();
    ASSERT_FALSE(peer.empty()) << servers_.back()->output();
    ASSERT_FALSE(peer.ends_with(":0")) << peer;
    peers_.push_back(peer);
  }

  // The coordinator is an instance of the ring too: its row must stay live.
  void heartbeat_self() {
    CatalogArgs a;
    a.push(CatalogValue::text(kSelf));
    a.push(CatalogValue::text(catalog::now_stamp()));
    a.push(CatalogValue::text("127.0.0.1:1"));
    a.push(CatalogValue::text(identity_));
    run("INSERT INTO instances (instance_id, label, host, started_at, last_seen_at, peer_addr, "
        "result_root_identity) VALUES ($1, NULL, NULL, $2, $2, $3, $4) ON CONFLICT "
        "(instance_id) DO UPDATE SET last_seen_at = excluded.last_seen_at",
        a);
  }

  index::SearchPlacement coordinator(std::optional<std::string> token = kToken) {
    index::SearchPlacement p;
    p.placement = std::make_shared<index::RendezvousPlacement>(
        c(), kSelf, catalog::Duration::seconds(2 * kLeaseSecs));
    p.peers.transport = std::make_shared<wire::GrpcPeerSearchClient>(std::move(token));
    p.peers.store = store_;
    p.peers.failures = failures_;
    return p;
  }

  catalog::ResultTableRow table() const {
    auto r = catalog::ResultRepo(catalog::TenantCatalog(c(), binding_)).find_table("emb");
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : catalog::ResultTableRow{};
  }
  std::vector<std::int64_t> segment_ids() const {
    auto selection = store_->resolve_segments("emb", table().current_version);
    EXPECT_TRUE(selection);
    std::vector<std::int64_t> ids;
    for (const auto& s : selection->segments) ids.push_back(s.segment_id);
    return ids;
  }
  Result<std::vector<db::ScoredRow>> search(std::span<const float> query,
                                            const index::SearchPlacement* placed,
                                            index::AdmittedSet admitted = nullptr,
                                            bool exact = false) {
    heartbeat_self();
    index::TableSearch s;
    s.choice.exact = exact;
    s.admitted = std::move(admitted);
    s.store = store_.get();
    s.conn = &conn_->engine_connection();
    s.table = table();
    s.query.assign(query.begin(), query.end());
    s.k = 10;
    s.placement = placed;
    return index::search_embedding_table(s);
  }
  // Every query's placed answer against the local answer of the same
  // table.
  void expect_placed_equals_local(const index::SearchPlacement& placed) {
    for (std::size_t q = 0; q < 8; ++q) {
      auto local = search(data_.query(q), nullptr);
      ASSERT_OK(local);
      auto remote = search(data_.query(q), &placed);
      ASSERT_OK(remote);
      EXPECT_EQ(ids_of(*remote), ids_of(*local)) << "query " << q;
      ASSERT_EQ(remote->size(), local->size());
      for (std::size_t i = 0; i < local->size(); ++i)
        EXPECT_FLOAT_EQ((*remote)[i].score, (*local)[i].score) << "query " << q << " rank " << i;
    }
  }
  double peer_requests(std::size_t server) {
    auto m = http(servers_[server]->health_url("/metrics"));
    return scraped(m.body, "tavro_peer_requests_total{rpc=\"SegmentSearch\"}");
  }
  std::uint64_t counter(std::string_view label) const { return failures_->value(label).value(); }

  // One SegmentSearch sent as raw bytes, with the headers given.
  RawAnswer call(std::size_t server, const std::string& path, const std::string& bytes,
                 std::optional<std::string> token = kToken,
                 std::optional<TenantId> tenant = std::nullopt) {
    auto channel = grpc::CreateChannel(peers_[server], grpc::InsecureChannelCredentials());
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    if (token) ctx.AddMetadata(std::string(wire::kPeerTokenHeader), *token);
    if (tenant) ctx.AddMetadata(std::string(wire::kPeerTenantHeader), tenant->to_string());
    grpc::Slice slice(bytes);
    grpc::ByteBuffer in(&slice, 1), out;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, path, grpc::StubOptions(), &in, &out,
                   [&](grpc::Status s) { done.set_value(std::move(s)); });
    RawAnswer a{done.get_future().get(), ""};
    std::vector<grpc::Slice> slices;
    if (a.status.ok() && out.Dump(&slices).ok())
      for (auto& s : slices) a.reply.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return a;
  }
  pb::SegmentSearchRequest valid_request() {
    pb::SegmentSearchRequest r;
    r.set_table_name("emb");
    r.set_version(static_cast<std::uint64_t>(*table().current_version));
    r.add_segment_ids(static_cast<std::uint64_t>(segment_ids().front()));
    r.set_storage_precision(pb::STORAGE_PRECISION_F32);
    for (float v : data_.query(0)) r.add_query(v);
    r.set_width(5);
    r.set_phase(pb::SEGMENT_SEARCH_PHASE_RESCORED);
    return r;
  }

  std::unique_ptr<db::QueryConnection> conn_;
  index::testing::Clustered data_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
  std::vector<std::string> peers_;
  std::string identity_;
  std::shared_ptr<index::PeerSearchFailures> failures_ =
      std::make_shared<index::PeerSearchFailures>();
};
INSTANTIATE_TEST_SUITE_P(Postgres, PeerFleetTest,
                         ::testing::Values(catalog::testing::Backend::Postgres),
                         catalog::testing::backend_name);

TEST_P(PeerFleetTest, PlacedSearchAcrossProcessesEqualsLocalSearch) {
  const auto placed = coordinator();
  // Some segments stay here, the others go to the servers.
  auto owners = placed.placement->plan("emb", segment_ids());
  ASSERT_OK(owners);
  std::set<std::string> asked;
  for (const auto& o : *owners)
    if (!o.empty()) asked.insert(o.front());
  ASSERT_FALSE(asked.empty()) << "placement kept every segment here";

  expect_placed_equals_local(placed);
  double served = 0;
  for (std::size_t i = 0; i < kServers; ++i) served += peer_requests(i);
  EXPECT_GE(served, 8.0 * static_cast<double>(asked.size()));
  for (std::string_view label : index::PeerSearchFailures::kLabels)
    EXPECT_EQ(counter(label), 0u) << label;
  // The servers' own coordinator counters are on /metrics, all ten.
  auto m = http(servers_[0]->health_url("/metrics"));
  for (std::string_view label : index::PeerSearchFailures::kLabels)
    EXPECT_NE(
        m.body.find(fmt::format("tavro_peer_search_failures_total{{reason=\"{}\"}} 0", label)),
        std::string::npos)
        << label << "\n"
        << m.body;
  EXPECT_NE(m.body.find("tavro_placement_ring_empty_total 0"), std::string::npos) << m.body;
  // Every peer call is a gRPC request too, and none is ever refused by a
  // budget of the main listener.
  EXPECT_GE(scraped(m.body, "tavro_grpc_requests_total"), peer_requests(0));
  EXPECT_EQ(m.body.find("tavro_grpc_refused_total{"), std::string::npos) << m.body;
}

TEST_P(PeerFleetTest, AFilteredSearchAsksOnlyTheOwnersOfAdmittedRows) {
  const auto placed = coordinator();
  auto selection = store_->resolve_segments("emb", table().current_version);
  ASSERT_OK(selection);
  std::vector<std::int64_t> ids;
  for (const auto& seg : selection->segments) ids.push_back(seg.segment_id);
  auto owners = placed.placement->plan("emb", ids);
  ASSERT_OK(owners);
  // Which owner list each row's segment has (empty: searched here).
  std::map<std::string, index::OwnerList> owner_of;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto loaded = store_->index_files().fetch_segment(
        selection->segments[i].url, [&](const std::filesystem::path& base) {
          return index::load_ann_sidecar(base, store_->ann(), config::StoragePrecision::F32);
        });
    ASSERT_OK(loaded);
    for (const auto& row : loaded->row_ids) owner_of[row] = (*owners)[i];
  }
  struct Case {
    const char* what;
    std::size_t from, step;
  } const cases[] = {{"rows of every segment", 0, 61}, {"rows of one inserted segment", 300, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> rows;
    std::set<index::OwnerList> groups;
    for (std::size_t i = c.from; i < 600 && rows.size() < 10; i += c.step) {
      rows.push_back(index::testing::row_name(i));
      if (!owner_of.at(rows.back()).empty()) groups.insert(owner_of.at(rows.back()));
    }
    const index::AdmittedSet admitted = store::collect_into_shared_set(rows);
    double before = 0;
    for (std::size_t i = 0; i < kServers; ++i) before += peer_requests(i);
    for (std::size_t q = 0; q < 4; ++q) {
      auto exact = search(data_.query(q), nullptr, admitted, true);
      auto remote = search(data_.query(q), &placed, admitted);
      ASSERT_OK(exact);
      ASSERT_OK(remote);
      EXPECT_EQ(ids_of(*remote), ids_of(*exact)) << "query " << q;
    }
    double after = 0;
    for (std::size_t i = 0; i < kServers; ++i) after += peer_requests(i);
    EXPECT_EQ(after - before, 4.0 * static_cast<double>(groups.size()))
        << "only the groups holding an admitted row are asked";
  }
  for (std::string_view label : index::PeerSearchFailures::kLabels)
    EXPECT_EQ(counter(label), 0u) << label;
}

TEST_P(PeerFleetTest, AStoppedOwnerWalksTheLadderAndTheAnswerStaysTheSame) {
  const auto placed = coordinator();
  auto owners = placed.placement->plan("emb", segment_ids());
  ASSERT_OK(owners);
  std::size_t stopped = kServers;
  for (const auto& o : *owners)
    if (!o.empty()) {
      for (std::size_t i = 0; i < kServers; ++i)
        if (peers_[i] == o.front()) stopped = i;
      break;
    }
  ASSERT_LT(stopped, kServers);
  servers_[stopped]->signal(SIGSTOP);
  auto local = search(data_.query(0), nullptr);
  ASSERT_OK(local);
  auto remote = search(data_.query(0), &placed);
  servers_[stopped]->signal(SIGCONT);
  ASSERT_OK(remote);
  EXPECT_EQ(ids_of(*remote), ids_of(*local));
  // The stopped primary ran out its deadline; its groups were answered by
  // their second owner, or loaded here when that was the stopped one too.
  EXPECT_GE(counter("deadline"), 1u);
  EXPECT_GE(counter("retry_ok") + counter("local_load"), 1u);
  EXPECT_EQ(counter("unavailable"), 0u);
  EXPECT_EQ(counter("caller_fault"), 0u);
}

TEST_P(PeerFleetTest, AKilledOwnerLeavesTheRingAndOnlyItsSegmentsMove) {
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 1; i <= 48; ++i) ids.push_back(i);
  const auto placed = coordinator();
  heartbeat_self();
  auto before = placed.placement->plan("emb", ids);
  ASSERT_OK(before);
  const std::string killed = peers_[1];
  servers_[1]->signal(SIGKILL);
  ASSERT_TRUE(servers_[1]->wait_exit(std::chrono::seconds(10)));
  // Its heartbeat ages out of the liveness window.
  std::this_thread::sleep_for(std::chrono::seconds(2 * kLeaseSecs + 2));
  heartbeat_self();
  auto after = placed.placement->plan("emb", ids);
  ASSERT_OK(after);
  std::size_t moved = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (const auto& o : (*after)[i]) EXPECT_NE(o, killed) << "segment " << ids[i];
    const bool was_killed = !(*before)[i].empty() && (*before)[i].front() == killed;
    if (!was_killed) {
      // A segment whose primary survives keeps it.
      EXPECT_EQ((*after)[i].empty() ? "" : (*after)[i].front(),
                (*before)[i].empty() ? "" : (*before)[i].front())
          << "segment " << ids[i];
    } else {
      ++moved;
    }
  }
  EXPECT_GT(moved, 0u);
  // The table's search no longer asks the killed owner at all.
  expect_placed_equals_local(placed);
  EXPECT_EQ(counter("unreachable"), 0u);
  EXPECT_EQ(counter("deadline"), 0u);
}

TEST_P(PeerFleetTest, ThePeerTokenIsRequired) {
  const std::string bytes = valid_request().SerializeAsString();
  struct Case {
    const char* name;
    std::optional<std::string> token;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"missing", std::nullopt, grpc::StatusCode::UNAUTHENTICATED},
      {"wrong", std::string("fleet-secret-2"), grpc::StatusCode::UNAUTHENTICATED},
      {"a prefix", std::string("fleet-secret"), grpc::StatusCode::UNAUTHENTICATED},
      {"empty", std::string(""), grpc::StatusCode::UNAUTHENTICATED},
      {"right", std::string(kToken), grpc::StatusCode::OK},
  };
  for (const auto& c : cases) {
    auto a = call(0, std::string(wire::kSegmentSearchPath), bytes, c.token);
    EXPECT_EQ(a.status.error_code(), c.code) << c.name << ": " << a.status.error_message();
  }
  // A coordinator without the token finds every owner refusing, and its
  // search still answers from the segments loaded here.
  const auto untrusted = coordinator(std::nullopt);
  auto local = search(data_.query(1), nullptr);
  ASSERT_OK(local);
  auto remote = search(data_.query(1), &untrusted);
  ASSERT_OK(remote);
  EXPECT_EQ(ids_of(*remote), ids_of(*local));
  EXPECT_GE(counter("transport"), 1u);
  EXPECT_GE(counter("local_load"), 1u);
}

TEST_P(PeerFleetTest, TheOwnerRefusesWhatItMustWithTheCodeThatSaysWhose) {
  const auto version = *table().current_version;
  const auto ids = segment_ids();
  // A segment the newest version has and an earlier one does not. A merge
  // of small fragments publishes a version with its parent's segments, so
  // the nearest such version may lie further back.
  std::int64_t newer_segment = -1;
  std::int64_t older_version = version - 1;
  for (; older_version >= 0 && newer_segment < 0; --older_version) {
    auto earlier = store_->resolve_segments("emb", older_version);
    ASSERT_OK(earlier);
    for (std::int64_t id : ids)
      if (std::none_of(earlier->segments.begin(), earlier->segments.end(),
                       [&](const auto& s) { return s.segment_id == id; }))
        newer_segment = id;
  }
  ++older_version;
  struct Case {
    const char* name;
    std::function<void(pb::SegmentSearchRequest&)> edit;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, grpc::StatusCode::OK},
      {"precision unspecified", [](auto& r) { r.set_storage_precision(pb::StoragePrecision(0)); },
       grpc::StatusCode::INVALID_ARGUMENT},
      {"precision from a newer build",
       [](auto& r) { r.set_storage_precision(pb::StoragePrecision(9)); },
       grpc::StatusCode::FAILED_PRECONDITION},
      {"precision other than stored",
       [](auto& r) { r.set_storage_precision(pb::STORAGE_PRECISION_INT8); },
       grpc::StatusCode::INVALID_ARGUMENT},
      {"phase unspecified", [](auto& r) { r.set_phase(pb::SegmentSearchPhase(0)); },
       grpc::StatusCode::INVALID_ARGUMENT},
      {"phase from a newer build", [](auto& r) { r.set_phase(pb::SegmentSearchPhase(5)); },
       grpc::StatusCode::FAILED_PRECONDITION},
      {"non-finite query", [](auto& r) { r.set_query(2, std::numeric_limits<float>::quiet_NaN()); },
       grpc::StatusCode::INVALID_ARGUMENT},
      {"query of another width", [](auto& r) { r.add_query(0.5f); },
       grpc::StatusCode::INVALID_ARGUMENT},
      {"query wider than any table", [](auto& r) { r.mutable_query()->Resize(70000, 0.1f); },
       grpc::StatusCode::INVALID_ARGUMENT},
      {"no segment", [](auto& r) { r.clear_segment_ids(); }, grpc::StatusCode::INVALID_ARGUMENT},
      {"a segment twice",
       [&](auto& r) { r.add_segment_ids(static_cast<std::uint64_t>(ids.front())); },
       grpc::StatusCode::INVALID_ARGUMENT},
      {"a segment of no version", [](auto& r) { r.set_segment_ids(0, 999999); },
       grpc::StatusCode::FAILED_PRECONDITION},
      {"a segment id beyond the catalog's", [](auto& r) { r.set_segment_ids(0, ~0ull); },
       grpc::StatusCode::FAILED_PRECONDITION},
      {"a segment of another version",
       [&](auto& r) {
         r.set_version(static_cast<std::uint64_t>(older_version));
         r.set_segment_ids(0, static_cast<std::uint64_t>(newer_segment));
       },
       grpc::StatusCode::FAILED_PRECONDITION},
      {"a version the table never had",
       [&](auto& r) { r.set_version(static_cast<std::uint64_t>(version + 50)); },
       grpc::StatusCode::FAILED_PRECONDITION},
      {"a table of another name", [](auto& r) { r.set_table_name("emb_other"); },
       grpc::StatusCode::FAILED_PRECONDITION},
  };
  ASSERT_GE(newer_segment, 0);
  for (const auto& c : cases) {
    auto r = valid_request();
    c.edit(r);
    auto a = call(0, std::string(wire::kSegmentSearchPath), r.SerializeAsString());
    EXPECT_EQ(a.status.error_code(), c.code) << c.name << ": " << a.status.error_message();
  }
  // A width of 2^63 is clamped to the segment's rows, never allocated.
  auto wide = valid_request();
  wide.set_width(1ull << 63);
  auto a = call(0, std::string(wire::kSegmentSearchPath), wide.SerializeAsString());
  ASSERT_TRUE(a.status.ok()) << a.status.error_message();
  pb::SegmentSearchResponse reply;
  ASSERT_TRUE(reply.ParseFromString(a.reply));
  ASSERT_EQ(reply.units_size(), 1);
  EXPECT_GT(reply.units(0).hits_size(), 0);
  EXPECT_LE(reply.units(0).hits_size(), 300);
  // ExactRescore: rows of a segment scored exactly, and the same checks.
  pb::SegmentSearchResponse found;
  ASSERT_TRUE(found.ParseFromString(
      call(0, std::string(wire::kSegmentSearchPath), valid_request().SerializeAsString()).reply));
  ASSERT_EQ(found.units_size(), 1);
  auto rescore = [&](std::function<void(pb::ExactRescoreRequest&)> edit) {
    pb::ExactRescoreRequest r;
    r.set_table_name("emb");
    r.set_version(static_cast<std::uint64_t>(version));
    r.set_storage_precision(pb::STORAGE_PRECISION_F32);
    for (float v : data_.query(0)) r.add_query(v);
    auto* entry = r.add_row_ids_by_segment();
    entry->set_segment_id(found.units(0).segment_id());
    for (const auto& hit : found.units(0).hits()) entry->add_row_ids(hit.row_id());
    edit(r);
    return call(0, std::string(wire::kExactRescorePath), r.SerializeAsString());
  };
  auto scored = rescore([](auto&) {});
  ASSERT_TRUE(scored.status.ok()) << scored.status.error_message();
  pb::ExactRescoreResponse hits;
  ASSERT_TRUE(hits.ParseFromString(scored.reply));
  ASSERT_EQ(hits.hits_size(), found.units(0).hits_size());
  for (int i = 0; i < hits.hits_size(); ++i) {
    EXPECT_EQ(hits.hits(i).row_id(), found.units(0).hits(i).row_id());
    EXPECT_FLOAT_EQ(hits.hits(i).distance(), found.units(0).hits(i).distance());
  }
  struct RescoreCase {
    const char* name;
    std::function<void(pb::ExactRescoreRequest&)> edit;
    grpc::StatusCode code;
  };
  const RescoreCase rescore_cases[] = {
      {"precision unspecified", [](auto& r) { r.set_storage_precision(pb::StoragePrecision(0)); },
       grpc::StatusCode::INVALID_ARGUMENT},
      {"no segment", [](auto& r) { r.clear_row_ids_by_segment(); },
       grpc::StatusCode::INVALID_ARGUMENT},
      {"a segment twice", [](auto& r) { *r.add_row_ids_by_segment() = r.row_ids_by_segment(0); },
       grpc::StatusCode::INVALID_ARGUMENT},
      {"a segment of no version",
       [](auto& r) { r.mutable_row_ids_by_segment(0)->set_segment_id(999999); },
       grpc::StatusCode::FAILED_PRECONDITION},
      {"non-finite query", [](auto& r) { r.set_query(0, std::numeric_limits<float>::infinity()); },
       grpc::StatusCode::INVALID_ARGUMENT},
  };
  for (const auto& c : rescore_cases) {
    auto a = rescore(c.edit);
    EXPECT_EQ(a.status.error_code(), c.code)
        << "ExactRescore " << c.name << ": " << a.status.error_message();
  }
  // Bytes that are no request end the call before any handler runs.
  const std::pair<const char*, std::string> undecodable[] = {
      {"a length beyond the message", std::string("\x0a\x05"
                                                  "ab",
                                                  4)},
      {"a packed query of 7 bytes", std::string("\x22\x07\0\0\x80\x3f\0\0\x80", 9)},
      {"a table name that is not UTF-8", std::string("\x0a\x02\xc3\x28", 4)},
  };
  for (const auto& [name, bytes] : undecodable) {
    auto a = call(0, std::string(wire::kSegmentSearchPath), bytes);
    EXPECT_EQ(a.status.error_code(), grpc::StatusCode::INTERNAL) << name;
    EXPECT_TRUE(a.status.error_message().starts_with("failed to decode Protobuf message: "))
        << name << ": " << a.status.error_message();
  }
  // A path that names no method.
  EXPECT_EQ(call(0, "/tavro.v1.peer.PeerService/Nope", "").status.error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

// A tenant's table is searched only for that tenant: the tenant travels
// with the call and the owner looks the table up as that tenant sees it.
TEST_P(PeerFleetTest, ATenantsTableAnswersOnlyThatTenant) {
  const TenantId owner = catalog::testing::tenant_b();
  {
    db::TenantScope scope(owner);
    std::vector<store::EmbeddingPair> rows;
    for (std::size_t i = 0; i < 50; ++i)
      rows.emplace_back(index::testing::row_name(i),
                        std::vector<float>(data_.row(i).begin(), data_.row(i).end()));
    store::NewResultTable q;
    q.table_name = "emb_b";
    q.source_id = "src";
    q.key_column = "id";
    q.dimensions = kDims;
    ASSERT_OK(store_->write_table(q, kDims, rows, store::testing::finish_inputs()));
  }
  pb::SegmentSearchRequest r;
  {
    db::TenantScope scope(owner);
    auto selection = store_->resolve_segments("emb_b", std::nullopt);
    ASSERT_OK(selection);
    ASSERT_FALSE(selection->segments.empty());
    r = valid_request();
    r.set_table_name("emb_b");
    r.clear_version();
    if (selection->version) r.set_version(static_cast<std::uint64_t>(*selection->version));
    r.set_segment_ids(0, static_cast<std::uint64_t>(selection->segments.front().segment_id));
  }
  struct Case {
    const char* name;
    std::optional<TenantId> tenant;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"its tenant", owner, grpc::StatusCode::OK},
      {"another tenant", catalog::testing::tenant_a(), grpc::StatusCode::FAILED_PRECONDITION},
      {"no tenant", std::nullopt, grpc::StatusCode::FAILED_PRECONDITION},
  };
  for (const auto& c : cases) {
    auto a =
        call(0, std::string(wire::kSegmentSearchPath), r.SerializeAsString(), kToken, c.tenant);
    EXPECT_EQ(a.status.error_code(), c.code) << c.name << ": " << a.status.error_message();
  }
}

}  // namespace
}  // namespace tavro::server::testing
