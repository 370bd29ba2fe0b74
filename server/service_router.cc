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

}  // namespace

// One call on the router's queue, from the moment gRPC hands it over to its
// end. Every operation started on the call, and every thread that works on
// it away from the queue (a pool task, a stream's handler), holds a
// reference; the call leaves the gate and is deleted when the last one goes,
// which is never before gRPC has reported the call done.
class RouterCall {
 public:
  RouterCall(ServiceRouter& router, grpc::ServerCompletionQueue* queue)
      : router_(router), queue_(queue) {
    // Reported at the call's end, and at once when the client cancels it.
    context_.AsyncNotifyWhenDone(&done_);
  }

  grpc::GenericServerContext* context() { return &context_; }
  grpc::GenericServerAsyncReaderWriter* stream() { return &stream_; }
  void* accept_tag() { return &accept_; }

  // Runs on the queue's thread for each finished operation.
  static void on_event(void* tag, bool ok) {
    auto* t = static_cast<Tag*>(tag);
    t->call->handle(t->op, ok);
  }

 private:
  enum class Op : std::uint8_t { Accept, Read, Write, Finish, Done };
  struct Tag {
    RouterCall* call;
    Op op;
  };

  void handle(Op op, bool ok) {
    switch (op) {
      case Op::Accept:
        if (!ok) {
          // The server is shutting down: the call never began, and gRPC
          // reports nothing more of it.
          delete this;
          return;
        }
        router_.request_call(queue_);
        refs_.store(1);  // the done report
        begin();
        return;
      case Op::Read: on_read(ok); break;
      case Op::Write: {
        std::lock_guard lock(mu_);
        writing_ = false;
        if (!ok) over_ = true;
      }
        cv_.notify_all();
        break;
      case Op::Finish: break;
      case Op::Done:
        if (context_.IsCancelled()) on_cancel();
        break;
    }
    release();
  }

  void hold() { refs_.fetch_add(1); }
  void release() {
    if (refs_.fetch_sub(1) != 1) return;
    router_.gate_->leave(static_cast<grpc::ServerContextBase*>(&context_));
    delete this;
  }

  void begin() {
    auto& gate = *router_.gate_;
    call_ = gate.enter(&context_, context_.method());
    if (call_->refusal()) return finish(*call_->refusal());
    route_ = router_.find(context_.method());
    if (!route_) return finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    if (route_->server_streaming ? !route_->stream : !route_->unary)
      return finish(not_in_this_build(route_->method));
    hold();
    stream_.Read(&request_, &read_);
  }

  void on_cancel() {
    call_->stop();
    {
      std::lock_guard lock(mu_);
      over_ = true;
    }
    cv_.notify_all();
    stop_.request_stop();
  }

  // The call's status goes through the gate just before it is sent, so its
  // permits are back before the client sees the end.
  void finish(grpc::Status status) { finish_as_is(call_->finish(std::move(status))); }
  void finish_as_is(const grpc::Status& status) {
    hold();
    stream_.Finish(status, &finish_);
  }

  void on_read(bool ok) {
    if (!ok) return finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
    auto* factory = google::protobuf::MessageFactory::generated_factory();
    request_message_.reset(factory->GetPrototype(route_->request)->New());
    if (auto refused = parse_request(request_, *route_, *request_message_)) return finish(*refused);
    if (route_->server_streaming) return start_stream();
    if (route_->blocking == Blocking::No) return answer();
    auto& pool = router_.pool_;
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(pool.wait());
    hold();
    pool.submit(
        [this] {
          answer();
          release();
        },
        [this, wait] {
          router_.gate_->metrics().record_refusal(refusal_reason(RefusedBound::Timeout));
          finish(no_handler_thread_status(wait));
          release();
        });
  }

