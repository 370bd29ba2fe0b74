// The checks a placed search makes on its own: every owner's answer against
// the request it answers, the owner groups, the width on record, the
// reasons' texts, and the transport before any is installed.

#include "db/index/placed/placed_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>

#include "tests/support/assert_ok.h"

namespace tavro::index {
namespace {

RemoteSegment remote(std::int64_t id, OwnerList owners, std::int64_t version = 1) {
  return RemoteSegment{std::move(owners), "file:///x", id, version, 10};
}

TEST(PlacedIndexTest, SegmentAnswersReconcileWithTheirRequests) {
  const std::vector<RemoteSegment> group = {remote(7, {"a"}, 1), remote(8, {"a"}, 3)};
  const std::vector<const RemoteSegment*> refs = {&group[0], &group[1]};
  auto mask = std::make_shared<store::DeletionMaskSet>();
  mask->record("dead", 2);  // dead in segment 7 (version 1), alive in 8 (version 3)
  SegmentSearchRequest request;
  request.segment_ids = {7, 8};
  request.width = 2;
  const float nan = std::nanf("");
  struct Case {
    const char* what;
    std::function<void(SegmentSearchRequest&)> ask;
    SegmentSearchResponse answer;
    bool reconciles;
  } const cases[] = {
      {"every segment, nothing found", {}, {{{7, {}}, {8, {}}}}, true},
      {"rows of both", {}, {{{7, {{"x", 0.1f}}}, {8, {{"dead", 0.2f}, {"y", 0.3f}}}}}, true},
      {"segment 7 twice", {}, {{{7, {}}, {7, {}}, {8, {}}}}, false},
      {"segment 8 omitted", {}, {{{7, {}}}}, false},
      {"a segment not asked for", {}, {{{7, {}}, {8, {}}, {9, {}}}}, false},
      {"more rows than the width",
       {},
       {{{7, {{"x", 0.1f}, {"y", 0.2f}, {"z", 0.3f}}}, {8, {}}}},
       false},
      {"a row the mask hides there", {}, {{{7, {{"dead", 0.1f}}}, {8, {}}}}, false},
      {"a row in two units", {}, {{{7, {{"x", 0.1f}}}, {8, {{"x", 0.2f}}}}}, false},
      {"a NaN distance", {}, {{{7, {{"x", nan}}}, {8, {}}}}, false},
      {"a row outside the admitted set",
       [](SegmentSearchRequest& r) { r.admitted = std::vector<std::string>{"x"}; },
       {{{7, {{"x", 0.1f}}}, {8, {{"y", 0.1f}}}}},
       false},
      {"rows inside the admitted set",
       [](SegmentSearchRequest& r) {
         r.admitted = std::vector<std::string>{"x", "y"};
       },
       {{{7, {{"x", 0.1f}}}, {8, {{"y", 0.1f}}}}},
       true},
      {"any row with an empty admitted set",
       [](SegmentSearchRequest& r) { r.admitted = std::vector<std::string>{}; },
       {{{7, {{"x", 0.1f}}}, {8, {}}}},
       false},
  };
  for (const Case& c : cases) {
    SegmentSearchRequest r = request;
    if (c.ask) c.ask(r);
    auto out = reconcile_segment_search("a", r, refs, mask, c.answer);
    EXPECT_EQ(out.has_value(), c.reconciles) << c.what;
    if (!out) {
      EXPECT_EQ(out.error().reason, PeerFailureReason::Malformed) << c.what;
      EXPECT_EQ(out.error().detail, "the answer did not reconcile with the SegmentSearch request");
      EXPECT_EQ(out.error().segment, 7u);
      EXPECT_EQ(out.error().owner, "a");
    }
  }
}

TEST(PlacedIndexTest, RescoreAnswersCoverExactlyTheRequestedRows) {
  ExactRescoreRequest request;
  request.row_ids_by_segment = {{4, {"a", "b"}}, {5, {"c"}}};
  struct Case {
    const char* what;
    std::vector<SegmentHit> hits;
    bool reconciles;
  } const cases[] = {
      {"all three", {{"a", 0.1f}, {"c", 0.2f}, {"b", 0.3f}}, true},
      {"one omitted", {{"a", 0.1f}, {"c", 0.2f}}, false},
      {"one not asked for", {{"a", 0.1f}, {"b", 0.1f}, {"c", 0.2f}, {"d", 0.3f}}, false},
      {"one twice", {{"a", 0.1f}, {"a", 0.1f}, {"b", 0.1f}, {"c", 0.2f}}, false},
      {"an infinite distance", {{"a", INFINITY}, {"b", 0.1f}, {"c", 0.2f}}, false},
  };
  for (const Case& c : cases) {
    auto out = reconcile_exact_rescore("o", request, ExactRescoreResponse{c.hits});
    EXPECT_EQ(out.has_value(), c.reconciles) << c.what;
    if (!out) {
      EXPECT_EQ(out.error().detail, "the answer did not reconcile with the ExactRescore request");
      EXPECT_EQ(out.error().segment, 4u);
    }
  }
}

TEST(PlacedIndexTest, GroupsWidthsReasonsAndTheMissingTransport) {
  const std::vector<RemoteSegment> segments = {remote(1, {"A", "B"}), remote(2, {"B", "A"}),
                                               remote(3, {"A", "B"})};
  auto groups = owner_groups(segments);
  ASSERT_EQ(groups.size(), 2u) << "owner lists are compared in order";
  EXPECT_EQ(groups[0].segments.size(), 2u);
  EXPECT_EQ(groups[0].segments[1]->segment_id, 3);

  auto all_remote = [&](std::optional<std::uint64_t> width) {
    std::vector<PlacedSegmentEntry> entries;
    for (const auto& s : segments) entries.push_back(PlacedSegmentEntry::of(s));
    return PlacedIndex::create(3, std::move(entries), nullptr, "t", config::StoragePrecision::Int8,
                               width, PeerSearchContext{});
  };
  auto recorded = all_remote(768);
  ASSERT_OK(recorded);
  EXPECT_EQ((*recorded)->recorded_vector_width().value(), 768u);
  auto unknown = all_remote(std::nullopt);
  ASSERT_OK(unknown);
  ASSERT_FALSE((*unknown)->recorded_vector_width());
  EXPECT_NE((*unknown)->recorded_vector_width().error().display().find("t.dimensions"),
            std::string::npos);
  EXPECT_EQ(PlacedIndex::create(std::nullopt, {}, nullptr, "t", config::StoragePrecision::F32,
                                std::nullopt, PeerSearchContext{})
                .error()
                .display(),
            "PlacedIndex requires at least one segment");

  // Without a width on record a remote segment cannot be loaded here.
  std::uint64_t loaded = 0;
  auto skipped =
      load_placed_segment_locally(**unknown, segments[0], loaded, PeerFailureReason::Deadline);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().display(),
            "unavailable: segment t/1: deadline; local load skipped: the table records no "
            "dimensions");
  EXPECT_EQ((*unknown)->context().failures->value("unavailable"), 1u);

