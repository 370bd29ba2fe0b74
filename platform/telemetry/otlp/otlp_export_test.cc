// The OTLP export against a small collector served in the test: spans
// arrive with their attributes, ids and resource; a collector that never
// answers does not hold the shutdown past the export time limit.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "platform/telemetry/log.h"
#include "platform/telemetry/otlp/otlp_export.h"
#include "platform/telemetry/otlp/testing/otlp_collector.h"

namespace tavro::telemetry {
namespace {

namespace otlp = ::opentelemetry::proto;
using testing::attributes;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class OtlpExportTest : public ::testing::Test {
 protected:
  int start_collector() { return collector_.start(); }
  testing::Collector collector_;
};

TEST_F(OtlpExportTest, SpansArriveWithTheirAttributes) {
  int port = start_collector();
  OtlpExportOptions options;
  options.endpoint = "http://127.0.0.1:" + std::to_string(port);
  options.metadata = {{"authorization", "Bearer t0ken"}};
  options.service_name = "tavro-test";
  options.env = env_of({{"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=ci,service.name=x"},
                        {"OTEL_EXPORTER_OTLP_HEADERS", "x-tenant=acme,authorization=other"},
                        {"OTEL_BSP_SCHEDULE_DELAY", "50"}});
  ASSERT_TRUE(start_otlp_export(options));

  std::thread carried;
  {
    // The request's span, carried to other work: it ends when that work
    // is done, not when its scope on this thread closes.
    log::Span request("grpc_request", {{"path", "/tavro.v1.Search/Query"}});
    { log::Span inner("query", {{"rows", 5}, {"cached", true}}); }
    carried = std::thread([context = log::SpanContext::current()] {
      log::SpanContext::Enter enter(context);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      log::Span later("encode", {{"batches", 2}});
    });
  }
  carried.join();
  // Some arrive before the shutdown, the rest with its flush.
  shutdown_telemetry();

  auto spans = collector_.spans();
  ASSERT_EQ(spans.size(), 3u);
  std::map<std::string, otlp::trace::v1::Span> by_name;
  for (const auto& s : spans) by_name[s.name()] = s;
  const auto& request = by_name.at("grpc_request");
  const auto& inner = by_name.at("query");
  const auto& later = by_name.at("encode");
  EXPECT_EQ(attributes(request.attributes()).at("path"), "/tavro.v1.Search/Query");
  EXPECT_EQ(attributes(inner.attributes()),
            (std::map<std::string, std::string>{{"cached", "true"}, {"rows", "5"}}));
  EXPECT_EQ(request.trace_id().size(), 16u);
  EXPECT_EQ(request.span_id().size(), 8u);
  EXPECT_TRUE(request.parent_span_id().empty());
  for (const auto* child : {&inner, &later}) {
    EXPECT_EQ(child->trace_id(), request.trace_id());
    EXPECT_EQ(child->parent_span_id(), request.span_id());
    EXPECT_NE(child->span_id(), request.span_id());
  }
  EXPECT_LE(request.start_time_unix_nano(), inner.start_time_unix_nano());
  EXPECT_GE(request.end_time_unix_nano(), later.end_time_unix_nano());

  const auto& resource_spans = collector_.requests.at(0).resource_spans(0);
  auto resource = attributes(resource_spans.resource().attributes());
  EXPECT_EQ(resource.at("service.name"), "tavro-test");
  EXPECT_EQ(resource.at("deployment.environment"), "ci");
  EXPECT_EQ(resource_spans.scope_spans(0).scope().name(), "tavro-test");
  // The configured header wins over the environment's of the same name.
  auto [first, last] = collector_.metadata.equal_range("authorization");
  ASSERT_NE(first, last);
  EXPECT_EQ(first->second, "Bearer t0ken");
  EXPECT_EQ(std::next(first), last);
  EXPECT_EQ(collector_.metadata.find("x-tenant")->second, "acme");
}

TEST_F(OtlpExportTest, RatioZeroExportsOnlyWhatASampledCallerContinues) {
  int port = start_collector();
  OtlpExportOptions options;
  options.endpoint = "127.0.0.1:" + std::to_string(port);
  options.sample_ratio = 0.0;
  ASSERT_TRUE(start_otlp_export(options));
  {
    log::Span root("grpc_request");
    log::Span child("query");
  }
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  for (const char* flags : {"01", "00"}) {
    auto parent = log::parse_traceparent(fmt::format("00-{}-00f067aa0ba902b7-{}", trace, flags));
    ASSERT_TRUE(parent);
    log::Span continued("grpc_request", {{"sampled", std::string(flags)}}, *parent);
    log::Span child("query");
  }
  shutdown_telemetry();
  auto spans = collector_.spans();
  ASSERT_EQ(spans.size(), 2u);
  std::map<std::string, otlp::trace::v1::Span> by_name;
  for (const auto& s : spans) by_name[s.name()] = s;
  const auto& continued = by_name.at("grpc_request");
  EXPECT_EQ(attributes(continued.attributes()).at("sampled"), "01");
  const char remote_parent[] = {0x00, static_cast<char>(0xf0), 0x67, static_cast<char>(0xaa),
                                0x0b, static_cast<char>(0xa9), 0x02, static_cast<char>(0xb7)};
  EXPECT_EQ(continued.parent_span_id(), std::string(remote_parent, 8));
  EXPECT_EQ(continued.flags(), 0x301u);
  EXPECT_EQ(by_name.at("query").parent_span_id(), continued.span_id());
  EXPECT_EQ(by_name.at("query").flags(), 0x101u);
  EXPECT_EQ(by_name.at("query").trace_id(), continued.trace_id());
}

TEST(Traceparent, MalformedValuesAreIgnored) {
  for (const char* text : {"", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7",
                           "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
                           "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",
                           "00-00000000000000000000000000000000-00f067aa0ba902b7-01",
                           "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01"})
    EXPECT_FALSE(log::parse_traceparent(text)) << text;
}

TEST_F(OtlpExportTest, ARefusedEndpointIsAConfigError) {
  OtlpExportOptions options;
  for (const char* endpoint : {"", "ftp://collector:4317", "http://collector:4317/v1/traces"}) {
    options.endpoint = endpoint;
    auto st = start_otlp_export(options);
    ASSERT_FALSE(st) << endpoint;
    EXPECT_EQ(st.error().display().find(
                  fmt::format("Configuration error: observability.otlp_endpoint '{}' could not be "
                              "built into an OTLP exporter: ",
                              endpoint)),
              0u)
        << st.error().display();
  }
}

TEST_F(OtlpExportTest, ABlackholedCollectorDoesNotHoldTheShutdown) {
  // A socket that listens and never answers: connections complete in the
  // kernel, and nothing is ever said on them.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  std::ostringstream logged;
  log::set_output(&logged);
  OtlpExportOptions options;
  options.endpoint = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  options.env = env_of({{"OTEL_EXPORTER_OTLP_TIMEOUT", "700"}, {"OTEL_BSP_SCHEDULE_DELAY", "20"}});
  ASSERT_TRUE(start_otlp_export(options));
  for (int i = 0; i < 50; ++i) log::Span span("grpc_request", {{"i", i}});
  // The exporter's own thread is in an export that will never be answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 50; ++i) log::Span span("grpc_request", {{"i", i}});

  auto started = std::chrono::steady_clock::now();
  auto done = std::async(std::launch::async, [] { shutdown_telemetry(); });
  bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(returned) << "the shutdown waited on the collector";
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  log::set_output(nullptr);
  EXPECT_NE(logged.str().find("OTLP force_flush at shutdown failed"), std::string::npos)
      << logged.str();
  EXPECT_NE(logged.str().find("Configuration error: OTLP force_flush failed: "), std::string::npos)
      << logged.str();
  ::close(fd);
}

}  // namespace
}  // namespace tavro::telemetry
