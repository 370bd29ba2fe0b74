#include "server/service_router.h"

#include <algorithm>
#include <climits>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>

#include "db/catalog/backend/statement_cancel.h"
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

// Reads and checks the request of a call; the status to answer when it
// cannot be parsed.
std::optional<grpc::Status> parse_request(const grpc::ByteBuffer& buffer,
                                          const ServiceRouter::Route& route,
                                          google::protobuf::Message& request) {
  std::string bytes;
  if (!to_bytes(buffer, bytes))
    return grpc::Status(grpc::StatusCode::INTERNAL, "failed to read the request message");
  if (auto failure = wire::check_encoding(*route.request, bytes))
    return grpc::Status(grpc::StatusCode::INTERNAL, *failure);
  if (!request.ParseFromString(bytes))
    return grpc::Status(grpc::StatusCode::INTERNAL, "failed to decode Protobuf message");
  return std::nullopt;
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

// One unary call: one request message in, one reply or one status out. A
// blocking handler runs on the router's pool; the reactor stays alive until
// the call is finished, from whichever thread answers it.
class UnaryReactor final : public GatedReactor {
 public:
  UnaryReactor(CallGate& gate, grpc::CallbackServerContext* ctx, std::shared_ptr<GateCall> call,
               const ServiceRouter::Route& route, HandlerPool& pool)
      : GatedReactor(gate, ctx, std::move(call)), route_(route), pool_(pool) {
    StartRead(&request_);
  }
  void OnReadDone(bool ok) override {
    if (!ok) return finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
    auto* factory = google::protobuf::MessageFactory::generated_factory();
    request_message_.reset(factory->GetPrototype(route_.request)->New());
    if (auto refused = parse_request(request_, route_, *request_message_)) return finish(*refused);
    if (route_.blocking == Blocking::No) return answer();
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(pool_.wait());
    pool_.submit([this] { answer(); },
                 [this, wait] {
                   gate_.metrics().record_refusal(refusal_reason(RefusedBound::Timeout));
                   finish(no_handler_thread_status(wait));
                 });
  }

 private:
  void answer() {
    // The client went away or the call's time ran out while it waited.
    if (call_->stop_token().stop_requested())
      return finish(grpc::Status(grpc::StatusCode::CANCELLED, "the call ended before it ran"));
    auto* factory = google::protobuf::MessageFactory::generated_factory();
    std::unique_ptr<google::protobuf::Message> reply(factory->GetPrototype(route_.response)->New());
    grpc::Status status;
    {
      log::SpanContext::Enter in_span(call_->span());
      UnaryCall call{*ctx_, *call_};
      status = route_.unary(call, *request_message_, *reply);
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

  const ServiceRouter::Route& route_;
  HandlerPool& pool_;
  grpc::ByteBuffer request_;
  std::unique_ptr<google::protobuf::Message> request_message_;
  grpc::ByteBuffer reply_;
};

}  // namespace

// One server-streaming call: its handler runs on a thread of its own and
// hands each message to the reactor, waiting until gRPC has taken it, so a
// client that stops reading holds the handler at its next send.
class StreamReactor final : public GatedReactor {
 public:
  StreamReactor(ServiceRouter& router, CallGate& gate, grpc::CallbackServerContext* ctx,
                std::shared_ptr<GateCall> call, const ServiceRouter::Route& route)
      : GatedReactor(gate, ctx, std::move(call)), router_(router), route_(route) {
    StartRead(&request_);
  }
  void OnCancel() override {
    call_->stop();
    {
      std::lock_guard lock(mu_);
      over_ = true;
    }
    cv_.notify_all();
    stop_.request_stop();
  }
  void OnReadDone(bool ok) override {
    if (!ok) return finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
    auto* factory = google::protobuf::MessageFactory::generated_factory();
    auto request =
        std::shared_ptr<google::protobuf::Message>(factory->GetPrototype(route_.request)->New());
    if (auto refused = parse_request(request_, route_, *request)) return finish(*refused);
    std::uint64_t id = 0;
    {
      std::lock_guard lock(router_.streams_mu_);
      if (router_.draining_) return finish(draining_status());
      id = router_.next_stream_++;
      router_.streams_.emplace(id, stop_);
    }
    // The thread never touches the reactor after it has finished the call:
    // gRPC deletes the reactor once the status is sent.
    std::thread([this, id, request] {
      grpc::Status status;
      {
        // The gate's own stop (the call's time limit) stops the handler
        // too; the callback is gone before the reactor can be.
        std::stop_callback on_gate(call_->stop_token(), [this] { stop_.request_stop(); });
        log::SpanContext::Enter in_span(call_->span());
        StreamCall call{*ctx_, *call_, stop_.get_token()};
        StreamSend send = [this](const google::protobuf::Message& m) { return send_one(m); };
        status = route_.stream(call, *request, send);
      }
      bool drained = false;
      {
        std::lock_guard lock(router_.streams_mu_);
        drained = router_.draining_;
        router_.streams_.erase(id);
      }
      router_.streams_cv_.notify_all();
      finish(drained ? draining_status() : std::move(status));
    }).detach();
  }
  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (!ok) over_ = true;
    }
    cv_.notify_all();
  }

 private:
  bool send_one(const google::protobuf::Message& message) {
    std::unique_lock lock(mu_);
    if (over_ || stop_.stop_requested()) return false;
    std::string out = message.SerializeAsString();
    grpc::Slice slice(out);
    reply_ = grpc::ByteBuffer(&slice, 1);
    writing_ = true;
    call_->note_head_sent();
    StartWrite(&reply_);
    // A write is taken back only by OnWriteDone; a stop while it is pending
    // waits for it, so the buffer outlives the write.
    cv_.wait(lock, [&] { return !writing_; });
    call_->touch();
    return !over_ && !stop_.stop_requested();
  }

  ServiceRouter& router_;
  const ServiceRouter::Route& route_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool writing_ = false;
  bool over_ = false;
};