  const std::vector<std::string> texts = {"deadline",  "unreachable", "refused",     "torn",
                                          "transport", "malformed",   "caller_fault"};
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(as_str(static_cast<PeerFailureReason>(i)), texts[i]);
  EXPECT_FALSE(PeerSearchFailures().value("nope"));

  // Before a transport is installed every owner is unreachable, at once.
  SegmentSearchRequest r;
  r.segment_ids = {42};
  auto answer = NoPeerTransport().segment_search("peer:1", r, kPeerCallDeadline).get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().reason, PeerFailureReason::Unreachable);
  EXPECT_EQ(answer.error().segment, 42u);
  EXPECT_EQ(NoPeerTransport().exact_rescore("peer:1", {}, kPeerCallDeadline).get().error().segment,
            kNoSegment);
}

TEST(PlacedIndexTest, ARowSetHoldsExactlyItsFingerprints) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::mt19937_64 rng(11);
  // Sizes around the lookup runs' thresholds, with the extreme values and
  // repeats among the members.
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 63u, 1000u, 100000u}) {
    SCOPED_TRACE(n);
    std::vector<std::uint64_t> members;
    for (std::size_t i = 0; i < n; ++i) members.push_back(rng());
    if (n >= 8) {
      members[0] = 0;
      members[1] = kMax;
      members[2] = members[3];
    }
    const std::set<std::uint64_t> held(members.begin(), members.end());
    const SegmentRowSet rows(members);
    EXPECT_EQ(rows.size(), held.size());
    for (std::uint64_t m : held) EXPECT_TRUE(rows.may_hold(m)) << m;
    for (int i = 0; i < 2000; ++i) {
      const std::uint64_t other = rng();
      EXPECT_EQ(rows.may_hold(other), held.contains(other)) << other;
    }
    for (std::uint64_t edge : {std::uint64_t{0}, std::uint64_t{1}, kMax - 1, kMax})
      EXPECT_EQ(rows.may_hold(edge), held.contains(edge)) << edge;
  }
}

}  // namespace
}  // namespace tavro::index
