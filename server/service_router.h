#pragma once

// The one router of every tavro.v1 client service on the main listener. gRPC
// hands it each call whose path no registered service claims (Flight SQL is
// registered on its own); the router matches the whole path, byte for byte,
// against the method table built from the services' descriptors and answers:
//   - a call the gate refused: that refusal;
//   - a path that names no mounted method: UNIMPLEMENTED with no message;
//   - a method whose handler this build does not have: UNIMPLEMENTED
//     "<Method> is not available in this build";
//   - otherwise the request is checked (wire/decode_check.h) and parsed
//     before the handler sees it, so a handler only ever gets a valid
//     message. A unary handler runs on a thread of the router's handler
//     pool (server/handler_pool.h), never on the router's queue threads, and
//     answers with its reply or a status; a call that finds no pool thread
//     free within the pool's wait is refused DEADLINE_EXCEEDED without
//     running. A handler that only reads memory may run on the queue
//     thread at once. A streaming handler runs on its own thread and sends
//     its messages one by one, then its status.
// The router serves its calls on gRPC's completion-queue API from a few
// threads of its own (kRouterQueues), each polling one queue: gRPC's
// callback API runs every callback service of the process on one shared
// queue drained by half the cores, and the hand-offs between those threads
// kept eight connections from doing much more than three times the calls of
// one. A reactor's work on the queue threads is short (read, check, parse,
// write); what blocks goes to the handler pool.
// Every call passes the call gate (server/call_gate.h) first, unknown paths
// included, so each is counted and bounded before its path is looked at;
// the router gives the call's status to the gate just before sending it, so
// its permits are back before the client sees the end. A handler runs inside
// the call's request span, and inside a catalog cancel scope of the call's
// stop token: when the call is stopped, the catalog statement the handler
// is running is cancelled in the database. TriggerService is mounted only with the event
// tier, EvalService only with the eval tier.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include <thread>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "db/config/config.h"
#include "server/handler_pool.h"
#include "server/service_tiers.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace tavro::server {

class CallGate;
class GateCall;

// What a handler knows of its call: the gRPC context and the gate's record
// (tenant, stop token, deadline).
struct UnaryCall {
  grpc::ServerContextBase& context;
  GateCall& gate;
};

// A unary method's handler: reads the parsed request, fills the reply.
using UnaryHandler = std::function<grpc::Status(UnaryCall&, const google::protobuf::Message&,
                                                google::protobuf::Message&)>;
// Whether a unary handler may block (catalog, store or engine work: it runs
// on the handler pool) or only reads memory and answers at once (it runs
// on the queue thread that read its request).
enum class Blocking : std::uint8_t { Yes, No };

// What a server-streaming handler knows of its call. `stop` is requested
// when the client goes away, the call's time limit passes or the server
// drains; a handler that waits must wake on it.
struct StreamCall {
  grpc::ServerContextBase& context;
  GateCall& gate;
  std::stop_token stop;
};
// Writes one message and waits until it is on its way; false once the call
// is over (cancelled, or the server drains), after which nothing more is
// sent.
using StreamSend = std::function<bool(const google::protobuf::Message&)>;
// A server-streaming handler runs on a thread of its own, sends its
// messages one at a time, and returns the call's final status. A stream
// ended by the drain finishes UNAVAILABLE "server draining" whatever the
// handler returns.
using StreamHandler =
    std::function<grpc::Status(StreamCall&, const google::protobuf::Message&, const StreamSend&)>;

// The threads of the handler pool for these limits: a quarter of the
// server-wide in-flight permits (rounded up), so a quarter of the admitted
// calls can block at once and the others wait for a thread within their
// permits; 64 when the in-flight budget is unbounded.
std::size_t handler_threads_for(const config::LimitsConfig& limits);
// How long an admitted unary call waits for a free handler thread before
// it is refused.
inline constexpr std::chrono::seconds kHandlerWait{2};

