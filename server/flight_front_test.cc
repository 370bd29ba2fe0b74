// The tenant of a Flight SQL call comes from the session the store issued:
// no header, an unknown id or a header that is not text means no tenant,
// which sees only rows that belong to no tenant.

#include "server/flight_front.h"

#include "db/session/testing/session_test_support.h"

namespace tavro::server {
namespace {

using namespace tavro::db::testing;

class TenantStateProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = open_session(dir_.path());
    ASSERT_TRUE(session_);
    create_tenant_tables(*session_);
    store_ = std::make_shared<SessionStore>();
    provider_ = std::make_shared<TenantStateProvider>(session_, SessionStoreResolver(store_));
  }

  // The ids of docs a call with these headers sees.
  std::string docs_for(std::multimap<std::string, std::string> metadata) {
    flight::RequestInfo request;
    request.metadata = std::move(metadata);
    auto state = provider_->state_for_request(request);
    EXPECT_TRUE(state.has_value());
    if (!state) return "";
    auto& db = engine::duckdb_of(*state->connection);
    auto result = db.Query("SELECT string_agg(id::VARCHAR, ',' ORDER BY id) FROM docs");
    if (result->HasError()) return "ERROR: " + result->GetError();
    auto v = result->GetValue(0, 0);
    return v.IsNull() ? "" : v.ToString();
  }

  TempDir dir_;
  std::shared_ptr<db::Session> session_;
  std::shared_ptr<SessionStore> store_;
  std::shared_ptr<TenantStateProvider> provider_;
};

TEST_F(TenantStateProviderTest, TheHeaderDecidesTheTenant) {
  auto a = *store_->open(kA);
  auto b = *store_->open(kB);
  auto unbound = *store_->open(std::nullopt);
  struct Case {
    std::multimap<std::string, std::string> metadata;
    std::string docs;
  };
  const Case cases[] = {
      {{}, "4"},                                                    // no header: shared rows only
      {{{"tavro-session-id", a}}, "1,2,4"},                         // tenant A and shared
      {{{"tavro-session-id", b}}, "3,4"},                           // tenant B and shared
      {{{"tavro-session-id", unbound}}, "4"},                       // a session without tenant
      {{{"tavro-session-id", "guessed-id"}}, "4"},                  // an id the store never issued
      {{{"tavro-session-id", a + "\x80"}}, "4"},                    // not text: as if missing
      {{{"tavro-session-id", b}, {"tavro-session-id", a}}, "3,4"},  // the first value counts
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.metadata) shown += k + "=" + v + " ";
    EXPECT_EQ(docs_for(c.metadata), c.docs) << shown;
  }
  // Every tenant's rows exist: the filter, not an empty table, hid them.
  auto all = session_->connect(std::nullopt);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(db::run_unscoped([&] { return rows(**all, "SELECT id FROM docs"); }), "1,2,3,4,5");
}

TEST_F(TenantStateProviderTest, ConcurrentCallsOfDifferentTenantsKeepTheirOwn) {
  auto a = *store_->open(kA);
  auto b = *store_->open(kB);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        bool is_a = (t + i) % 2 == 0;
        auto seen = docs_for({{"tavro-session-id", is_a ? a : b}});
        if (seen != (is_a ? "1,2,4" : "3,4")) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(TenantStateProviderTest, PreparedStatementScopesFollowTheSession) {
  auto a = *store_->open(kA);
  flight::RequestInfo with_a, guessed;
  with_a.metadata = {{"tavro-session-id", a}};
  guessed.metadata = {{"tavro-session-id", "not-issued"}};
  auto sa = provider_->state_for_request(with_a);
  auto sg = provider_->state_for_request(guessed);
  flight::RequestInfo none;
  auto sn = provider_->state_for_request(none);
  ASSERT_TRUE(sa && sg && sn);
  EXPECT_NE(sa->scope, sn->scope);
  // An id the store never issued gives no scope of its own.
  EXPECT_EQ(sg->scope, sn->scope);
}

}  // namespace
}  // namespace tavro::server
