// The model memo: one load per key however many ask, failed and abandoned
// loads never kept or left blocking, recency eviction of idle entries past
// the capacity, staleness, and device-memory admission that evicts, waits
// and refuses as a load needs.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ai/model/loaded_models.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::model {
namespace {

using concurrency::DeviceMemoryBudget;
using concurrency::ReleaseSignal;

struct Runner : ModelRunner {
  explicit Runner(std::string n) : name(std::move(n)) {}
  std::string name;
};

CacheKey key(const std::string& id, std::int32_t device = 0) {
  return {id, device, ModelTask::TextEmbedding};
}

struct Cache {
  explicit Cache(std::size_t capacity, std::uint64_t budget_bytes = 0)
      : loaded(capacity),
        budget(budget_bytes == 0 ? DeviceMemoryBudget::unlimited(4)
                                 : DeviceMemoryBudget::limited(budget_bytes)) {}

  // A loader that builds `id`, reserving `bytes` first.
  LoadedMemo::Loader loader(const std::string& id, std::uint64_t bytes = 0,
                            std::int32_t device = 0) {
    return [=, this]() -> Result<LoadedEntry> {
      ++builds;
      auto r = reserve_device_memory(loaded, released, budget, bytes, key(id, device), id);
      if (!r) return fail(std::move(r.error()));
      return LoadedEntry{std::make_shared<Runner>(id),
                         std::make_shared<std::atomic<std::uint64_t>>(0),
                         std::make_shared<Residency>(Residency{*r}), signal, bytes};
    };
  }
  Result<std::shared_ptr<LoadedModel>> get(const std::string& id, std::uint64_t bytes = 0,
                                           std::int32_t device = 0) {
    return loaded.get_or_load(key(id, device), loader(id, bytes, device), nullptr);
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& k : loaded.keys_in_order()) out.push_back(k.model_id);
    return out;
  }

  LoadedMemo loaded;
  std::shared_ptr<DeviceMemoryBudget> budget;
  std::shared_ptr<ReleaseSignal> signal = std::make_shared<ReleaseSignal>();
  const ReleaseSignal& released = *signal;
  std::atomic<int> builds{0};
};

TEST(Memo, EightConcurrentRequestsRunOneLoad) {
  Cache c(0);
  std::promise<void> go;
  auto started = go.get_future().share();
  auto slow = [&]() -> Result<LoadedEntry> {
    ++c.builds;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return LoadedEntry{std::make_shared<Runner>("m"),
                       std::make_shared<std::atomic<std::uint64_t>>(0), nullptr, c.signal, 0};
  };
  std::vector<std::future<Result<std::shared_ptr<LoadedModel>>>> results;
  for (int i = 0; i < 8; ++i) {
    results.push_back(std::async(std::launch::async, [&] {
      started.wait();
      return c.loaded.get_or_load(key("m"), slow, nullptr);
    }));
  }
  go.set_value();
  std::vector<std::shared_ptr<LoadedModel>> handles;
  for (auto& f : results) {
    auto r = f.get();
    ASSERT_OK(r);
    handles.push_back(*r);
  }
  EXPECT_EQ(c.builds.load(), 1);
  for (const auto& h : handles) EXPECT_EQ(h->runner(), handles[0]->runner());
}

TEST(Memo, FailedAndAbandonedLoadsAreNotKeptAndDoNotBlock) {
  Cache c(0);
  int calls = 0;
  auto failing = [&]() -> Result<LoadedEntry> {
    ++calls;
    return fail(TavroError::other("no"));
  };
  EXPECT_FALSE(c.loaded.get_or_load(key("m"), failing, nullptr));
  EXPECT_FALSE(c.loaded.get_or_load(key("m"), failing, nullptr));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(c.loaded.size(), 0u);

  // A loader that goes away by an exception while others wait: they wake
  // and the next one loads.
  std::promise<void> entered;
  auto throwing = [&]() -> Result<LoadedEntry> {
    entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    throw std::runtime_error("loader abandoned");
  };
  auto first = std::async(std::launch::async, [&] {
    try {
      (void)c.loaded.get_or_load(key("x"), throwing, nullptr);
    } catch (const std::runtime_error&) {
    }
  });
  entered.get_future().wait();
  auto waiter = std::async(std::launch::async, [&] { return c.get("x"); });
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "a waiter stayed blocked on an abandoned load";
  EXPECT_OK(waiter.get());
  first.get();
}

