#include "wire/decode_check.h"

#include <string>

#include <gtest/gtest.h>

#include "tavro/v1/catalog.pb.h"
#include "tavro/v1/common.pb.h"
#include "tavro/v1/job.pb.h"
#include "tavro/v1/training.pb.h"

namespace tavro::wire {
namespace {

using google::protobuf::Descriptor;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A group of unknown field 15 nested `depth` times.
std::string nested_groups(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s.push_back(static_cast<char>((15 << 3) | 3));
  for (int i = 0; i < depth; ++i) s.push_back(static_cast<char>((15 << 3) | 4));
  return s;
}

constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

TEST(DecodeCheck, FailureTextsNameTheFieldPathInnermostFirst) {
  struct Case {
    const char* name;
    const Descriptor* message;
    std::string bytes;
    std::string expected;  // after the prefix; empty: decodes
  };
  const Case cases[] = {
      {"bad utf-8", v1::catalog::RemoveSourceRequest::descriptor(), bytes({0x0a, 0x02, 0xc3, 0x28}),
       "RemoveSourceRequest.source_id: invalid string value: data is not UTF-8 encoded"},
      {"nested bad utf-8", v1::catalog::AddSourceRequest::descriptor(),
       bytes({0x1a, 0x04, 0x0a, 0x02, 0xff, 0xfe}),
       "SourceConnection.url: AddSourceRequest.connection: invalid string value: data is not "
       "UTF-8 encoded"},
      {"varint for a string", v1::catalog::RemoveSourceRequest::descriptor(), bytes({0x08, 0x01}),
       "RemoveSourceRequest.source_id: invalid wire type: Varint (expected LengthDelimited)"},
      {"fixed32 for a double", v1::EdgeGather::descriptor(), bytes({0x55, 0, 0, 0, 0}),
       "EdgeGather.min_weight: invalid wire type: ThirtyTwoBit (expected SixtyFourBit)"},
      {"bytes for a varint", v1::catalog::ReconcileRequest::descriptor(), bytes({0x0a, 0x00}),
       "ReconcileRequest.apply: invalid wire type: LengthDelimited (expected Varint)"},
      {"field number 0", v1::job::ListJobsRequest::descriptor(), bytes({0x00, 0x01}),
       "invalid tag value: 0"},
      {"wire type 6", v1::job::ListJobsRequest::descriptor(), bytes({0x0e}),
       "invalid wire type value: 6"},
      {"wire type 7", v1::job::ListJobsRequest::descriptor(), bytes({0x0f}),
       "invalid wire type value: 7"},
      {"key above 32 bits", v1::job::ListJobsRequest::descriptor(),
       bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), "invalid key value: 34359738368"},
      {"end group with no group", v1::job::ListJobsRequest::descriptor(), bytes({0x0c}),
       "unexpected end group tag"},
      {"varint of 11 bytes", v1::catalog::ReconcileRequest::descriptor(),
       bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "ReconcileRequest.grace_secs: invalid varint"},
      {"length past the end", v1::catalog::RemoveSourceRequest::descriptor(),
       bytes({0x0a, 0x05, 'a'}), "RemoveSourceRequest.source_id: buffer underflow"},
      {"packed run overruns", v1::QueryVector::descriptor(), bytes({0x0a, 0x03, 0, 0, 0}),
       "QueryVector.values: delimited length exceeded"},
      {"groups 100 deep", v1::job::ListJobsRequest::descriptor(), nested_groups(100), ""},
      {"groups 101 deep", v1::job::ListJobsRequest::descriptor(), nested_groups(101),
       "recursion limit reached"},
      {"unknown fields of a field-less request", v1::job::ListJobsRequest::descriptor(),
       bytes({0x08, 0x96, 0x01, 0x12, 0x01, 'x', 0x1d, 1, 2, 3, 4}), ""},
      {"unknown enum number", v1::EdgeGather::descriptor(), bytes({0x40, 0x09}), ""},
      {"packed and unpacked together", v1::QueryVector::descriptor(),
       bytes({0x0d, 0, 0, 0x80, 0x3f, 0x0a, 0x04, 0, 0, 0, 0x40}), ""},
  };
  for (const auto& c : cases) {
    auto failure = check_encoding(*c.message, c.bytes);
    if (c.expected.empty()) {
      EXPECT_FALSE(failure.has_value()) << c.name << ": " << failure.value_or("");
    } else {
      ASSERT_TRUE(failure.has_value()) << c.name;
      EXPECT_EQ(*failure, std::string(kPrefix) + c.expected) << c.name;
    }
  }
}

TEST(DecodeCheck, AcceptedBytesParseToTheSameValues) {
  v1::QueryVector v;
  ASSERT_FALSE(check_encoding(*v1::QueryVector::descriptor(),
                              bytes({0x0d, 0, 0, 0x80, 0x3f, 0x0a, 0x04, 0, 0, 0, 0x40})));
  ASSERT_TRUE(v.ParseFromString(bytes({0x0d, 0, 0, 0x80, 0x3f, 0x0a, 0x04, 0, 0, 0, 0x40})));
  ASSERT_EQ(v.values_size(), 2);
  EXPECT_EQ(v.values(0), 1.0f);
  EXPECT_EQ(v.values(1), 2.0f);
}

// A failure inside nested messages names every level, innermost first.
TEST(DecodeCheck, NestedFailureNamesEveryLevel) {
  auto triplet = bytes({0x08, 0x01});  // Triplet.margin sent as a varint
  auto loss = bytes({0x12, static_cast<int>(triplet.size())}) + triplet;
  auto failure = check_encoding(*v1::training::EmbeddingLoss::descriptor(), loss);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, std::string(kPrefix) +
                          "Triplet.margin: EmbeddingLoss.triplet: invalid wire type: Varint "
                          "(expected SixtyFourBit)");
}

}  // namespace
}  // namespace tavro::wire
