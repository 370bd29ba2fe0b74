// The remote model client record: header names and values checked and
// resolved once, case-folded names merged in key order, and requests sent
// with them, bounded by the declaration's timeout.

#include "ai/model/remote_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "ai/model/testing/fake_http_server.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::model {
namespace {

using config::RemoteModelConfig;
using config::SecretValue;

RemoteModelConfig declaration(std::map<std::string, SecretValue> headers) {
  RemoteModelConfig d;
  d.url = "http://127.0.0.1:1/v1/embeddings";
  d.model = "text-embed";
  d.revision = "r1";
  d.dimensions = 8;
  d.headers = std::move(headers);
  d.timeout_secs = 7;
  d.max_retries = 3;
  return d;
}

std::vector<std::string> values(const RemoteClient& c, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& v : c.headers.at(name)) out.push_back(v.expose());
  return out;
}

TEST(RemoteClient, HeaderValuesAreCheckedByteByByte) {
  struct Case {
    const char* what;
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {"a trailing line feed", "Bearer abc\n", false},
      {"the same without it", "Bearer abc", true},
      {"a tab", "a\tb", true},
      {"a DEL byte", "a\x7f", false},
      {"a carriage return", "a\rb", false},
      {"UTF-8 letters",
       "Gr\xc3\xbc\xc3\x9f"
       "e",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = build_remote_client("m", declaration({{"X-Key", SecretValue::inline_text(c.value)}}));
    if (c.accepted) {
      ASSERT_OK(r);
      EXPECT_EQ(values(**r, "x-key"), std::vector<std::string>{c.value});
    } else {
      ASSERT_FALSE(r);
      // The value itself never reaches the text.
      EXPECT_EQ(r.error().display(),
                "Configuration error: models.remote.m.headers.X-Key: the value is not a valid "
                "header value");
    }
  }
}

TEST(RemoteClient, NamesSecretsAndTheRecord) {
  auto bad = build_remote_client("m", declaration({{"Bad Name", SecretValue::inline_text("v")}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "Configuration error: models.remote.m.headers.Bad Name: invalid HTTP header name");

  tavro::testing::TempDir dir("remote-client");
  auto missing = build_remote_client(
      "m", declaration({{"Authorization", SecretValue::file((dir.path() / "none").string())}}));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("could not be read"), std::string::npos)
      << missing.error().display();

  // Upper case sorts first: its value comes first under the one name.
  auto token = dir.write("token", "Bearer from-file\n");
  auto r = build_remote_client("m", declaration({{"x-key", SecretValue::inline_text("lower")},
                                                 {"X-Key", SecretValue::inline_text("upper")},
                                                 {"Authorization", SecretValue::file(token)}}));
  ASSERT_OK(r);
  const RemoteClient& c = **r;
  EXPECT_EQ(values(c, "x-key"), (std::vector<std::string>{"upper", "lower"}));
  EXPECT_EQ(values(c, "authorization"), std::vector<std::string>{"Bearer from-file"});
  EXPECT_EQ(c.name, "m");
  EXPECT_EQ(c.url, "http://127.0.0.1:1/v1/embeddings");
  EXPECT_EQ(c.model, "text-embed");
  EXPECT_EQ(c.revision, "r1");
  EXPECT_EQ(c.dimensions, 8u);
  EXPECT_EQ(c.max_retries, 3u);
  EXPECT_EQ(c.http_client.timeout(), std::chrono::seconds(7));

  auto none = build_remote_client("m", declaration({}));
  ASSERT_OK(none);
  EXPECT_TRUE((*none)->headers.empty());
}

// Against a loopback server: the configured headers arrive on the request,
// and a server that stops answering is cut off at the request timeout.
TEST(RemoteClient, RequestsCarryTheHeadersAndEndAtTheTimeout) {
  testing::FakeHttpServer server([](const testing::FakeRequest& req) {
    testing::FakeResponse resp;
    if (req.target == "/stall") {
      resp.body = "{\"data\":[]}";
      resp.stall_after = 2;
    } else {
      resp.body = "{\"ok\":true}";
    }
    return resp;
  });
  auto d = declaration({{"Authorization", SecretValue::inline_text("Bearer t0ken")}});
  d.timeout_secs = 1;
  auto c = build_remote_client("m", d);
  ASSERT_OK(c);
  auto ok = (*c)->http_client.post_json(server.base_url() + "/v1/embeddings", "{\"input\":[]}",
                                        (*c)->headers);
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"ok\":true}");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer t0ken");
  EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");

  const auto start = std::chrono::steady_clock::now();
  auto stalled = (*c)->http_client.post_json(server.base_url() + "/stall", "{}", (*c)->headers);
  const auto took = std::chrono::steady_clock::now() - start;
  // The head arrived: the reply stands, its body unread.
  ASSERT_TRUE(stalled.has_value());
  EXPECT_TRUE(stalled->body_error.has_value());
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_GE(took, std::chrono::milliseconds(900));
}

}  // namespace
}  // namespace tavro::model
