#include "server/service_router.h"

#include <algorithm>
#include <climits>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>

#include "server/call_gate.h"
#include "tavro/v1/audit.pb.h"
#include "tavro/v1/catalog.pb.h"
#include "tavro/v1/embedding.pb.h"
#include "tavro/v1/eval.pb.h"
#include "tavro/v1/inference.pb.h"
#include "tavro/v1/job.pb.h"
#include "tavro/v1/pipeline.pb.h"
#include "tavro/v1/trigger.pb.h"
#include "wire/decode_check.h"

namespace tavro::server {
namespace {

using google::protobuf::FileDescriptor;

struct Package {
  const FileDescriptor* file;
  std::optional<ServiceTier> tier;  // nothing: always mounted
};

// Naming a message of each package also keeps its generated file linked in,
// so the generated pool holds its descriptors.
std::vector<Package> client_packages() {
  return {
      {v1::catalog::SetTenantRequest::descriptor()->file(), std::nullopt},
      {v1::job::SubmitJobRequest::descriptor()->file(), std::nullopt},
      {v1::audit::AuditLogRequest::descriptor()->file(), std::nullopt},
      {v1::pipeline::RecomputeRequest::descriptor()->file(), std::nullopt},
      {v1::embedding::SearchRequest::descriptor()->file(), std::nullopt},
      {v1::inference::InferRequest::descriptor()->file(), std::nullopt},
      {v1::trigger::PublishRequest::descriptor()->file(), ServiceTier::Event},
      {v1::eval::EvalEmbeddingsRequest::descriptor()->file(), ServiceTier::Eval},
  };
}

bool to_bytes(const grpc::ByteBuffer& buffer, std::string& out) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return false;
  out.clear();
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return true;
}

// A reactor of one call through the gate: its status goes through the gate
// just before it is sent, and the call leaves the gate when it is done.
class GatedReactor : public grpc::ServerGenericBidiReactor {
 public:
  GatedReactor(CallGate& gate, grpc::CallbackServerContext* ctx, std::shared_ptr<GateCall> call)
      : gate_(gate), ctx_(ctx), call_(std::move(call)) {}
  void OnCancel() override { call_->stop(); }
  void OnDone() override {
    gate_.leave(static_cast<grpc::ServerContextBase*>(ctx_));
    delete this;
  }

 protected:
  void finish(grpc::Status status) { Finish(call_->finish(std::move(status))); }

  CallGate& gate_;
  grpc::CallbackServerContext* ctx_;
  std::shared_ptr<GateCall> call_;
};

class FinishReactor final : public GatedReactor {
 public:
  FinishReactor(CallGate& gate, grpc::CallbackServerContext* ctx, std::shared_ptr<GateCall> call,
                grpc::Status status)
      : GatedReactor(gate, ctx, std::move(call)) {
    finish(std::move(status));
  }
};

// One unary call: one request message in, one reply or one status out.
class UnaryReactor final : public GatedReactor {
 public:
  UnaryReactor(CallGate& gate, grpc::CallbackServerContext* ctx, std::shared_ptr<GateCall> call,
               const ServiceRouter::Route& route)
      : GatedReactor(gate, ctx, std::move(call)), route_(route) {
    StartRead(&request_);
  }
  void OnReadDone(bool ok) override {
    if (!ok) return finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
    std::string bytes;
    if (!to_bytes(request_, bytes))
      return finish(grpc::Status(grpc::StatusCode::INTERNAL, "failed to read the request message"));
    if (auto failure = wire::check_encoding(*route_.request, bytes))
      return finish(grpc::Status(grpc::StatusCode::INTERNAL, *failure));
    auto* factory = google::protobuf::MessageFactory::generated_factory();
    std::unique_ptr<google::protobuf::Message> request(
        factory->GetPrototype(route_.request)->New());
    std::unique_ptr<google::protobuf::Message> reply(factory->GetPrototype(route_.response)->New());
    if (!request->ParseFromString(bytes))
      return finish(grpc::Status(grpc::StatusCode::INTERNAL, "failed to decode Protobuf message"));
    grpc::Status status;
    {
      log::SpanContext::Enter in_span(call_->span());
      UnaryCall call{*ctx_, *call_};
      status = route_.unary(call, *request, *reply);
    }
    if (!status.ok()) return finish(std::move(status));
    call_->note_head_sent();
    status = call_->finish(grpc::Status::OK);
    // A call cut short by its time limit answers with the limit, not its
    // late reply.
    if (!status.ok()) return Finish(status);
    std::string out = reply->SerializeAsString();
    grpc::Slice slice(out);
    reply_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

 private:
  const ServiceRouter::Route& route_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
};

}  // namespace

void apply_codec_settings(grpc::ServerBuilder& builder, std::uint64_t max_message_bytes) {
  builder.SetMaxReceiveMessageSize(
      static_cast<int>(std::min<std::uint64_t>(max_message_bytes, INT_MAX)));
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
}

grpc::Status not_in_this_build(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      fmt::format("{} is not available in this build", method));
}

ServiceRouter::ServiceRouter(const ServiceSet& tiers, std::shared_ptr<CallGate> gate)
    : gate_(std::move(gate)) {
  if (!gate_) {
    config::LimitsConfig none;
    none.max_in_flight = 0;
    none.max_in_flight_per_connection = 0;
    none.max_subscriptions = 0;
    none.max_job_waits = 0;
    auto metrics = ServerMetrics::create();
    if (metrics) gate_ = CallGate::create(none, std::move(*metrics));
  }
  for (const auto& package : client_packages()) {
    if (package.tier && !tiers.contains(*package.tier)) continue;
    for (int s = 0; s < package.file->service_count(); ++s) {
      const auto* service = package.file->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        const auto* method = service->method(m);
        Route route;
        route.method = method->name();
        route.request = method->input_type();
        route.response = method->output_type();
        route.server_streaming = method->server_streaming();
        routes_.emplace(fmt::format("/{}/{}", service->full_name(), method->name()),
                        std::move(route));
      }
    }
  }
}

bool ServiceRouter::set_handler(std::string_view path, UnaryHandler handler) {
  auto it = routes_.find(std::string(path));
  if (it == routes_.end() || it->second.server_streaming) return false;
  it->second.unary = std::move(handler);
  return true;
}

const ServiceRouter::Route* ServiceRouter::find(std::string_view path) const {
  auto it = routes_.find(std::string(path));
  return it == routes_.end() ? nullptr : &it->second;
}

grpc::ServerGenericBidiReactor* ServiceRouter::CreateReactor(
    grpc::GenericCallbackServerContext* ctx) {
  auto call = gate_->enter(ctx, ctx->method());
  if (call->refusal()) return new FinishReactor(*gate_, ctx, call, *call->refusal());
  const Route* route = find(ctx->method());
  if (!route)
    return new FinishReactor(*gate_, ctx, call, grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
  if (!route->unary) return new FinishReactor(*gate_, ctx, call, not_in_this_build(route->method));
  return new UnaryReactor(*gate_, ctx, std::move(call), *route);
}

}  // namespace tavro::server
