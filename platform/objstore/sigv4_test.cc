// SigV4 against the worked examples of Amazon's S3 signing documentation
// (the emulator checks signatures too, but by its own reading of the rules).

#include <gtest/gtest.h>

#include "platform/objstore/sigv4.h"

namespace tavro::objstore::detail {
namespace {

std::string signature_of(const HttpRequest& req) {
  const std::string* auth = req.header("Authorization");
  if (auth == nullptr) return {};
  return auth->substr(auth->rfind('=') + 1);
}

TEST(SigV4, DocumentedExamples) {
  SigV4Key key{Secret("AKIAIOSFODNN7EXAMPLE"), Secret("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
               Secret(), "us-east-1"};
  auto when = std::chrono::system_clock::from_time_t(1369353600);  // 2013-05-24T00:00:00Z
  struct Case {
    HeaderList query;
    std::string signature;
  };
  for (const auto& c : {Case{{{"lifecycle", ""}},
                             "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
                        // Given out of order: the signature sorts them.
                        Case{{{"prefix", "J"}, {"max-keys", "2"}},
                             "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"}}) {
    HttpRequest req;
    req.method = "GET";
    req.base = "https://examplebucket.s3.amazonaws.com";
    req.path = "/";
    req.query = c.query;
    ASSERT_TRUE(sign_v4(req, key, when));
    EXPECT_EQ(signature_of(req), c.signature);
    EXPECT_EQ(*req.header("x-amz-date"), "20130524T000000Z");
  }
}

TEST(SigV4, QueryAndPathEncoding) {
  HttpRequest req;
  req.base = "http://127.0.0.1:9000";
  req.path = "/bkt/dir/a b+c~.parquet";
  req.query = {{"prefix", "a/b c"}, {"continuation-token", "x+y/z="}, {"list-type", "2"}};
  EXPECT_EQ(req.encoded_path(), "/bkt/dir/a%20b%2Bc~.parquet");
  EXPECT_EQ(req.canonical_query(), "continuation-token=x%2By%2Fz%3D&list-type=2&prefix=a%2Fb%20c");
  EXPECT_EQ(req.url(), "http://127.0.0.1:9000/bkt/dir/a%20b%2Bc~.parquet?" + req.canonical_query());
}

}  // namespace
}  // namespace tavro::objstore::detail
