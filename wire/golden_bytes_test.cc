// Every tavro.v1 message, filled in and encoded by protobufjs (an independent
// encoder), must come out of our generated code byte for byte the same.

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavro/v1/audit.pb.h"
#include "tavro/v1/catalog.pb.h"
#include "tavro/v1/common.pb.h"
#include "tavro/v1/embedding.pb.h"
#include "tavro/v1/error/error_detail.pb.h"
#include "tavro/v1/eval.pb.h"
#include "tavro/v1/gang.pb.h"
#include "tavro/v1/inference.pb.h"
#include "tavro/v1/job.pb.h"
#include "tavro/v1/pipeline.pb.h"
#include "tavro/v1/training.pb.h"
#include "tavro/v1/trigger.pb.h"

namespace tavro::wire {
namespace {

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  char buf[65536];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  return out;
}

TEST(GoldenBytes, EveryMessageEncodesAsProtobufjsDoes) {
  // Keeps every package's generated code linked, so the pool knows it.
  const google::protobuf::Descriptor* anchors[] = {v1::ArrowBatch::descriptor(),
                                                   v1::training::FineTuneConfig::descriptor(),
                                                   v1::catalog::SetTenantRequest::descriptor(),
                                                   v1::trigger::PublishRequest::descriptor(),
                                                   v1::job::SubmitJobRequest::descriptor(),
                                                   v1::eval::EvalEmbeddingsRequest::descriptor(),
                                                   v1::audit::AuditLogRequest::descriptor(),
                                                   v1::pipeline::RecomputeRequest::descriptor(),
                                                   v1::embedding::SearchRequest::descriptor(),
                                                   v1::inference::InferRequest::descriptor(),
                                                   v1::gang::RankControl::descriptor(),
                                                   v1::error::TriggerErrorDetail::descriptor()};
  std::set<std::string> expected_files;
  for (const auto* d : anchors) expected_files.insert(d->file()->name());

  std::string output =
      run(std::string(TAVRO_NODE) +
          " " TAVRO_SOURCE_ROOT "/wire/testing/golden_encode.js " TAVRO_SOURCE_ROOT "/wire/proto");
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  std::set<std::string> seen_files;
  int messages = 0;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    auto line = nlohmann::json::parse(output.substr(start, end - start));
    start = end == std::string::npos ? output.size() : end + 1;
    const std::string type = line["type"];
    const auto* desc = pool->FindMessageTypeByName(type);
    ASSERT_NE(desc, nullptr) << type << " is not in the generated code";
    seen_files.insert(desc->file()->name());
    std::unique_ptr<google::protobuf::Message> msg(factory->GetPrototype(desc)->New());
    auto st = google::protobuf::util::JsonStringToMessage(line["json"].dump(), msg.get());
    ASSERT_TRUE(st.ok()) << type << ": " << st.ToString();
    std::string bytes;
    ASSERT_TRUE(msg->SerializeToString(&bytes));
    EXPECT_EQ(hex(bytes), line["hex"].get<std::string>()) << type;
    ++messages;
  }
  EXPECT_GT(messages, 200);
  EXPECT_EQ(seen_files, expected_files);
}

// The two encodings of one shared layout are equal on the wire: replies
// named apart by method are the same bytes for the same content.
TEST(GoldenBytes, SharedLayoutsEncodeAlike) {
  v1::job::CancelJobResponse cancel;
  v1::audit::VerifyResponse verify;
  cancel.set_cancel_requested(true);
  verify.set_valid(true);
  EXPECT_EQ(cancel.SerializeAsString(), verify.SerializeAsString());
  v1::catalog::SourceInfo info;
  info.set_source_id("s");
  info.set_status("active");
  v1::catalog::DescribeSourceResponse describe;
  ASSERT_TRUE(describe.ParseFromString(info.SerializeAsString()));
  EXPECT_EQ(describe.SerializeAsString(), info.SerializeAsString());
  v1::CacheReport report;
  report.mutable_computed();
  EXPECT_EQ(hex(report.SerializeAsString()), "0a00");
}

}  // namespace
}  // namespace tavro::wire
