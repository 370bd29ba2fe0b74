// One value's size is bounded: a statement that would build a string, blob
// or list larger than [engine] max_value_bytes is refused before the value
// exists (or, for a value joined from others, as soon as one grows past the
// bound), within moments, and the process never holds gigabytes past the
// engine's memory limit for it. Our own functions stop when a statement is
// interrupted.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "db/session/query_function.h"
#include "db/session/testing/session_test_support.h"
#include "db/store/read/content_hash_function.h"

namespace tavro::db {
namespace {

using namespace tavro::db::testing;

// The process's resident set, now ("VmRSS") or at its peak ("VmHWM").
std::uint64_t resident_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

std::shared_ptr<Session> session_with(const std::filesystem::path& dir, std::uint64_t bound) {
  auto config = test_config(dir);
  config->engine.max_value_bytes = bound;
  auto session = Session::open(nullptr, config, TenantBinding::make());
  EXPECT_OK(session);
  return session ? *session : nullptr;
}

constexpr const char* kRefused = "larger than a statement may build";
constexpr auto kPrompt = std::chrono::seconds(10);

TEST(ValueBounds, NoStatementBuildsAValueLargerThanTheBound) {
  const std::uint64_t start = resident_bytes("VmRSS:");
  TempDir dir;
  auto session = open_session(dir.path());  // 256 MiB memory limit, the default bound
  ASSERT_TRUE(session);
  auto a = session->connect_client(kA);
  ASSERT_OK(a);
  auto run = [&](const std::string& sql, const std::string& answer) {
    const auto began = std::chrono::steady_clock::now();
    const std::string got = rows(**a, sql);
    const auto took = std::chrono::steady_clock::now() - began;
    if (answer == kRefused) {
      EXPECT_NE(got.find(kRefused), std::string::npos) << sql << ": " << got;
      EXPECT_NE(got.find("max_value_bytes"), std::string::npos) << sql << ": " << got;
    } else {
      EXPECT_EQ(got, answer) << sql;
    }
    // Unbounded, these run for minutes and grow by gigabytes; the bound
    // leaves room for a loaded machine.
    EXPECT_LT(took, kPrompt) << sql;
  };
  // Values whose size the arguments choose are refused before they exist:
  // the process barely grows.
  for (const char* sql : {
           "SELECT length(repeat('x', 2e9::BIGINT))",
           "SELECT length(repeat('x', 2000000000)) FROM range(3)",
           "SELECT octet_length(repeat('\\x00'::BLOB, 2000000000))",
           "SELECT len(repeat([1, 2, 3], 1000000000))",
           "SELECT length(lpad('x', 2000000000, 'y'))",
           "SELECT length(rpad('x', 1000000000, 'éé'))",
           "SELECT len(range(0, 10000000000))",
           "SELECT len(generate_series(TIMESTAMP '2000-01-01', TIMESTAMP '3000-01-01', INTERVAL 1 "
           "SECOND))",
           "SELECT len(list_resize([1], 1000000000))",
           "SELECT length(printf('%2000000000d', 1))",
           "SELECT length(printf('%.*f', 2000000000, 1.5))",
           "SELECT length(format('{:>2000000000}', 'x'))",
           "SELECT length(format('{:>{}}', 'x', 2000000000))",
           "SELECT length(replace(repeat('x', 40000), 'x', repeat('y', 60000)))",
       }) {
    run(sql, kRefused);
  }
  EXPECT_LT(resident_bytes("VmHWM:"), start + (128ull << 20));
  // Doubling through a chain of joins stops at the bound: the chain's rows
  // stay within the engine's limit, and the one value past the bound is
  // built once before it is refused.
  for (const char* sql : {
           "WITH RECURSIVE r(s) AS (SELECT 'x' UNION ALL SELECT s || s FROM r WHERE length(s) < "
           "4000000000) SELECT max(length(s)) FROM r",
           "WITH RECURSIVE r(s) AS (SELECT 'xy' UNION ALL SELECT concat(s, s, s, s) FROM r WHERE "
           "length(s) < 4000000000) SELECT max(length(s)) FROM r",
       }) {
    run(sql, kRefused);
  }
  const std::uint64_t bound = test_config(dir.path())->engine.max_value_bytes;
  EXPECT_LT(resident_bytes("VmHWM:"), start + (256ull << 20) + 8 * bound);
  // Values under the bound are built as ever.
  run("SELECT length(repeat('xy', 1000000))", "2000000");
  run("SELECT length(repeat('x', 1000000) || repeat('y', 1000000))", "2000000");
  run("SELECT len(range(5)), len(generate_series(1, 5)), length(lpad('x', 3, 'y'))", "5|5|3");
  run("SELECT len(list_resize([1], 10)), len(repeat([1, 2], 3)), length(NULL || 'x')", "10|6|NULL");
  run("SELECT printf('%5d|%-3s|%%|%.2f', 42, 'a', 1.5), format('{:>4}{{}}', 'x')",
      "   42|a  |%|1.50|   x{}");
  run("SELECT replace('2024-01-01', '-', '/'), length(replace(repeat('ab', 1000), 'b', 'ccc'))",
      "2024/01/01|4000");
}

TEST(ValueBounds, TheBoundIsASetting) {
  TempDir dir;
  auto session = session_with(dir.path(), 1000);
  ASSERT_TRUE(session);
  auto a = session->connect_client(std::nullopt);
  ASSERT_OK(a);
  EXPECT_EQ(rows(**a, "SELECT length(repeat('x', 1000))"), "1000");
  EXPECT_NE(rows(**a, "SELECT length(repeat('x', 1001))").find("a value of 1001 bytes"),
            std::string::npos);
  for (const char* joined : {"SELECT length(repeat('x', 600) || repeat('y', 600))",
                             "SELECT length(printf('%s%s', repeat('x', 600), repeat('y', 600)))",
                             "SELECT length(replace(repeat('x', 600), 'x', 'yy'))"})
    EXPECT_NE(rows(**a, joined).find(kRefused), std::string::npos) << joined;
}

// A statement that spends its time in our own content hash stops soon after
// it is interrupted.
TEST(ValueBounds, TheContentHashStopsWhenInterrupted) {
  TempDir dir;
  auto session = open_session(dir.path());
  ASSERT_TRUE(session);
  session->register_function(store::content_hash_function());
  auto a = session->connect_client(std::nullopt);
  ASSERT_OK(a);
  auto& conn = (*a)->engine_connection();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    conn.interrupt();
  });
  const auto began = std::chrono::steady_clock::now();
  auto ran = conn.execute(
      "SELECT count(tavro_content_hash(repeat('x', 20000), i::VARCHAR)) FROM range(100000000) "
      "t(i)");
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(ran);
  EXPECT_NE(ran.error().display().find("Interrupt"), std::string::npos) << ran.error().display();
  EXPECT_LT(took, kPrompt);
}

}  // namespace
}  // namespace tavro::db