TEST(Memo, EvictsTheLeastRecentlyUsedIdleEntryPastCapacity) {
  Cache c(2);
  { ASSERT_OK(c.get("A")); }
  { ASSERT_OK(c.get("B")); }
  { ASSERT_OK(c.get("A")); }  // a hit moves A to the back
  std::ostringstream out;
  log::set_output(&out);
  { ASSERT_OK(c.get("C")); }
  log::set_output(nullptr);
  EXPECT_EQ(c.ids(), (std::vector<std::string>{"A", "C"}));
  EXPECT_NE(out.str().find("evicted an idle entry past the memo's capacity"), std::string::npos);
  // The key's debug form, quoted in the event's text output.
  EXPECT_NE(
      out.str().find(R"(CacheKey { model_id: \"B\", device: 0, task: Some(text_embedding) })"),
      std::string::npos)
      << out.str();

  // Busy entries stay, over the capacity, until they are idle.
  Cache busy(1);
  auto h1 = busy.get("one");
  auto h2 = busy.get("two");
  ASSERT_OK(h1);
  ASSERT_OK(h2);
  EXPECT_EQ(busy.loaded.size(), 2u);
  h1->reset();
  { ASSERT_OK(busy.get("three")); }
  EXPECT_EQ(busy.ids(), (std::vector<std::string>{"two", "three"}));

  // Fifty models through a memo of eight: never more than eight kept.
  Cache many(8);
  for (int i = 0; i < 50; ++i) ASSERT_OK(many.get("m" + std::to_string(i)));
  EXPECT_EQ(many.loaded.size(), 8u);
  EXPECT_EQ(many.builds.load(), 50);
}

TEST(Memo, StaleEntriesReloadAndAFailedCheckDropsTheEntry) {
  Cache c(0);
  Result<bool> verdict = true;
  auto fresh = [&](const LoadedEntry&) { return verdict; };
  auto get = [&] { return c.loaded.get_or_load(key("m"), c.loader("m"), fresh); };
  auto first = get();
  ASSERT_OK(first);
  ASSERT_OK(get());
  EXPECT_EQ(c.builds.load(), 1);
  verdict = false;
  auto reloaded = get();
  ASSERT_OK(reloaded);
  EXPECT_EQ(c.builds.load(), 2);
  EXPECT_NE((*reloaded)->runner(), (*first)->runner());  // the old handle lives on
  verdict = fail(TavroError::other("staleness probe failed"));
  EXPECT_FALSE(get());
  EXPECT_EQ(c.loaded.size(), 0u);
  verdict = true;
  ASSERT_OK(get());
  EXPECT_EQ(c.builds.load(), 3);
}

constexpr std::uint64_t GiB = 1ull << 30;

TEST(DeviceAdmission, EvictsIdleModelsOfTheDeviceThenWaitsThenRefuses) {
  Cache c(0, 10 * GiB);
  { ASSERT_OK(c.get("A", 6 * GiB)); }  // idle
  auto b = c.get("B", 3 * GiB);        // busy
  ASSERT_OK(b);
  { ASSERT_OK(c.get("other-device", 0, 1)); }
  std::ostringstream out;
  log::set_output(&out);
  auto d = c.get("D", 5 * GiB);
  log::set_output(nullptr);
  ASSERT_OK(d);
  EXPECT_EQ(c.ids(), (std::vector<std::string>{"B", "other-device", "D"}));
  EXPECT_NE(out.str().find("Evicted model from cache model_id=A device=0 bytes=6442450944"),
            std::string::npos)
      << out.str();

  // Nothing idle and no room: the load waits until a handle goes.
  auto waiting = std::async(std::launch::async, [&] { return c.get("E", 4 * GiB); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  b->reset();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_OK(waiting.get());
  EXPECT_LE(c.budget->used(), 10 * GiB);

  // Larger than the whole budget: every idle entry of the device goes, then
  // the refusal; the other device's entry stays.
  d->reset();
  auto huge = c.get("huge", 12 * GiB);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().display(),
            "Model error: huge: Cannot acquire GPU memory: 12884901888 bytes requested exceeds the "
            "total usable GPU budget of 10737418240 bytes — no amount of eviction or waiting "
            "could ever satisfy this request");
  EXPECT_EQ(c.ids(), (std::vector<std::string>{"other-device"}));
  EXPECT_EQ(c.budget->used(), 0u);
}

// Neither a large device budget nor an explicit 0 count keeps every model
// resident: the default count limit evicts past it, and the CPU's byte
// budget evicts when the count is unlimited.
TEST(DeviceAdmission, FiftyTinyCpuModelsGiveWay) {
  tavro::testing::TempDir dir("cpu-models");
  constexpr std::uint64_t MiB = 1ull << 20;
  struct Case {
    const char* what;
    std::size_t capacity;
    std::uint64_t host_kib;
    std::size_t resident;
  };
  const Case cases[] = {
      {"the default count", config::InferenceConfig{}.max_loaded_models, 16 * 1024 * 1024, 8},
      {"no count limit, 20 MiB of host memory", 0, 20 * 1024, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config::MemoryInfoPaths host;
    host.meminfo = dir.write("meminfo", fmt::format("MemTotal: {} kB\n", c.host_kib));
    host.cgroup_v2_max = dir.path() / "none";
    host.cgroup_v1_limit = dir.path() / "none";
    Cache cache(c.capacity);
    cache.budget = DeviceMemoryBudget::for_host(4, host);
    for (int i = 0; i < 50; ++i) {
      ASSERT_OK(cache.get(fmt::format("tiny-{}", i), MiB, -1));
    }
    EXPECT_EQ(cache.ids().size(), c.resident);
    EXPECT_EQ(cache.ids().back(), "tiny-49");
    EXPECT_LE(cache.budget->used(), cache.budget->capacity());
    EXPECT_EQ(cache.builds, 50);
  }
}

}  // namespace
}  // namespace tavro::model
