#pragma once

// One gRPC connection to a served tavro-server with a tenant session bound
// on it, calling methods by name with serialized messages, for benchmarks
// that measure requests through the whole server.

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tavro/v1/catalog.pb.h"

namespace tavro::bench {

inline constexpr std::string_view kSetTenant = "/tavro.v1.catalog.CatalogService/SetTenant";

class GrpcCaller {
 public:
  // A channel argument of its own (`index`) keeps gRPC from sharing one
  // subchannel among several callers in one process.
  GrpcCaller(int port, std::string_view tenant, int index = 0) {
    grpc::ChannelArguments args;
    args.SetInt("tavro.bench.caller", index);
    channel_ = grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", port),
                                         grpc::InsecureChannelCredentials(), args);
    stub_ = std::make_unique<grpc::GenericStub>(channel_);
    v1::catalog::SetTenantRequest bind;
    bind.mutable_tenant()->set_id(std::string(tenant));
    std::string reply;
    const grpc::Status bound = call(kSetTenant, bind.SerializeAsString(), &reply, &session_);
    if (!bound.ok()) {
      fmt::print(stderr, "SetTenant: {}\n", bound.error_message());
      std::abort();
    }
  }

  ~GrpcCaller() {
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }
  GrpcCaller(const GrpcCaller&) = delete;
  GrpcCaller& operator=(const GrpcCaller&) = delete;

  grpc::Status call(std::string_view method, const std::string& request, std::string* reply,
                    std::string* session_out = nullptr) {
    grpc::ClientContext ctx;
    if (!session_.empty()) ctx.AddMetadata("tavro-session-id", session_);
    grpc::Slice slice(request);
    grpc::ByteBuffer in(&slice, 1), out;
    // The caller's own queue, polled by the calling thread: gRPC's callback
    // API would put every caller of the process on one shared queue, and the
    // benchmark would measure that queue instead of the server.
    auto rpc = stub_->PrepareUnaryCall(&ctx, std::string(method), in, &queue_);
    rpc->StartCall();
    grpc::Status status;
    rpc->Finish(&out, &status, this);
    void* tag = nullptr;
    bool ok = false;
    if (!queue_.Next(&tag, &ok) || !ok)
      return grpc::Status(grpc::StatusCode::INTERNAL, "the call's queue failed");
    if (!status.ok()) return status;
    std::vector<grpc::Slice> slices;
    if (!out.Dump(&slices).ok()) return grpc::Status(grpc::StatusCode::INTERNAL, "reply");
    reply->clear();
    for (auto& s : slices) reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
    if (session_out) {
      const auto& headers = ctx.GetServerInitialMetadata();
      if (auto it = headers.find("tavro-session-id"); it != headers.end())
        *session_out = std::string(it->second.data(), it->second.size());
    }
    return status;
  }

  // `call` that aborts the benchmark with the method and the server's text
  // when the call fails.
  std::string must_call(std::string_view method, const std::string& request) {
    std::string reply;
    const grpc::Status st = call(method, request, &reply);
    if (!st.ok()) {
      fmt::print(stderr, "{}: {}\n", method, st.error_message());
      std::abort();
    }
    return reply;
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
  grpc::CompletionQueue queue_;
  std::string session_;
};

}  // namespace tavro::bench
