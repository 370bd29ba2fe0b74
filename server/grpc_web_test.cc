#include "server/grpc_web.h"

#include <gtest/gtest.h>

namespace tavro::server {
namespace {

TEST(GrpcWebTrailersOnly, MovesTheStatusIntoTheBody) {
  HeaderList h = {{"content-type", "application/grpc-web+proto"},
                  {"grpc-status", "8"},
                  {"grpc-message", "limit"},
                  {"x-meta", "a"},
                  {"x-meta", "b"},
                  {"content-length", "0"}};
  std::string body = "dropped";
  rewrite_trailers_only(h, body);
  std::string payload = "grpc-status:8\r\ngrpc-message:limit\r\nx-meta:a\r\nx-meta:b\r\n";
  std::string expect =
      std::string("\x80", 1) + std::string(3, '\0') + static_cast<char>(payload.size()) + payload;
  EXPECT_EQ(body, expect);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].first, "content-type");
}

TEST(GrpcWebTrailersOnly, OtherResponsesPassUnchanged) {
  struct Case {
    HeaderList headers;
    bool matches;
  };
  const Case cases[] = {
      {{{"content-type", "application/grpc-web-text+proto"}, {"grpc-status", "0"}}, true},
      {{{"content-type", "application/grpc-web"}, {"grpc-status", "3"}}, true},
      {{{"content-type", "application/grpc-web"}}, false},  // status in real trailers
      {{{"content-type", "application/grpc"}, {"grpc-status", "3"}}, false},  // plain gRPC
      {{{"content-type", "application/grpc-web\x80"}, {"grpc-status", "3"}}, false},
      {{{"grpc-status", "3"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_grpc_web_trailers_only(c.headers), c.matches) << c.headers[0].second;
    HeaderList h = c.headers;
    std::string body = "b";
    rewrite_trailers_only(h, body);
    if (!c.matches) {
      EXPECT_EQ(h, c.headers);
      EXPECT_EQ(body, "b");
    }
  }
}

}  // namespace
}  // namespace tavro::server
