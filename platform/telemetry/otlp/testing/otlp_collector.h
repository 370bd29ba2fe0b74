#pragma once

// Test-only: a small OTLP trace collector served in the test process; it
// keeps every export request and the metadata that came with it.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace tavro::telemetry::testing {

namespace otlp = ::opentelemetry::proto;

class Collector final : public otlp::collector::trace::v1::TraceService::Service {
 public:
  ~Collector() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }
  // Serves on a loopback port; the port.
  int start() {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    return port;
  }

  grpc::Status Export(grpc::ServerContext* context,
                      const otlp::collector::trace::v1::ExportTraceServiceRequest* request,
                      otlp::collector::trace::v1::ExportTraceServiceResponse*) override {
    std::lock_guard lock(mutex_);
    requests.push_back(*request);
    for (const auto& [k, v] : context->client_metadata())
      metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    return grpc::Status::OK;
  }
  // Every span received, in arrival order.
  std::vector<otlp::trace::v1::Span> spans() {
    std::lock_guard lock(mutex_);
    std::vector<otlp::trace::v1::Span> out;
    for (const auto& r : requests)
      for (const auto& rs : r.resource_spans())
        for (const auto& ss : rs.scope_spans())
          for (const auto& s : ss.spans()) out.push_back(s);
    return out;
  }

  std::mutex mutex_;
  std::vector<otlp::collector::trace::v1::ExportTraceServiceRequest> requests;
  std::multimap<std::string, std::string> metadata;

 private:
  std::unique_ptr<grpc::Server> server_;
};

// Span attributes as text, for comparisons.
inline std::map<std::string, std::string> attributes(
    const google::protobuf::RepeatedPtrField<otlp::common::v1::KeyValue>& kvs) {
  std::map<std::string, std::string> out;
  for (const auto& kv : kvs) {
    const auto& v = kv.value();
    if (v.has_string_value()) out[kv.key()] = v.string_value();
    if (v.has_int_value()) out[kv.key()] = std::to_string(v.int_value());
    if (v.has_bool_value()) out[kv.key()] = v.bool_value() ? "true" : "false";
  }
  return out;
}

}  // namespace tavro::telemetry::testing