  void answer() {
    // The client went away or the call's time ran out while it waited.
    if (call_->stop_token().stop_requested())
      return finish(grpc::Status(grpc::StatusCode::CANCELLED, "the call ended before it ran"));
    auto* factory = google::protobuf::MessageFactory::generated_factory();
    std::unique_ptr<google::protobuf::Message> reply(
        factory->GetPrototype(route_->response)->New());
    grpc::Status status;
    {
      log::SpanContext::Enter in_span(call_->span());
      UnaryCall call{context_, *call_};
      status = route_->unary(call, *request_message_, *reply);
    }
    if (!status.ok()) return finish(std::move(status));
    call_->note_head_sent();
    status = call_->finish(grpc::Status::OK);
    // A call cut short by its time limit answers with the limit, not its
    // late reply.
    if (!status.ok()) return finish_as_is(status);
    std::string out = reply->SerializeAsString();
    grpc::Slice slice(out);
    reply_ = grpc::ByteBuffer(&slice, 1);
    hold();
    stream_.WriteAndFinish(reply_, grpc::WriteOptions(), grpc::Status::OK, &finish_);
  }

  // A server-streaming handler runs on a thread of its own and hands each
  // message to the queue, waiting until gRPC has taken it, so a client that
  // stops reading holds the handler at its next send.
  void start_stream() {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(router_.streams_mu_);
      if (router_.draining_) return finish(draining_status());
      id = router_.next_stream_++;
      router_.streams_.emplace(id, stop_);
    }
    hold();
    std::thread([this, id] {
      grpc::Status status;
      {
        // The gate's own stop (the call's time limit) stops the handler
        // too.
        std::stop_callback on_gate(call_->stop_token(), [this] { stop_.request_stop(); });
        log::SpanContext::Enter in_span(call_->span());
        StreamCall call{context_, *call_, stop_.get_token()};
        StreamSend send = [this](const google::protobuf::Message& m) { return send_one(m); };
        status = route_->stream(call, *request_message_, send);
      }
      bool drained = false;
      {
        std::lock_guard lock(router_.streams_mu_);
        drained = router_.draining_;
        router_.streams_.erase(id);
      }
      router_.streams_cv_.notify_all();
      finish(drained ? draining_status() : std::move(status));
      release();
    }).detach();
  }

  bool send_one(const google::protobuf::Message& message) {
    std::unique_lock lock(mu_);
    if (over_ || stop_.stop_requested()) return false;
    std::string out = message.SerializeAsString();
    grpc::Slice slice(out);
    reply_ = grpc::ByteBuffer(&slice, 1);
    writing_ = true;
    call_->note_head_sent();
    hold();
    stream_.Write(reply_, &write_);
    // One write at a time: the buffer stays until gRPC reports it sent, and
    // the call's status is not started while a write is out.
    cv_.wait(lock, [&] { return !writing_; });
    call_->touch();
    return !over_ && !stop_.stop_requested();
  }

  ServiceRouter& router_;
  grpc::ServerCompletionQueue* queue_;
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_{&context_};
  Tag accept_{this, Op::Accept};
  Tag read_{this, Op::Read};
  Tag write_{this, Op::Write};
  Tag finish_{this, Op::Finish};
  Tag done_{this, Op::Done};
  std::atomic<int> refs_{0};

  std::shared_ptr<GateCall> call_;
  const ServiceRouter::Route* route_ = nullptr;
  grpc::ByteBuffer request_;
  std::unique_ptr<google::protobuf::Message> request_message_;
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

void ServiceRouter::register_on(grpc::ServerBuilder& builder) {
  builder.RegisterAsyncGenericService(&service_);
  for (std::size_t i = 0; i < kRouterQueues; ++i) queues_.push_back(builder.AddCompletionQueue());
}

void ServiceRouter::start() {
  for (auto& queue : queues_) {
    for (std::size_t i = 0; i < kRequestsAhead; ++i) request_call(queue.get());
    pollers_.emplace_back([this, q = queue.get()] { poll(q); });
  }
}

void ServiceRouter::request_call(grpc::ServerCompletionQueue* queue) {
  auto* call = new RouterCall(*this, queue);
  service_.RequestCall(call->context(), call->stream(), queue, queue, call->accept_tag());
}

void ServiceRouter::poll(grpc::ServerCompletionQueue* queue) {
  void* tag = nullptr;
  bool ok = false;
  while (queue->Next(&tag, &ok)) RouterCall::on_event(tag, ok);
}

void ServiceRouter::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& queue : queues_) queue->Shutdown();
  for (auto& poller : pollers_) poller.join();
  // Queues no thread polled (the server never started) are drained here.
  if (pollers_.empty())
    for (auto& queue : queues_) poll(queue.get());
}

ServiceRouter::~ServiceRouter() {
  stop();
}

}  // namespace tavro::server
