// The [observability] headers as the exporter's gRPC metadata, and what
// the start-up refuses before any exporter is built.

#include "server/telemetry_setup.h"

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/telemetry/log.h"
#include "platform/telemetry/otlp/testing/otlp_collector.h"
#include "server/call_gate.h"
#include "server/server_metrics.h"
#include "tests/support/temp_dir.h"

namespace tavro::server {
namespace {

using config::SecretValue;
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct HeaderCase {
  const char* name;
  std::map<std::string, SecretValue> headers;
  Metadata metadata;    // when built
  std::string refused;  // the error's display text otherwise
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << c.name;
}

class OtlpMetadata : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(OtlpMetadata, BuildsOrRefuses) {
  const auto& c = GetParam();
  config::ObservabilityConfig observability;
  observability.otlp_headers = c.headers;
  auto built = otlp_metadata(observability);
  if (c.refused.empty()) {
    ASSERT_TRUE(built) << built.error().display();
    EXPECT_EQ(*built, c.metadata);
  } else {
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().display(), c.refused);
  }
}

const tavro::testing::TempDir& dir() {
  static tavro::testing::TempDir d("otlp-headers");
  return d;
}
SecretValue file_secret(const std::string& name, const std::string& text) {
  return SecretValue::file(dir().write(name, text).string());
}

INSTANTIATE_TEST_SUITE_P(
    Headers, OtlpMetadata,
    ::testing::Values(
        HeaderCase{"names_lower_cased",
                   {{"Authorization", SecretValue::inline_text("Bearer a")}},
                   {{"authorization", "Bearer a"}},
                   ""},
        HeaderCase{"binary_metadata_refused",
                   {{"x-trace-bin", SecretValue::inline_text("v")}},
                   {},
                   "Configuration error: observability.otlp_headers key 'x-trace-bin' is not a "
                   "valid gRPC metadata key: invalid gRPC metadata key name"},
        HeaderCase{"no_header_name",
                   {{"x tenant", SecretValue::inline_text("v")}},
                   {},
                   "Configuration error: observability.otlp_headers key 'x tenant' is not a valid "
                   "gRPC metadata key: invalid gRPC metadata key name"},
        // "X-Tenant" sorts first; "x-tenant" replaces it.
        HeaderCase{"later_name_in_byte_order_wins",
                   {{"X-Tenant", SecretValue::inline_text("upper")},
                    {"x-tenant", SecretValue::inline_text("lower")}},
                   {{"x-tenant", "lower"}},
                   ""},
        HeaderCase{"line_feed_in_value_refused",
                   {{"x-tenant", SecretValue::inline_text("acme\n")}},
                   {},
                   "Configuration error: observability.otlp_headers value for 'x-tenant' is not "
                   "a valid gRPC metadata value: failed to parse metadata value"},
        HeaderCase{"tab_and_high_bytes_pass",
                   {{"x-note", SecretValue::inline_text("a\tb \xc3\xa9")}},
                   {{"x-note", "a\tb \xc3\xa9"}},
                   ""},
        HeaderCase{"secret_file_loses_its_line_ending",
                   {{"authorization", file_secret("token", "Bearer f\n")}},
                   {{"authorization", "Bearer f"}},
                   ""},
        // The first failing entry ends it: "A-bin" sorts before "b".
        HeaderCase{
            "first_failure_reported",
            {{"A-bin", SecretValue::inline_text("v")}, {"b", SecretValue::inline_text("bad\x7f")}},
            {},
            "Configuration error: observability.otlp_headers key 'A-bin' is not a valid "
            "gRPC metadata key: invalid gRPC metadata key name"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartTelemetry, AnUnreadableSecretIsReportedBeforeItsNameAndTheEndpoint) {
  config::ObservabilityConfig observability;
  observability.otlp_endpoint = "ftp://not-an-otlp-endpoint";
  observability.otlp_headers = {{"bad name", SecretValue::file("/nonexistent/otlp-token")}};
  auto st = start_telemetry(observability, {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().display().find("/nonexistent/otlp-token"), std::string::npos)
      << st.error().display();
  // With the header mended, the endpoint is what is refused.
  observability.otlp_headers.clear();
  st = start_telemetry(observability, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(),
            "Configuration error: observability.otlp_endpoint 'ftp://not-an-otlp-endpoint' could "
            "not be built into an OTLP exporter: the scheme must be http or https");
}

TEST(StartTelemetry, EveryCallsGrpcRequestSpanIsExported) {
  telemetry::testing::Collector collector;
  int port = collector.start();
  config::ObservabilityConfig observability;
  observability.otlp_endpoint = fmt::format("http://127.0.0.1:{}", port);
  observability.service_name = "tavro-gate";
  observability.otlp_headers = {{"Authorization", SecretValue::inline_text("Bearer g")}};
  ASSERT_TRUE(start_telemetry(observability, {}));
  auto gate = CallGate::create(config::LimitsConfig{}, *ServerMetrics::create());
  {
    auto call = gate->enter(nullptr, "/tavro.v1.search.SearchService/Query", "ipv4:127.0.0.1:9");
    ASSERT_FALSE(call->refusal());
    // Work of the call runs in its span wherever it runs.
    log::SpanContext::Enter in_call(call->span());
    log::Span work("search");
  }
  stop_telemetry();
  auto spans = collector.spans();
  ASSERT_EQ(spans.size(), 2u);
  const auto& request = spans[0].name() == "grpc_request" ? spans[0] : spans[1];
  const auto& work = spans[0].name() == "grpc_request" ? spans[1] : spans[0];
  EXPECT_EQ(request.name(), "grpc_request");
  EXPECT_EQ(telemetry::testing::attributes(request.attributes()).at("path"),
            "/tavro.v1.search.SearchService/Query");
  EXPECT_EQ(work.parent_span_id(), request.span_id());
  EXPECT_EQ(collector.metadata.find("authorization")->second, "Bearer g");
}

TEST(StartTelemetry, NoEndpointStartsNothing) {
  config::ObservabilityConfig observability;
  observability.otlp_headers = {{"x-trace-bin", SecretValue::inline_text("v")}};
  EXPECT_TRUE(start_telemetry(observability, {}));
  stop_telemetry();
}

}  // namespace
}  // namespace tavro::server