// "no handler thread became free within 2s (server.limits.max_in_flight)"
grpc::Status no_handler_thread_status(std::chrono::seconds wait);

// The completion queues (and threads) of the router. Two served more calls
// over eight loopback connections than one, four or eight did: each added
// thread adds wake-ups between gRPC's pollers that cost more than it runs.
inline constexpr std::size_t kRouterQueues = 2;
// Calls requested ahead on each queue, so a burst of new calls does not wait
// for the queue thread to ask for the next one.
inline constexpr std::size_t kRequestsAhead = 8;

class RouterCall;

class ServiceRouter final {
 public:
  // gate: null gives the router a gate of its own with no limits.
  ServiceRouter(const ServiceSet& tiers, std::shared_ptr<CallGate> gate,
                std::size_t handler_threads = 64,
                std::chrono::steady_clock::duration handler_wait = kHandlerWait);
  // Stops the router if stop() has not run.
  ~ServiceRouter();
  ServiceRouter(const ServiceRouter&) = delete;
  ServiceRouter& operator=(const ServiceRouter&) = delete;

  // Registers the router on the builder: the generic service that takes
  // every call no other service claims, and the router's queues.
  void register_on(grpc::ServerBuilder& builder);
  // Begins taking calls; once, after the server built from that builder has
  // started.
  void start();
  // Shuts the router's queues down, drains them and joins their threads.
  // Call it after the server's Shutdown() and before the server is
  // destroyed: gRPC completes the calls it had been asked for against the
  // server object. Later calls do nothing.
  void stop();

  struct Route {
    std::string method;  // the method's name, as the not-built text names it
    const google::protobuf::Descriptor* request = nullptr;
    const google::protobuf::Descriptor* response = nullptr;
    bool server_streaming = false;
    Blocking blocking = Blocking::Yes;
    UnaryHandler unary;    // empty: not in this build
    StreamHandler stream;  // for a server-streaming method
  };

  // Gives a mounted unary method its handler; false when the path names no
  // mounted unary method.
  bool set_handler(std::string_view path, UnaryHandler handler, Blocking blocking = Blocking::Yes);
  // Gives a mounted server-streaming method its handler; false when the path
  // names no mounted streaming method.
  bool set_stream_handler(std::string_view path, StreamHandler handler);
  // Ends every open stream with UNAVAILABLE "server draining" and answers
  // every stream that starts later the same way; unary calls are not
  // touched. Returns when no stream handler runs any more.
  void drain();
  std::size_t open_streams() const;
  const Route* find(std::string_view path) const;
  std::size_t route_count() const { return routes_.size(); }

 private:
  friend class RouterCall;
  // Asks gRPC for the next call on this queue.
  void request_call(grpc::ServerCompletionQueue* queue);
  void poll(grpc::ServerCompletionQueue* queue);

  std::unordered_map<std::string, Route> routes_;
  std::shared_ptr<CallGate> gate_;
  HandlerPool pool_;
  // The stop sources of the streams whose handlers run.
  mutable std::mutex streams_mu_;
  std::condition_variable streams_cv_;
  std::unordered_map<std::uint64_t, std::stop_source> streams_;
  std::uint64_t next_stream_ = 0;
  bool draining_ = false;

  grpc::AsyncGenericService service_;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
  std::vector<std::thread> pollers_;
  bool stopped_ = false;
};

// The codec settings of the main listener: requests up to max_message_bytes
// (a larger one is refused by gRPC before it is read), identity encoding
// only (a compressed request is refused by gRPC, never decompressed), no
// limit on replies.
void apply_codec_settings(grpc::ServerBuilder& builder, std::uint64_t max_message_bytes);

// The final status of a stream ended by the drain.
grpc::Status draining_status();

// The status of a method that this build does not serve.
grpc::Status not_in_this_build(std::string_view method);

}  // namespace tavro::server
