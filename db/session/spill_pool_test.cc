#include "db/session/spill_pool.h"

#include <gtest/gtest.h>

namespace tavro::db {
namespace {

TEST(ActiveSpillState, CountsSpillingConsumersThatHoldMemory) {
  ActiveSpillState s;
  s.record_grow(1, true, 0);
  EXPECT_EQ(s.active_spilling_consumers, 0u);
  s.record_grow(1, true, 100);
  s.record_grow(1, true, 50);
  EXPECT_EQ(s.active_spilling_consumers, 1u);
  EXPECT_EQ(s.amounts[1], 150u);
  s.record_shrink(1, true, 200);
  EXPECT_EQ(s.amounts[1], 0u);
  EXPECT_EQ(s.spillable, 0u);
  EXPECT_EQ(s.active_spilling_consumers, 0u);

  s.record_shrink(7, false, 30);
  EXPECT_EQ(s.amounts.at(7), 0u);
  EXPECT_EQ(s.unspillable, 0u);
}

TEST(ActiveSpillPool, ReservedAddsBothKinds) {
  ActiveSpillPool pool(1000);
  auto spill = MemoryConsumer::make("sort", true);
  auto keep = MemoryConsumer::make("hash", false);
  pool.grow(spill, 10);
  pool.grow(keep, 10);
  auto s = pool.snapshot();
  EXPECT_EQ(s.unspillable, 10u);
  EXPECT_EQ(s.spillable, 10u);
  EXPECT_EQ(s.active_spilling_consumers, 1u);
  EXPECT_EQ(pool.reserved(), 20u);
  pool.unregister_consumer(spill);
  EXPECT_EQ(pool.reserved(), 10u);
  EXPECT_EQ(pool.snapshot().active_spilling_consumers, 0u);
  EXPECT_EQ(pool.snapshot().amounts.count(spill.id), 0u);
}

TEST(ActiveSpillPool, SpillingConsumersShareWhatUnspillingOnesLeave) {
  const std::uint64_t mb = 1024 * 1024;
  ActiveSpillPool pool(64 * mb);
  auto keep = MemoryConsumer::make("hash", false);
  auto a = MemoryConsumer::make("sort_a", true);
  auto b = MemoryConsumer::make("sort_b", true);
  ASSERT_TRUE(pool.try_grow(keep, 16 * mb));
  ASSERT_TRUE(pool.try_grow(a, 24 * mb));
  // b would be the second spilling consumer: its share is (64-16)/2 = 24 MB.
  ASSERT_TRUE(pool.try_grow(b, 24 * mb));
  auto refused = pool.try_grow(a, 1);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<TavroError::ResourcesExhausted>());
  EXPECT_EQ(refused.error().as<TavroError::ResourcesExhausted>()->limit_bytes, 64 * mb);
  EXPECT_EQ(
      refused.error().as<TavroError::ResourcesExhausted>()->detail,
      "Failed to allocate additional 1.0 B for sort_a with 24.0 MB already allocated for this "
      "consumer - 0.0 B remain available for it in the memory pool: "
      "active_spill(pool_size: 64.0 MB)");
  // The text is the one the engine-error bridge reads the limit back from.
  EXPECT_EQ(parse_pool_limit(refused.error().as<TavroError::ResourcesExhausted>()->detail),
            64 * mb);

  auto big = pool.try_grow(keep, 64 * mb);
  ASSERT_FALSE(big);
  pool.shrink(b, 24 * mb);
  EXPECT_TRUE(pool.try_grow(keep, 24 * mb));
  EXPECT_EQ(pool.display(), "active_spill(pool_size: 64.0 MB)");
  EXPECT_EQ(pool.name(), "active_spill");
  EXPECT_EQ(pool.limit(), 64 * mb);
}

TEST(HumanReadableSize, SwitchesUnitAtTwiceTheUnit) {
  EXPECT_EQ(human_readable_size(0), "0.0 B");
  EXPECT_EQ(human_readable_size(2047), "2047.0 B");
  EXPECT_EQ(human_readable_size(2048), "2.0 KB");
  EXPECT_EQ(human_readable_size(3 * 1024 * 1024 / 2), "1536.0 KB");
  EXPECT_EQ(human_readable_size(std::uint64_t{5} << 40), "5.0 TB");
}

}  // namespace
}  // namespace tavro::db
