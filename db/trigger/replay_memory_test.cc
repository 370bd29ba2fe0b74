// A replay streams page by page: reading back ten million stored events
// keeps the reader's resident memory flat.

#include <gtest/gtest.h>

#include <fstream>

#include "db/trigger/testing/topics_fixture.h"

namespace tavro::trigger {
namespace {

using namespace ::tavro::trigger::testing;

std::int64_t resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

TEST(ReplayMemory, TenMillionEventsReplayInBoundedMemory) {
  constexpr std::int64_t kEvents = 10'000'000;
  TopicsFixture f(Backend::Sqlite);
  auto t = f.create("huge");
  // Stored directly: the publisher's path is not what is measured here.
  f.sql(fmt::format(
      "INSERT INTO \"{}\" (\"_offset\", \"_row_idx\", \"_produced_at\", name, price, x, tenant_id) "
      "WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < {}) "
      "SELECT i, 0, 0, 'n', i, i, NULL FROM s",
      backing_table_name(t.topic_id), kEvents - 1));
  auto stream = replay_topic(f.source_, t, std::nullopt, 0, nullptr);
  ASSERT_OK(stream);
  const std::int64_t start = resident_kib();
  std::int64_t peak = start;
  std::int64_t expected = 0;
  while (auto item = (*stream)->next({}, std::nullopt)) {
    ASSERT_OK(*item);
    ASSERT_EQ((*item)->event.offset, expected);
    ++expected;
    if (expected % 500'000 == 0) peak = std::max(peak, resident_kib());
  }
  EXPECT_EQ(expected, kEvents);
  const std::int64_t growth_kib = peak - start;
  std::cout << "replay of " << kEvents << " events: resident memory grew by " << growth_kib
            << " KiB (start " << start << " KiB, peak " << peak << " KiB)\n";
  // One page is 500 events; the whole replay held at once would be GBs.
  EXPECT_LT(growth_kib, 64 * 1024);
}

}  // namespace
}  // namespace tavro::trigger
