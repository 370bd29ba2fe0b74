// Device admission records: budgets from the (fake) CUDA driver's memory,
// the CPU's share of host memory, driver-less hosts unlimited, and
// reservations that never count past the capacity.

#include "ai/concurrency/device_budget.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/telemetry/log.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::concurrency {
namespace {

using config::MemoryLimit;

TEST(CudaDriver, FakeDriverAnswersAndAMissingOneIsAnError) {
  auto missing = CudaDriver::open("libcuda-not-here.so.1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), TavroError::Kind::Gpu);
  for (const auto* v : {"12040", "12059"}) {
    ::setenv("FAKE_CUDA_VERSION", v, 1);
    ::setenv("FAKE_CUDA_SM", "75", 1);
    auto d = CudaDriver::open(TAVRO_FAKE_CUDA);
    ASSERT_OK(d);
    EXPECT_EQ(*(*d)->driver_version(), std::atoi(v));
    EXPECT_EQ(*(*d)->compute_capability(0), std::make_pair(7, 5));
    auto bad = (*d)->memory_info(3);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(),
              "GPU error: CUDA device 3 init failed: invalid device ordinal");
  }
  ::unsetenv("FAKE_CUDA_VERSION");
  ::unsetenv("FAKE_CUDA_SM");
}

TEST(GpuScheduler, BudgetsPerDevice) {
  auto driver = CudaDriver::open(TAVRO_FAKE_CUDA);
  ASSERT_OK(driver);
  // 24 GiB at the default share of 90 %, taken in 128 bits.
  auto s = GpuScheduler::create({0, -1}, MemoryLimit::percent(90), 4, driver);
  ASSERT_OK(s);
  EXPECT_EQ(s->device(0)->capacity(), 23192823398u);
  EXPECT_FALSE(s->device(0)->is_unlimited());
  EXPECT_FALSE(s->device(-1)->is_unlimited());
  EXPECT_EQ(s->device(5), nullptr);
  EXPECT_EQ(s->first(), 0);

  EXPECT_OK(GpuScheduler::create({0}, MemoryLimit::bytes(25769803776u), 1, driver));
  auto over = GpuScheduler::create({0}, MemoryLimit::bytes(25769803777u), 1, driver);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(),
            "Configuration error: [gpu] memory_limit = \"25769803777\" is more than device 0's "
            "25769803776 bytes: give an absolute limit that fits the card, or a share");
  EXPECT_EQ(GpuScheduler::create({0, 0}, MemoryLimit::percent(90), 1, driver).error().display(),
            "Configuration error: [gpu] devices repeats device 0: one budget per device");
  EXPECT_EQ(GpuScheduler::create({}, MemoryLimit::percent(90), 1, driver).error().display(),
            "Configuration error: [gpu] devices resolved to an empty list: a session needs at "
            "least one device");
}

TEST(GpuScheduler, TheCpuBudgetIsHalfTheHostMemory) {
  tavro::testing::TempDir dir("cpu-budget");
  config::MemoryInfoPaths host;
  host.meminfo = dir.write("meminfo", "MemTotal:   16777216 kB\n");
  host.cgroup_v2_max = dir.path() / "none";
  host.cgroup_v1_limit = dir.path() / "none";
  auto s = GpuScheduler::create({-1}, MemoryLimit::percent(90), 3, CudaDriver::open("libcuda.so.1"),
                                host);
  ASSERT_OK(s);
  EXPECT_FALSE(s->device(-1)->is_unlimited());
  EXPECT_EQ(s->device(-1)->capacity(), 8589934592u);

  host.cgroup_v2_max = dir.write("memory.max", "1073741824\n");
  EXPECT_EQ(DeviceMemoryBudget::for_host(1, host)->capacity(), 536870912u);

  host.meminfo = dir.path() / "missing";
  host.cgroup_v2_max = dir.path() / "none";
  std::ostringstream out;
  log::set_output(&out);
  auto unread = DeviceMemoryBudget::for_host(1, host);
  log::set_output(nullptr);
  EXPECT_TRUE(unread->is_unlimited());
  EXPECT_NE(out.str().find("CPU model memory admission disabled (unlimited)"), std::string::npos)
      << out.str();
}

TEST(GpuScheduler, NoDriverWarnsAndAdmitsWithoutALimit) {
  std::ostringstream out;
  log::set_output(&out);
  // This host has no CUDA driver: the real dlopen fails.
  auto s = GpuScheduler::create({0}, MemoryLimit::percent(90), 3, CudaDriver::open("libcuda.so.1"));
  log::set_output(nullptr);
  ASSERT_OK(s);
  EXPECT_TRUE(s->device(0)->is_unlimited());
  EXPECT_NE(out.str().find("GPU memory probe failed ("), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("GPU memory admission disabled (unlimited)"), std::string::npos);
  EXPECT_NE(out.str().find("gpu_device=0"), std::string::npos) << out.str();
}

TEST(DeviceMemoryBudget, ReservationsNeverPassTheCapacity) {
  auto b = DeviceMemoryBudget::limited(100);
  auto r60 = b->try_reserve(60);
  auto r40 = b->try_reserve(40);
  ASSERT_TRUE(r60 && r40);
  EXPECT_FALSE(b->try_reserve(1));
  EXPECT_TRUE(b->try_reserve(0));
  auto ticket = b->released().ticket();
  r40.reset();
  EXPECT_TRUE(b->released().wait_for(ticket, std::chrono::milliseconds(0)));
  EXPECT_TRUE(b->try_reserve(1));
  EXPECT_EQ(b->used(), 60u);

  auto u = DeviceMemoryBudget::unlimited(2);
  EXPECT_TRUE(u->try_reserve(UINT64_MAX));

  // Many threads racing for the bytes never take more than there is.
  auto racing = DeviceMemoryBudget::limited(1000);
  std::atomic<std::uint64_t> granted{0};
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<MemoryReservation>> held[8];
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (auto r = racing->try_reserve(7)) {
          granted += 7;
          held[t].push_back(*r);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(granted.load(), 1000u);
  EXPECT_EQ(granted.load(), racing->used());
  EXPECT_GT(granted.load(), 1000u - 7u);
}

}  // namespace
}  // namespace tavro::concurrency
