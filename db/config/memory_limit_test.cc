#include <gtest/gtest.h>

#include "db/config/testing/config_test_support.h"
#include "tests/support/assert_ok.h"

namespace tavro::config {
namespace {

using testing::TempDir;

TEST(MemoryLimit, ParsesTheAcceptedForms) {
  struct Case {
    std::string text;
    MemoryLimit limit;
  };
  const Case cases[] = {
      {"75%", MemoryLimit::percent(75)},       {"075%", MemoryLimit::percent(75)},
      {" 75% ", MemoryLimit::percent(75)},     {"100%", MemoryLimit::percent(100)},
      {"1GB", MemoryLimit::bytes(1073741824)}, {"512MB", MemoryLimit::bytes(536870912)},
      {"64KB", MemoryLimit::bytes(65536)},     {"1048576", MemoryLimit::bytes(1048576)},
  };
  for (const auto& c : cases) {
    auto r = MemoryLimit::parse(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.limit) << c.text;
  }
}

TEST(MemoryLimit, RefusesOtherTextsQuotingThemAsWritten) {
  for (const char* text :
       {"0%", "101%", "7.5%", "-5%", "+5%", "%", "1gb", "1G", "1TB", "1.5GB", "0", "0GB", "",
        "1 GB", " 1 GB", "99999999999GB", "18446744073709551616"}) {
    auto r = MemoryLimit::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), text);
  }
}

TEST(MemoryLimit, DisplayRoundTrips) {
  const std::pair<MemoryLimit, std::string> cases[] = {
      {MemoryLimit::bytes(1073741824), "1GB"}, {MemoryLimit::bytes(1048576), "1MB"},
      {MemoryLimit::bytes(1025), "1025"},      {MemoryLimit::bytes(67108864), "64MB"},
      {MemoryLimit::bytes(1572864), "1536KB"}, {MemoryLimit::percent(90), "90%"},
  };
  for (const auto& [limit, text] : cases) {
    EXPECT_EQ(limit.display(), text);
    EXPECT_EQ(*MemoryLimit::parse(text), limit);
  }
}

TEST(MemoryLimit, ResolvesAgainstMeminfoAndCgroups) {
  TempDir dir;
  MemoryInfoPaths paths;
  paths.meminfo = dir.write("meminfo", "MemFree: 1 kB\r\nMemTotal:   16777216 kB\r\n");
  paths.cgroup_v2_max = dir.path() / "none-v2";
  paths.cgroup_v1_limit = dir.path() / "none-v1";
  const auto p75 = MemoryLimit::percent(75);
  EXPECT_EQ(*resolve_memory_limit(p75, paths), 12884901888u);

  dir.write("v2", "8589934592\n");
  paths.cgroup_v2_max = dir.path() / "v2";
  EXPECT_EQ(*resolve_memory_limit(p75, paths), 6442450944u);
  dir.write("v2", "max\n");
  EXPECT_EQ(*resolve_memory_limit(p75, paths), 12884901888u);
  // Unreadable text in the v2 file stands for no limit; v1 is read only
  // when v2 cannot be read.
  dir.write("v2", "garbage");
  dir.write("v1", "4294967296\n");
  paths.cgroup_v1_limit = dir.path() / "v1";
  EXPECT_EQ(*total_memory_bytes(paths), 17179869184u);
  paths.cgroup_v2_max = dir.path() / "none-v2";
  EXPECT_EQ(*total_memory_bytes(paths), 4294967296u);
  // A v1 "unlimited" value larger than the host stays capped by the host.
  dir.write("v1", "9223372036854771712\n");
  EXPECT_EQ(*total_memory_bytes(paths), 17179869184u);

  EXPECT_EQ(*resolve_memory_limit(MemoryLimit::bytes(67108864), paths), 67108864u);
  auto floor = resolve_memory_limit(*MemoryLimit::parse("32MB"), paths);
  ASSERT_FALSE(floor);
  EXPECT_EQ(floor.error().display(),
            "Configuration error: [engine] memory_limit = \"32MB\" resolves to 33554432 byte(s), "
            "below the 64 MiB "
            "floor (a smaller pool would refuse the query engine's own long-lived reservations "
            "before it ever bounds "
            "a query)");
}

TEST(MemoryLimit, MeminfoFaults) {
  TempDir dir;
  MemoryInfoPaths paths;
  paths.meminfo = dir.path() / "missing";
  paths.cgroup_v2_max = dir.path() / "none";
  paths.cgroup_v1_limit = dir.path() / "none";
  // A byte count needs no system file.
  EXPECT_EQ(*resolve_memory_limit(MemoryLimit::bytes(1ull << 30), paths), 1ull << 30);
  auto unreadable = resolve_memory_limit(MemoryLimit::percent(50), paths);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().as<TavroError::Config>()->text,
            "[engine] memory_limit: could not read /proc/meminfo to resolve a percentage: No such "
            "file or directory");
  for (const char* text :
       {"MemTotal: 16384 MB\nMemTotal: 16777216 kB\n", "MemFree: 1 kB\n", "MemTotal: lots kB\n"}) {
    paths.meminfo = dir.write("meminfo", text);
    auto r = total_memory_bytes(paths);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().as<TavroError::Config>()->text,
              "[engine] memory_limit: /proc/meminfo carries no parseable 'MemTotal' line");
  }
}

TEST(MemoryLimit, MachineDefaultsResolve) {
  // The real machine: the default 75% resolves to a positive amount.
  auto r = resolve_memory_limit(MemoryLimit::percent(75));
  ASSERT_OK(r);
  EXPECT_GE(*r, kEngineMemoryFloorBytes);
  EXPECT_GE(default_execution_threads(), 1u);
}

}  // namespace
}  // namespace tavro::config
