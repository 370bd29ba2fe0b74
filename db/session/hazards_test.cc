#include <thread>

#include "db/session/testing/session_test_support.h"

namespace tavro::db {
namespace {

using namespace tavro::db::testing;

// Two requests for different tenants run the same statements at the same
// time; neither ever sees a row of the other. A third thread hands work to
// a worker thread and carries its scope along.
TEST(TenancyHazards, ConcurrentTenantsNeverSeeEachOthersRows) {
  TempDir dir;
  auto session = open_session(dir.path());
  ASSERT_TRUE(session);
  create_tenant_tables(*session);

  constexpr int kRounds = 60;
  std::atomic<int> mismatches{0};
  auto loop = [&](std::optional<TenantId> tenant, auto expected_of) {
    auto conn = session->connect(tenant);
    ASSERT_TRUE(conn);
    for (int round = 0; round < kRounds; ++round) {
      for (const auto& c : tenant_cases()) {
        auto got = rows(**conn, c.sql);
        if (got != expected_of(c)) {
          ++mismatches;
          ADD_FAILURE() << c.sql << ": " << got;
        }
      }
    }
  };
  auto scoped_worker = [&] {
    // A connection with no binding of its own, run for B by scope; the scope
    // travels to the thread that runs the statements.
    auto conn = session->connect(std::nullopt);
    ASSERT_TRUE(conn);
    TenantScope scope(kB);
    auto work = carry_tenancy([&] {
      for (int round = 0; round < kRounds; ++round) {
        for (const auto& c : tenant_cases()) {
          if (rows(**conn, c.sql) != c.for_b) ++mismatches;
        }
      }
    });
    std::thread(work).join();
  };

  std::thread a([&] { loop(kA, [](const TenantCase& c) { return std::string(c.for_a); }); });
  std::thread b([&] { loop(kB, [](const TenantCase& c) { return std::string(c.for_b); }); });
  std::thread none(
      [&] { loop(std::nullopt, [](const TenantCase& c) { return std::string(c.for_none); }); });
  std::thread carried(scoped_worker);
  a.join();
  b.join();
  none.join();
  carried.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A thread that received no tenancy runs for no tenant, even while another
// thread of the same connection's owner runs inside a scope.
TEST(TenancyHazards, WorkHandedOverWithoutItsScopeSeesNoTenantRows) {
  TempDir dir;
  auto session = open_session(dir.path());
  ASSERT_TRUE(session);
  create_tenant_tables(*session);
  auto conn = *session->connect(std::nullopt);
  TenantScope scope(kA);
  std::string seen;
  std::thread([&] { seen = rows(*conn, "SELECT id FROM docs"); }).join();
  EXPECT_EQ(seen, "4");
  EXPECT_EQ(rows(*conn, "SELECT id FROM docs"), "1,2,4");
}

}  // namespace
}  // namespace tavro::db
