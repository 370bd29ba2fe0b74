#include <gtest/gtest.h>

#include "db/config/postgres_url.h"
#include "db/config/testing/config_test_support.h"

namespace tavro::config {
namespace {

using testing::Env;
using testing::error_text;
using testing::load_text;
using testing::TempDir;

// A lease long enough to overflow now + duration (or the catalog's interval
// arithmetic) is refused at load, naming the key.
TEST(ConfigHazards, HugeLeaseDurationIsRefusedAtLoad) {
  const std::string refusal =
      "lease.duration_secs (9223372036854775807) must be at most 315576000 (10 years): a longer "
      "lease overflows the "
      "lease-expiry arithmetic";
  TempDir dir;
  EXPECT_EQ(error_text(load_text(dir, "[lease]\nduration_secs = 9223372036854775807\n")), refusal);
  EXPECT_EQ(error_text(load_text(dir, std::nullopt,
                                 Env{{"TAVRO_LEASE__DURATION_SECS", "18446744073709551615"}})),
            "lease.duration_secs (18446744073709551615) must be at most 315576000 (10 years): a "
            "longer lease "
            "overflows the lease-expiry arithmetic");
  // A huge heartbeat under a huge duration is refused for the duration, not
  // wrapped around by doubling it.
  LeaseConfig lease{UINT64_MAX, UINT64_MAX / 2 + 1};
  auto r = lease.validate();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("must be at most 315576000"), std::string::npos);
  // The bound itself is accepted, and the timing it yields is exact.
  auto ok = LeaseConfig{LeaseConfig::kMaxDurationSecs, 10}.validate();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->duration.count(), 315576000);
}

// A zero batch size would reach the query engine; it is refused like the
// other zeros that would break a loop.
TEST(ConfigHazards, ZeroEngineBatchSizeIsRefusedAtLoad) {
  const std::string refusal =
      "[engine] batch_size must be >= 1 (0 is refused, never silently treated as 1)";
  TempDir dir;
  EXPECT_EQ(error_text(load_text(dir, "[engine]\nbatch_size = 0\n")), refusal);
  EXPECT_EQ(error_text(load_text(dir, std::nullopt, Env{{"TAVRO_ENGINE__BATCH_SIZE", "0"}})),
            refusal);
  EXPECT_EQ(error_text(load_text(dir, "engine = [4, \"75%\", 0]\n")), refusal);
  EXPECT_TRUE(load_text(dir, "[engine]\nbatch_size = 1\n"));
}

// A "?" inside the password belongs to the password: the user information is
// found before the query is split off, and no refusal quotes any part of it.
TEST(ConfigHazards, PostgresPasswordWithQuestionMarkStaysInThePassword) {
  auto r = PostgresUrl::parse("postgres://u:ab?cd@h/db");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get(PostgresParam::User), "u");
  EXPECT_EQ(r->get(PostgresParam::Password), "ab?cd");
  EXPECT_EQ(r->get(PostgresParam::Host), "h");
  EXPECT_EQ(r->get(PostgresParam::Dbname), "db");
  EXPECT_EQ(r->get(PostgresParam::Port), std::nullopt);

  for (const char* url : {"postgres://u:ab?cd@h:bad/db", "postgres://u:ab?cd@h/db?sslmode=nope",
                          "postgres://u:ab?cd@h/db?unknown=1", "postgres://u:ab?cd@h/db?flag",
                          "postgres://u:ab?c%zzd@h/db", "postgres://u:ab?cd=x@h,g/db",
                          "postgres://u:ab?cd=x&y@[::1/db"}) {
    auto refused = PostgresUrl::parse(url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().find("cd"), std::string::npos) << url << " -> " << refused.error();
    EXPECT_EQ(refused.error().find("ab"), std::string::npos) << url << " -> " << refused.error();
  }
}

}  // namespace
}  // namespace tavro::config
