#include "server/cpu_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace tavro::server {
namespace {

std::set<std::string> thread_names() {
  std::set<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.insert(name);
  }
  return names;
}

// Each case runs in a process of its own (one ctest test a case), so the
// pool is fresh in each.
TEST(CpuPool, TheConfiguredSizeIsFixedAndItsThreadsAreNamed) {
  ASSERT_TRUE(configure_cpu_pool(3));
  EXPECT_EQ(cpu_pool().size(), 3u);
  // Each thread names itself as it starts.
  auto names = thread_names();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto all_named = [&] {
    return names.count("tavro-cpu-0") && names.count("tavro-cpu-1") && names.count("tavro-cpu-2");
  };
  while (!all_named() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    names = thread_names();
  }
  for (const char* n : {"tavro-cpu-0", "tavro-cpu-1", "tavro-cpu-2"}) EXPECT_TRUE(names.count(n));
  EXPECT_FALSE(names.count("tavro-cpu-3"));

  std::promise<std::string> ran_on;
  cpu_pool().submit([&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    ran_on.set_value(name);
  });
  EXPECT_TRUE(ran_on.get_future().get().starts_with("tavro-cpu-"));

  EXPECT_TRUE(configure_cpu_pool(3));
  auto other = configure_cpu_pool(5);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(),
            "Configuration error: [engine] execution_threads = 5: cannot apply: this process's CPU "
            "pool is already running 3 threads");
  EXPECT_EQ(cpu_pool().size(), 3u);
}

TEST(CpuPool, AFirstUseWithoutConfigurationFixesTheSize) {
  const std::size_t started = cpu_pool().size();
  EXPECT_GE(started, 1u);
  EXPECT_TRUE(configure_cpu_pool(started));
  EXPECT_FALSE(configure_cpu_pool(started + 1));
}

}  // namespace
}  // namespace tavro::server
