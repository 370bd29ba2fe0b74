// The registry of lexical indexes: one build per table state however many
// searches miss at once, an index served only for the state it was built
// from, and resident memory kept to the byte budget.

#include "db/index/lexical/lexical_index_registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tavro::index {
namespace {

using store::InputAnchor;

LexicalIndexPtr build_index(int salt, int documents = 300) {
  std::vector<LexicalDocument> docs;
  for (int i = 0; i < documents; ++i)
    docs.push_back(
        {fmt::format("r{}", i), fmt::format("t{} word{} word{} shared text", salt, i, i % 17)});
  auto index = InMemoryLexicalIndex::build(std::move(docs), LexicalAnalyzer::Raw);
  EXPECT_TRUE(index) << index.error().display();
  return index ? *index : nullptr;
}

TEST(LexicalIndexRegistry, ConcurrentMissesBuildOnce) {
  LexicalIndexRegistry registry(1ull << 30);
  const auto anchor = InputAnchor::result_digest("docs", "d1");
  constexpr int kSearches = 8;
  std::atomic<int> builds{0};
  std::barrier start(kSearches);
  std::vector<LexicalIndexPtr> got(kSearches);
  std::vector<std::thread> threads;
  for (int t = 0; t < kSearches; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      auto index = registry.get_or_build(anchor, [&]() -> Result<LexicalIndexPtr> {
        ++builds;
        // Long enough that every other search misses while this one builds.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return build_index(1);
      });
      if (index) got[t] = *index;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (const auto& index : got) {
    ASSERT_TRUE(index);
    EXPECT_EQ(index.get(), got.front().get());
  }
  EXPECT_EQ(registry.get(anchor).get(), got.front().get());
}

TEST(LexicalIndexRegistry, AFailedBuildIsSharedAndNotRecorded) {
  LexicalIndexRegistry registry(1ull << 30);
  const auto anchor = InputAnchor::result_digest("docs", "d1");
  std::atomic<int> builds{0};
  std::barrier start(4);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto index = registry.get_or_build(anchor, [&]() -> Result<LexicalIndexPtr> {
        ++builds;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return fail(TavroError::Lexical{"commit: disk full"});
      });
      if (!index && index.error().display() == "Lexical retrieval error: commit: disk full")
        ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(failures.load(), 4);
  EXPECT_EQ(registry.size(), 0u);
  // The next search builds again.
  auto index =
      registry.get_or_build(anchor, [] { return Result<LexicalIndexPtr>(build_index(1)); });
  ASSERT_TRUE(index);
  EXPECT_EQ(registry.size(), 1u);
}

TEST(LexicalIndexRegistry, AnIndexServesOnlyTheStateItWasBuiltFrom) {
  LexicalIndexRegistry registry(1ull << 30);
  const auto v1 = InputAnchor::result_digest("docs", "d1");
  const auto v2 = InputAnchor::result_digest("docs", "d2");
  auto first = build_index(1);
  registry.insert(v1, first);
  EXPECT_EQ(registry.get(v1), first);
  struct Case {
    InputAnchor anchor;
  } misses[] = {{v2},
                {InputAnchor::result_digest("other", "d1")},
                {InputAnchor{"docs", "d1", store::AnchorKind::SourceVersion}}};
  for (const auto& c : misses) EXPECT_EQ(registry.get(c.anchor), nullptr) << c.anchor.anchor;

  // The changed table is built again; its index replaces the stale entry,
  // which stays alive for a search that still holds it.
  std::weak_ptr<const InMemoryLexicalIndex> stale = first;
  auto second = registry.get_or_build(v2, [] { return Result<LexicalIndexPtr>(build_index(2)); });
  ASSERT_TRUE(second);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.get(v1), nullptr);
  EXPECT_EQ(registry.resident_bytes(), (*second)->bytes());
  EXPECT_FALSE(stale.expired());
  first.reset();
  EXPECT_TRUE(stale.expired());
}

TEST(LexicalIndexRegistry, ResidentMemoryStaysWithinTheBudget) {
  const std::uint64_t one = build_index(0, 20000)->bytes();
  ASSERT_GT(one, 0u);
  // Room for two indexes of this size, not three.
  LexicalIndexRegistry registry(one * 5 / 2);
  const std::int64_t before = sqlite3_memory_used();
  std::vector<std::weak_ptr<const InMemoryLexicalIndex>> built;
  std::int64_t peak = 0;
  for (int table = 0; table < 10; ++table) {
    const auto anchor = InputAnchor::result_digest(fmt::format("t{}", table), "d");
    auto index = registry.get_or_build(
        anchor, [&] { return Result<LexicalIndexPtr>(build_index(table, 20000)); });
    ASSERT_TRUE(index);
    built.push_back(*index);
    // The least recently used goes first: t0 is searched again each time.
    if (table > 0) {
      ASSERT_TRUE(registry.get(InputAnchor::result_digest("t0", "d"))) << table;
    }
    index->reset();
    EXPECT_LE(registry.resident_bytes(), registry.budget()) << table;
    EXPECT_LE(registry.size(), 2u) << table;
    peak = std::max<std::int64_t>(peak, sqlite3_memory_used() - before);
  }
  int alive = 0;
  for (const auto& w : built) alive += w.expired() ? 0 : 1;
  EXPECT_EQ(alive, 2);
  EXPECT_FALSE(built[0].expired());
  EXPECT_FALSE(built[9].expired());
  // What SQLite holds for all indexes: two resident ones and a third while
  // it is built, each at most twice its size (the in-memory database grows
  // by doubling) with its connections' small page caches; ten indexes
  // would hold ten times their size at least.
  EXPECT_LT(peak, static_cast<std::int64_t>(one * 8)) << "one index: " << one;
}

}  // namespace
}  // namespace tavro::index
