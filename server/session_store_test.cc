#include "server/session_store.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace tavro::server {
namespace {

const TenantId kA = *parse_tenant_id("aaaaaaaa-0000-4000-8000-000000000001");

TEST(SessionStore, IdsAre128RandomBitsAndUnique) {
  SessionStore store;
  std::set<std::string> ids;
  const std::regex hex32("^[0-9a-f]{32}$");
  for (int i = 0; i < 1000; ++i) {
    auto id = store.open(std::nullopt);
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(std::regex_match(*id, hex32)) << *id;
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 1000u);
  // Every bit position varies across the ids: nothing counts up.
  std::string all_or(32, '0'), all_and(32, 'f');
  for (const auto& id : ids) {
    for (int k = 0; k < 32; ++k) {
      int v = std::stoi(id.substr(k, 1), nullptr, 16);
      all_or[k] = "0123456789abcdef"[std::stoi(all_or.substr(k, 1), nullptr, 16) | v];
      all_and[k] = "0123456789abcdef"[std::stoi(all_and.substr(k, 1), nullptr, 16) & v];
    }
  }
  EXPECT_EQ(all_or, std::string(32, 'f'));
  EXPECT_EQ(all_and, std::string(32, '0'));
}

TEST(SessionStore, OnlyIssuedIdsCarryATenant) {
  SessionStore store;
  auto id = *store.open(kA);
  EXPECT_EQ(store.tenant_of(id), kA);
  EXPECT_EQ(store.tenant_of("0123456789abcdef0123456789abcdef"), std::nullopt);
  EXPECT_FALSE(store.bind("chosen-by-client", kA).has_value());
  EXPECT_EQ(store.tenant_of("chosen-by-client"), std::nullopt);
  ASSERT_TRUE(store.bind(id, std::nullopt).has_value());
  EXPECT_EQ(store.tenant_of(id), std::nullopt);
  store.remove(id);
  EXPECT_FALSE(store.contains(id));
  store.remove(id);  // removing twice is no error
}

TEST(SessionStore, IdleSessionsExpireAndTheLeastRecentlyUsedGivesWay) {
  auto now = SessionStore::Clock::now();
  SessionStore::Options options;
  options.max_sessions = 3;
  options.idle_expiry = std::chrono::seconds(60);
  options.now = [&] { return now; };
  SessionStore store(options);
  auto a = *store.open(kA);
  auto b = *store.open(kA);
  now += std::chrono::seconds(30);
  auto c = *store.open(kA);
  EXPECT_EQ(store.tenant_of(a), kA);  // use keeps a alive and last to go
  // Full of live sessions: a new one is never refused; b, used least
  // recently, gives way.
  auto d = store.open(kA);
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(store.contains(b));
  EXPECT_EQ(store.tenant_of(a), kA);
  EXPECT_EQ(store.tenant_of(c), kA);
  EXPECT_EQ(store.tenant_of(*d), kA);
  EXPECT_EQ(store.size(), 3u);
  // A flood of new sessions only ever pushes out the oldest.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store.open(std::nullopt).has_value());
  EXPECT_EQ(store.size(), 3u);
  EXPECT_FALSE(store.contains(a));
  now += std::chrono::seconds(61);
  auto e = *store.open(kA);
  now += std::chrono::seconds(61);
  EXPECT_EQ(store.tenant_of(e), std::nullopt);
  EXPECT_FALSE(store.bind(e, kA).has_value());
}

TEST(SessionStore, HeaderRule) {
  std::string ok = "abc\tdef ~";
  std::string high = "abc\x7f";
  std::string ctl = "abc\n";
  std::string empty;
  EXPECT_EQ(session_id_from_header(&ok), ok);
  EXPECT_EQ(session_id_from_header(&empty), "");
  EXPECT_EQ(session_id_from_header(&high), std::nullopt);
  EXPECT_EQ(session_id_from_header(&ctl), std::nullopt);
  EXPECT_EQ(session_id_from_header(nullptr), std::nullopt);
}

}  // namespace
}  // namespace tavro::server
