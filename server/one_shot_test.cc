#include "server/one_shot.h"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/socket_address.h"

namespace tavro::server {
namespace {

TEST(ReadyzUrl, WildcardsBecomeLoopback) {
  struct Case {
    std::string listen;
    std::string url;
  };
  const Case cases[] = {
      {"0.0.0.0:8081", "http://127.0.0.1:8081/readyz"}, {"[::]:8081", "http://[::1]:8081/readyz"},
      {"10.1.2.3:8081", "http://10.1.2.3:8081/readyz"}, {"[0:0::1]:9", "http://[::1]:9/readyz"},
      {"[fe80::1%2]:9", "http://[fe80::1%2]:9/readyz"},
  };
  for (const auto& c : cases) {
    auto u = readyz_url(c.listen);
    ASSERT_TRUE(u.has_value()) << c.listen;
    EXPECT_EQ(*u, c.url);
  }
  for (const char* bad : {"localhost:8081", "1.2.3.4", "1.2.3.4:70000", "[::1:80"}) {
    auto u = readyz_url(bad);
    ASSERT_FALSE(u.has_value()) << bad;
    EXPECT_TRUE(u.error().starts_with(fmt::format("Invalid health_listen address '{}': ", bad)))
        << u.error();
  }
}

TEST(ProbeFailureText, StatusBodyAndCap) {
  EXPECT_EQ(probe_failure_text("u", 503, "{\"status\":\"not_ready\"}", false),
            "u returned 503 Service Unavailable: {\"status\":\"not_ready\"}");
  EXPECT_EQ(probe_failure_text("u", 204, "", false), "u returned 204 No Content: ");
  EXPECT_EQ(probe_failure_text("u", 299, "x", false), "u returned 299 <unknown status code>: x");
  EXPECT_EQ(probe_failure_text("u", 500, std::string(4096, 'a'), true),
            "u returned 500 Internal Server Error: " + std::string(4096, 'a') +
                "... [capped at 4096 bytes]");
  EXPECT_EQ(probe_failure_text("u", 500,
                               "a\xff"
                               "b",
                               false),
            "u returned 500 Internal Server Error: a\xEF\xBF\xBD"
            "b");
}

TEST(Release, OnlyThisProgramIsSignalled) {
  EXPECT_TRUE(runs_this_program(getpid()).has_value());
  auto init = runs_this_program(1);
  EXPECT_FALSE(init.has_value());  // pid 1 runs something else
  auto gone = runs_this_program(999999);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().ends_with("(os error 3)")) << gone.error();
}

}  // namespace
}  // namespace tavro::server