void apply_codec_settings(grpc::ServerBuilder& builder, std::uint64_t max_message_bytes) {
  builder.SetMaxReceiveMessageSize(
      static_cast<int>(std::min<std::uint64_t>(max_message_bytes, INT_MAX)));
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
}

grpc::Status draining_status() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server draining");
}

grpc::Status not_in_this_build(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      fmt::format("{} is not available in this build", method));
}

std::size_t handler_threads_for(const config::LimitsConfig& limits) {
  if (limits.max_in_flight == 0) return 64;
  return (limits.max_in_flight + 3) / 4;
}

grpc::Status no_handler_thread_status(std::chrono::seconds wait) {
  return limit_status(grpc::StatusCode::DEADLINE_EXCEEDED,
                      fmt::format("no handler thread became free within {}s "
                                  "(server.limits.max_in_flight)",
                                  wait.count()));
}

ServiceRouter::ServiceRouter(const ServiceSet& tiers, std::shared_ptr<CallGate> gate,
                             std::size_t handler_threads,
                             std::chrono::steady_clock::duration handler_wait)
    : gate_(std::move(gate)), pool_(handler_threads, handler_wait) {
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

bool ServiceRouter::set_handler(std::string_view path, UnaryHandler handler, Blocking blocking) {
  auto it = routes_.find(std::string(path));
  if (it == routes_.end() || it->second.server_streaming) return false;
  // The catalog statements the handler runs are cancelled with the call.
  it->second.unary = [handler = std::move(handler)](UnaryCall& call,
                                                    const google::protobuf::Message& request,
                                                    google::protobuf::Message& reply) {
    catalog::StatementCancelScope cancel(call.gate.stop_token());
    return handler(call, request, reply);
  };
  it->second.blocking = blocking;
  return true;
}

bool ServiceRouter::set_stream_handler(std::string_view path, StreamHandler handler) {
  auto it = routes_.find(std::string(path));
  if (it == routes_.end() || !it->second.server_streaming) return false;
  it->second.stream = [handler = std::move(handler)](StreamCall& call,
                                                     const google::protobuf::Message& request,
                                                     const StreamSend& send) {
    catalog::StatementCancelScope cancel(call.stop);
    return handler(call, request, send);
  };
  return true;
}

void ServiceRouter::drain() {
  std::unique_lock lock(streams_mu_);
  draining_ = true;
  for (auto& [id, stop] : streams_) stop.request_stop();
  streams_cv_.wait(lock, [&] { return streams_.empty(); });
}

std::size_t ServiceRouter::open_streams() const {
  std::lock_guard lock(streams_mu_);
  return streams_.size();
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
  if (route->server_streaming) {
    if (!route->stream)
      return new FinishReactor(*gate_, ctx, call, not_in_this_build(route->method));
    return new StreamReactor(*this, *gate_, ctx, std::move(call), *route);
  }
  if (!route->unary) return new FinishReactor(*gate_, ctx, call, not_in_this_build(route->method));
  return new UnaryReactor(*gate_, ctx, std::move(call), *route, pool_);
}

}  // namespace tavro::server
