// DoGet of a 10-million-row, 3-column scan through the Flight SQL layer on
// loopback, against the same query run by the engine in process into Arrow
// (the anchor) and against the floor: the same number of bytes written over
// a plain loopback TCP socket and read by the client. The client decodes
// every Flight data message into Arrow arrays, so DoGet and the anchor end
// with the same batches in memory.
//
// The DoGet line is run once per lever so each one's share shows in the
// same run:
//   inplace    1: the layer's send path (Arrow buffers handed to gRPC in
//              place); 0: the copying path it replaced (body copied into a
//              protobuf, the protobuf serialized into gRPC's buffer)
//   zcclient   1: the client reads raw messages and points the arrays into
//              gRPC's received slices (copying a body only when it is split
//              or misaligned); 0: the client parses FlightData protobufs
//   transport  the HTTP/2 settings of both ends (kTransports below)
// BM_FlightSplitDoGet/endpoints:N asks a layer that splits large results
// into up to N endpoints for the query's FlightInfo (answered once the plan
// is made, the rows streaming into the endpoints as the engine computes
// them) and reads every endpoint at once, one thread and channel each, as a
// client that fetches endpoints concurrently does; its figure is the whole
// result's time against BM_InProcessScan (the engine's single-threaded
// export), with the time to the first rows in the client beside it.
// BM_GrpcTransport sends the same messages, encoded once, through the
// layer's send pump with no query: gRPC's share alone.
// The figures to compare are the medians of BM_FlightDoGet/inplace:1/
// zcclient:0/transport:0 (the layer as it sends, a client decoding into
// arrays that point into each parsed body) against BM_InProcessScan and
// BM_LoopbackTcp. The raw client (zcclient:1) does not pay: gRPC hands a
// 2 MiB message over as many slices, so its body is copied once either way
// (its counters show how many bodies could be used in place).
// TAVRO_BENCH_SERVER_PROCESS=1 runs the servers in a child process, so
// client and server each have their own heap and threads. TAVRO_BENCH_MALLOPT
// raises malloc's trim and mmap thresholds to what tavro-server sets at its
// start (a process-wide setting, so the layer alone here runs without it
// unless asked): 1 for the whole process, or with the servers apart,
// server (the figure for the real server), client or both.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "Flight.grpc.pb.h"
#include "bench/engine_state_provider.h"
#include "platform/arrow/ipc.h"
#include "platform/flight/commands.h"
#include "platform/flight/flight_sql_service.h"
#include "server/allocator_arenas.h"

namespace {

using namespace tavro;
namespace protocol = ::arrow::flight::protocol;

constexpr const char* kQuery = "SELECT a, b, c FROM t";
constexpr std::int64_t kRows = 10'000'000;

using Provider = bench::EngineStateProvider;

// HTTP/2 settings tried, each applied to server and client alike.
struct Transport {
  const char* name;
  std::vector<std::pair<const char*, int>> args;
};
const std::vector<Transport> kTransports = {
    {"default", {}},
    {"frame 16M", {{GRPC_ARG_HTTP2_MAX_FRAME_SIZE, 16 * 1024 * 1024 - 1}}},
    {"window 16M", {{GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 16 * 1024 * 1024}}},
    {"no BDP probe, window 16M",
     {{GRPC_ARG_HTTP2_BDP_PROBE, 0}, {GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 16 * 1024 * 1024}}},
    {"write buffer 8M", {{GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, 8 * 1024 * 1024}}},
    {"read chunk 4M",
     {{GRPC_ARG_TCP_READ_CHUNK_SIZE, 4 * 1024 * 1024},
      {GRPC_ARG_TCP_MIN_READ_CHUNK_SIZE, 4 * 1024 * 1024}}},
    {"frame 16M, window 16M, write buffer 8M",
     {{GRPC_ARG_HTTP2_MAX_FRAME_SIZE, 16 * 1024 * 1024 - 1},
      {GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 16 * 1024 * 1024},
      {GRPC_ARG_HTTP2_WRITE_BUFFER_SIZE, 8 * 1024 * 1024}}},
};

// The send path the layer had before: each body copied into a protobuf, the
// protobuf serialized into a fresh gRPC buffer (the layer's messages are
// read back into protobufs here to reproduce both copies).
class CopyingSource final : public flight::MessageSource {
 public:
  explicit CopyingSource(std::unique_ptr<flight::MessageSource> inner) : inner_(std::move(inner)) {}
  std::expected<bool, grpc::Status> next(std::vector<flight::FlightMessage>& out) override {
    std::vector<flight::FlightMessage> in;
    auto more = inner_->next(in);
    for (auto& m : in) {
      flight::FlightData data;
      if (auto st = grpc::SerializationTraits<flight::FlightData>::Deserialize(&m, &data);
          !st.ok()) {
        return std::unexpected(st);
      }
      out.push_back(flight::wire_message(data));
    }
    return more;
  }
  void cancel() override { inner_->cancel(); }

 private:
  std::unique_ptr<flight::MessageSource> inner_;
};

class CopyingService final : public protocol::FlightService::WithRawCallbackMethod_DoGet<
                                 protocol::FlightService::CallbackService> {
 public:
  CopyingService(std::shared_ptr<engine::Engine> engine, std::uint64_t batch_rows)
      : engine_(std::move(engine)), batch_rows_(batch_rows) {}
  grpc::ServerWriteReactor<flight::FlightMessage>* DoGet(grpc::CallbackServerContext*,
                                                         const grpc::ByteBuffer*) override {
    return flight::stream_flight_data(
        pool_,
        [this](std::stop_token)
            -> std::expected<std::unique_ptr<flight::MessageSource>, grpc::Status> {
          auto conn = std::shared_ptr<engine::Connection>(*engine_->connect());
          auto stream = conn->query_arrow(kQuery, batch_rows_);
          if (!stream) return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "query"));
          return std::make_unique<CopyingSource>(
              flight::arrow_stream_source(conn, std::move(*stream)));
        });
  }

 private:
  std::shared_ptr<engine::Engine> engine_;
  std::uint64_t batch_rows_;
  flight::WorkerPool pool_{8};
};

struct Fixture {
  std::shared_ptr<engine::Engine> engine;
  std::uint64_t batch_rows = 65536;

  Fixture() {
    engine = *engine::Engine::open({});
    auto conn = *engine->connect();
    auto st = conn->execute(
        "CREATE TABLE t AS SELECT i AS a, i * 2 AS b, i / 3 AS c FROM range(10000000) r(i)");
    if (!st) std::abort();
    // The rows per engine batch the layer asks for on this schema.
    auto stream = conn->query_arrow(kQuery + std::string(" LIMIT 0"));
    ArrowSchema schema;
    if (!stream || !stream->schema(&schema)) std::abort();
    batch_rows = flight::batch_rows_for(schema);
    schema.release(&schema);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// ---- servers and clients ----------------------------------------------------

// Split: the layer splitting large results, into up to `transport`
// endpoints (its transport is the default).
enum class Kind { Copying, Layer, Replay, Split };

grpc::Service* make_service(Kind kind, std::size_t arg);

const std::vector<std::pair<const char*, int>>& transport_args(Kind kind, std::size_t transport) {
  static const std::vector<std::pair<const char*, int>> none;
  return kind == Kind::Split ? none : kTransports[transport].args;
}

// The servers started in this process, and every server's port. With
// TAVRO_BENCH_SERVER_PROCESS=1 a child process started before anything
// else runs all of them (see main), so the client's and the server's heaps
// are apart as they are in use.
struct Servers {
  std::vector<std::unique_ptr<grpc::Service>> services;
  std::vector<std::unique_ptr<grpc::Server>> servers;
  std::map<std::pair<Kind, std::size_t>, int> ports;
  bool in_child = false;
};

Servers& servers() {
  static Servers s;
  return s;
}

int serve(Kind kind, std::size_t transport) {
  auto& s = servers();
  s.services.emplace_back(make_service(kind, transport));
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(s.services.back().get());
  for (const auto& [key, value] : transport_args(kind, transport))
    builder.AddChannelArgument(key, value);
  s.servers.push_back(builder.BuildAndStart());
  if (!s.servers.back()) std::abort();
  return port;
}

int port_of(Kind kind, std::size_t transport) {
  auto& s = servers();
  auto it = s.ports.find({kind, transport});
  if (it != s.ports.end()) return it->second;
  if (s.in_child) std::abort();
  return s.ports[{kind, transport}] = serve(kind, transport);
}

struct Client {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<protocol::FlightService::Stub> stub;
};

// A client of its own: channel `lane` of several to the same server.
Client& client(Kind kind, std::size_t transport, int lane = 0) {
  static std::map<std::tuple<Kind, std::size_t, int>, Client> clients;
  auto& c = clients[{kind, transport, lane}];
  if (c.channel) return c;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  // Separate channels, so each endpoint has its own connection.
  args.SetInt("tavro.bench.lane", lane);
  for (const auto& [key, value] : transport_args(kind, transport)) args.SetInt(key, value);
  c.channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_of(kind, transport)),
                                        grpc::InsecureChannelCredentials(), args);
  c.stub = protocol::FlightService::NewStub(c.channel);
  return c;
}

void BM_InProcessScan(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto conn = *f.engine->connect();
    auto stream = conn->query_arrow(kQuery, 65536);
    if (!stream) {
      state.SkipWithError("query failed");
      return;
    }
    auto importer = tavro::arrow::StreamImporter::open(stream->get());
    std::int64_t rows = 0;
    for (;;) {
      auto batch = importer->next();
      if (!batch || !*batch) break;
      rows += (*batch)->num_rows();
    }
    if (rows != kRows) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// ---- the client's decoding --------------------------------------------------

// A FlightData message read from its wire form without protobuf: the header
// is copied (it is small), the body is pointed at where gRPC received it
// when it lies in one slice at an 8-byte boundary, and copied once into
// aligned memory otherwise.
class WireCursor {
 public:
  explicit WireCursor(std::vector<grpc::Slice> slices) : slices_(std::move(slices)) {}

  bool at_end() const { return slice_ == slices_.size(); }

  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      std::uint8_t b;
      if (!bytes(&b, 1)) return false;
      v |= std::uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }

  bool bytes(void* out, std::size_t n) {
    auto* o = static_cast<std::uint8_t*>(out);
    while (n > 0) {
      if (at_end()) return false;
      const auto& s = slices_[slice_];
      std::size_t take = std::min(n, s.size() - pos_);
      std::memcpy(o, s.begin() + pos_, take);
      o += take;
      n -= take;
      advance(take);
    }
    return true;
  }

  // n bytes as an Arrow buffer, in place when possible.
  tavro::arrow::BufferPtr buffer(std::size_t n) {
    if (n == 0) return nullptr;
    if (!at_end() && slices_[slice_].size() - pos_ >= n &&
        reinterpret_cast<std::uintptr_t>(slices_[slice_].begin() + pos_) % 8 == 0) {
      auto slice = std::make_shared<grpc::Slice>(slices_[slice_]);
      auto b = std::make_shared<tavro::arrow::Buffer>(
          slice->begin() + pos_, static_cast<std::int64_t>(n),
          std::shared_ptr<const void>(slice, slice.get()));
      advance(n);
      ++in_place;
      return b;
    }
    void* memory = std::aligned_alloc(64, (n + 63) / 64 * 64);
    std::shared_ptr<const void> owner(memory,
                                      [](const void* p) { std::free(const_cast<void*>(p)); });
    if (!bytes(memory, n)) return nullptr;
    ++copied;
    return std::make_shared<tavro::arrow::Buffer>(static_cast<const std::uint8_t*>(memory),
                                                  static_cast<std::int64_t>(n), std::move(owner));
  }

  bool skip(std::size_t n) {
    while (n > 0) {
      if (at_end()) return false;
      std::size_t take = std::min(n, slices_[slice_].size() - pos_);
      advance(take);
      n -= take;
    }
    return true;
  }

  inline static std::int64_t in_place = 0;
  inline static std::int64_t copied = 0;

 private:
  void advance(std::size_t n) {
    pos_ += n;
    if (pos_ == slices_[slice_].size()) {
      ++slice_;
      pos_ = 0;
    }
  }
  std::vector<grpc::Slice> slices_;
  std::size_t slice_ = 0;
  std::size_t pos_ = 0;
};

bool read_wire(const grpc::ByteBuffer& message, std::string& header,
               tavro::arrow::BufferPtr& body) {
  std::vector<grpc::Slice> slices;
  if (!message.Dump(&slices).ok()) return false;
  WireCursor in(std::move(slices));
  header.clear();
  body.reset();
  while (!in.at_end()) {
    std::uint64_t tag, length;
    if (!in.varint(tag) || (tag & 7) != 2 || !in.varint(length)) return false;
    if (tag >> 3 == 2) {
      header.resize(length);
      if (!in.bytes(header.data(), length)) return false;
    } else if (tag >> 3 == 1000) {
      body = in.buffer(length);
      if (length > 0 && !body) return false;
    } else if (!in.skip(length)) {
      return false;
    }
  }
  return true;
}

std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> raw_do_get(grpc::Channel& channel,
                                                                 grpc::ClientContext& context,
                                                                 const protocol::Ticket& ticket) {
  static const grpc::internal::RpcMethod method("/arrow.flight.protocol.FlightService/DoGet",
                                                grpc::internal::RpcMethod::SERVER_STREAMING);
  return std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>>(
      grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(&channel, method, &context,
                                                                    ticket));
}

// Decodes one call's messages; the rows decoded, or -1.
// `on_rows` (may be empty) hears of the first batch with rows.
std::int64_t read_protobuf(protocol::FlightService::Stub& stub, const protocol::Ticket& ticket,
                           const std::function<void()>& on_rows = {}) {
  grpc::ClientContext context;
  auto reader = stub.DoGet(&context, ticket);
  tavro::arrow::ipc::Decoder decoder;
  std::int64_t rows = 0;
  auto data = std::make_shared<protocol::FlightData>();
  while (reader->Read(data.get())) {
    const std::string& body = data->data_body();
    // The arrays point into the message's body, which they keep alive.
    auto buffer = std::make_shared<tavro::arrow::Buffer>(
        reinterpret_cast<const std::uint8_t*>(body.data()), static_cast<std::int64_t>(body.size()),
        std::shared_ptr<const void>(data));
    auto batch =
        decoder.consume(std::span(reinterpret_cast<const std::uint8_t*>(data->data_header().data()),
                                  data->data_header().size()),
                        buffer);
    if (!batch) return -1;
    if (*batch) {
      if (rows == 0 && (*batch)->num_rows() > 0 && on_rows) on_rows();
      rows += (*batch)->num_rows();
    }
    data = std::make_shared<protocol::FlightData>();
  }
  return reader->Finish().ok() ? rows : -1;
}

std::int64_t read_raw(grpc::Channel& channel, const protocol::Ticket& ticket) {
  grpc::ClientContext context;
  auto reader = raw_do_get(channel, context, ticket);
  tavro::arrow::ipc::Decoder decoder;
  std::int64_t rows = 0;
  grpc::ByteBuffer message;
  std::string header;
  tavro::arrow::BufferPtr body;
  while (reader->Read(&message)) {
    if (!read_wire(message, header, body)) return -1;
    auto batch = decoder.consume(
        std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()), body);
    if (!batch) return -1;
    if (*batch) rows += (*batch)->num_rows();
  }
  return reader->Finish().ok() ? rows : -1;
}

void BM_FlightDoGet(benchmark::State& state) {
  const bool in_place = state.range(0) != 0;
  const bool raw_client = state.range(1) != 0;
  const auto transport = static_cast<std::size_t>(state.range(2));
  auto& e = client(in_place ? Kind::Layer : Kind::Copying, transport);
  state.SetLabel(kTransports[transport].name);
  flight::sql::CommandStatementQuery command;
  command.set_query(kQuery);
  WireCursor::in_place = WireCursor::copied = 0;
  for (auto _ : state) {
    protocol::Ticket ticket;
    if (in_place) {
      grpc::ClientContext info_context;
      protocol::FlightDescriptor descriptor;
      descriptor.set_type(protocol::FlightDescriptor::CMD);
      descriptor.set_cmd(flight::pack_any(command));
      protocol::FlightInfo info;
      if (!e.stub->GetFlightInfo(&info_context, descriptor, &info).ok()) {
        state.SkipWithError("GetFlightInfo failed");
        return;
      }
      ticket = info.endpoint(0).ticket();
    }
    std::int64_t rows = raw_client ? read_raw(*e.channel, ticket) : read_protobuf(*e.stub, ticket);
    if (rows != kRows) {
      state.SkipWithError("DoGet failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  if (raw_client) {
    state.counters["bodies_in_place"] = static_cast<double>(WireCursor::in_place);
    state.counters["bodies_copied"] = static_cast<double>(WireCursor::copied);
  }
}

void BM_FlightSplitDoGet(benchmark::State& state) {
  const auto endpoints = static_cast<std::size_t>(state.range(0));
  auto& e = client(Kind::Split, endpoints);
  flight::sql::CommandStatementQuery command;
  command.set_query(kQuery);
  std::int64_t served = 0;
  std::chrono::steady_clock::duration info_time{}, first_time{};
  for (auto _ : state) {
    auto asked = std::chrono::steady_clock::now();
    std::once_flag first;
    grpc::ClientContext info_context;
    protocol::FlightDescriptor descriptor;
    descriptor.set_type(protocol::FlightDescriptor::CMD);
    descriptor.set_cmd(flight::pack_any(command));
    protocol::FlightInfo info;
    if (!e.stub->GetFlightInfo(&info_context, descriptor, &info).ok()) {
      state.SkipWithError("GetFlightInfo failed");
      return;
    }
    info_time += std::chrono::steady_clock::now() - asked;
    served = info.endpoint_size();
    std::vector<std::int64_t> rows(info.endpoint_size(), -1);
    {
      std::vector<std::jthread> readers;
      for (int i = 0; i < info.endpoint_size(); ++i) {
        readers.emplace_back([&, i] {
          rows[i] = read_protobuf(
              *client(Kind::Split, endpoints, i).stub, info.endpoint(i).ticket(), [&] {
                std::call_once(first,
                               [&] { first_time += std::chrono::steady_clock::now() - asked; });
              });
        });
      }
    }
    std::int64_t total = 0;
    for (auto r : rows) total = r < 0 || total < 0 ? -1 : total + r;
    if (total != kRows) {
      state.SkipWithError("DoGet failed");
      return;
    }
  }
  state.counters["endpoints"] = static_cast<double>(served);
  // The share of GetFlightInfo (the plan made and the query started) per
  // iteration, and the time from asking to the first rows in the client.
  state.counters["info_ms"] =
      std::chrono::duration<double, std::milli>(info_time).count() / state.iterations();
  state.counters["first_batch_ms"] =
      std::chrono::duration<double, std::milli>(first_time).count() / state.iterations();
  state.SetItemsProcessed(state.iterations() * kRows);
}

// ---- the transport alone -----------------------------------------------------

// The messages of one DoGet of the query, encoded once (in place).
const std::vector<flight::FlightMessage>& doget_messages() {
  static std::vector<flight::FlightMessage> messages = [] {
    auto& f = fixture();
    auto conn = std::shared_ptr<engine::Connection>(*f.engine->connect());
    auto stream = conn->query_arrow(kQuery, f.batch_rows);
    auto source = flight::arrow_stream_source(conn, std::move(*stream));
    std::vector<flight::FlightMessage> all;
    for (;;) {
      std::vector<flight::FlightMessage> out;
      auto more = source->next(out);
      for (auto& m : out) all.push_back(std::move(m));
      if (!more || !*more) break;
    }
    return all;
  }();
  return messages;
}

// Sends the prepared messages through the layer's send pump: gRPC's share
// of DoGet with no query and no encoding.
class ReplaySource final : public flight::MessageSource {
 public:
  std::expected<bool, grpc::Status> next(std::vector<flight::FlightMessage>& out) override {
    const auto& all = doget_messages();
    if (next_ == all.size()) return false;
    out.push_back(all[next_++]);  // shares the slices
    return true;
  }

 private:
  std::size_t next_ = 0;
};

class ReplayService final : public protocol::FlightService::WithRawCallbackMethod_DoGet<
                                protocol::FlightService::CallbackService> {
 public:
  grpc::ServerWriteReactor<flight::FlightMessage>* DoGet(grpc::CallbackServerContext*,
                                                         const grpc::ByteBuffer*) override {
    return flight::stream_flight_data(
        pool_,
        [](std::stop_token) -> std::expected<std::unique_ptr<flight::MessageSource>, grpc::Status> {
          return std::make_unique<ReplaySource>();
        });
  }

 private:
  flight::WorkerPool pool_{8};
};

grpc::Service* make_service(Kind kind, std::size_t arg) {
  auto& f = fixture();
  switch (kind) {
    case Kind::Copying: return new CopyingService(f.engine, f.batch_rows);
    case Kind::Layer: return new flight::FlightSqlService(std::make_shared<Provider>(f.engine));
    case Kind::Replay: return new ReplayService();
    case Kind::Split: {
      flight::FlightSqlOptions options;
      options.max_endpoints = arg;
      return new flight::FlightSqlService(std::make_shared<Provider>(f.engine), options);
    }
  }
  return nullptr;
}

void BM_GrpcTransport(benchmark::State& state) {
  const auto transport = static_cast<std::size_t>(state.range(0));
  state.SetLabel(kTransports[transport].name);
  const auto& messages = doget_messages();
  std::int64_t bytes = 0;
  for (const auto& m : messages) bytes += static_cast<std::int64_t>(m.Length());
  auto& e = client(Kind::Replay, transport);
  for (auto _ : state) {
    grpc::ClientContext context;
    auto reader = raw_do_get(*e.channel, context, protocol::Ticket());
    grpc::ByteBuffer message;
    std::int64_t got = 0;
    while (reader->Read(&message)) got += static_cast<std::int64_t>(message.Length());
    if (!reader->Finish().ok() || got != bytes) {
      state.SkipWithError("transport failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// ---- the floor ---------------------------------------------------------------

// The bytes one DoGet of the query puts on the wire (message payloads).
std::int64_t doget_wire_bytes() {
  std::int64_t total = 0;
  for (const auto& m : doget_messages()) total += static_cast<std::int64_t>(m.Length());
  return total;
}

// A writer thread on one end of a loopback TCP connection sends `bytes`
// from memory in 2 MiB writes for each one-byte request; the client reads
// them into a 2 MiB buffer.
class LoopbackPair {
 public:
  explicit LoopbackPair(std::int64_t bytes) : bytes_(bytes) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client_, reinterpret_cast<sockaddr*>(&addr), len) != 0) std::abort();
    server_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    int one = 1;
    ::setsockopt(server_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    writer_ = std::thread([this] { serve(); });
  }
  ~LoopbackPair() {
    ::shutdown(client_, SHUT_RDWR);
    writer_.join();
    ::close(client_);
    ::close(server_);
  }

  std::int64_t fetch() {
    char request = 1;
    if (::send(client_, &request, 1, 0) != 1) return -1;
    std::int64_t got = 0;
    while (got < bytes_) {
      auto n =
          ::recv(client_, buffer_.data(), std::min<std::int64_t>(buffer_.size(), bytes_ - got), 0);
      if (n <= 0) return -1;
      got += n;
    }
    return got;
  }

 private:
  void serve() {
    std::string chunk(2 * 1024 * 1024, 'x');
    char request;
    while (::recv(server_, &request, 1, 0) == 1) {
      for (std::int64_t sent = 0; sent < bytes_;) {
        auto n =
            ::send(server_, chunk.data(), std::min<std::int64_t>(chunk.size(), bytes_ - sent), 0);
        if (n <= 0) return;
        sent += n;
      }
    }
  }
  std::int64_t bytes_;
  int client_ = -1, server_ = -1;
  std::thread writer_;
  std::string buffer_ = std::string(2 * 1024 * 1024, '\0');
};

void BM_LoopbackTcp(benchmark::State& state) {
  const std::int64_t bytes = doget_wire_bytes();
  static LoopbackPair pair(bytes);
  for (auto _ : state) {
    if (pair.fetch() != bytes) {
      state.SkipWithError("loopback read failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

constexpr int kRepetitions = 7;

BENCHMARK(BM_InProcessScan)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Repetitions(kRepetitions);
BENCHMARK(BM_LoopbackTcp)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Repetitions(kRepetitions);
BENCHMARK(BM_GrpcTransport)
    ->ArgName("transport")
    ->DenseRange(0, 6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Repetitions(kRepetitions);
BENCHMARK(BM_FlightSplitDoGet)
    ->ArgName("endpoints")
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Repetitions(kRepetitions);
BENCHMARK(BM_FlightDoGet)
    ->ArgNames({"inplace", "zcclient", "transport"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Args({1, 1, 2})
    ->Args({1, 1, 3})
    ->Args({1, 1, 4})
    ->Args({1, 1, 5})
    ->Args({1, 1, 6})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2)
    ->Repetitions(kRepetitions);

}  // namespace

namespace {

// Keeps freed memory in the heap instead of returning it (and faulting it
// back in) on every 2 MiB message, as tavro-server does at its start.
void raise_malloc_thresholds() {
  mallopt(M_MMAP_THRESHOLD, server::kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, server::kTrimThreshold);
}

// Starts every server the benchmarks use in a child process and learns
// their ports; the child lives until this process ends.
void start_server_process(bool raise_thresholds) {
  std::vector<std::pair<Kind, std::size_t>> served = {
      {Kind::Copying, 0}, {Kind::Split, 2}, {Kind::Split, 4}, {Kind::Split, 8}};
  for (std::size_t t = 0; t < kTransports.size(); ++t) {
    served.emplace_back(Kind::Layer, t);
    served.emplace_back(Kind::Replay, t);
  }
  int ports[2], hold[2];
  if (::pipe(ports) != 0 || ::pipe(hold) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(ports[0]);
    ::close(hold[1]);
    if (raise_thresholds) raise_malloc_thresholds();
    for (const auto& [kind, transport] : served) {
      int port = serve(kind, transport);
      if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(1);
    }
    ::close(ports[1]);
    char c;
    while (::read(hold[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ports[1]);
  ::close(hold[0]);
  auto& s = servers();
  s.in_child = true;
  for (const auto& key : served) {
    int port = 0;
    if (::read(ports[0], &port, sizeof port) != sizeof port) std::abort();
    s.ports[key] = port;
  }
  ::close(ports[0]);
  // hold[1] stays open: the child ends when this process does.
}

}  // namespace

// TAVRO_BENCH_MALLOPT=1 raises malloc's thresholds for the whole process;
// with TAVRO_BENCH_SERVER_PROCESS=1 (servers in a child process) it may
// instead name the side: server, client or both.
int main(int argc, char** argv) {
  const std::string mallopt_for =
      std::getenv("TAVRO_BENCH_MALLOPT") ? std::getenv("TAVRO_BENCH_MALLOPT") : "";
  const char* split = std::getenv("TAVRO_BENCH_SERVER_PROCESS");
  const bool server_process = split && *split == '1';
  const bool server_side = mallopt_for == "1" || mallopt_for == "both" || mallopt_for == "server";
  const bool client_side = mallopt_for == "1" || mallopt_for == "both" || mallopt_for == "client";
  // Before any thread exists (gRPC's or the engine's).
  if (server_process) start_server_process(server_side);
  if (client_side || (!server_process && server_side)) raise_malloc_thresholds();
  benchmark::AddCustomContext("servers", server_process ? "in a child process" : "in this process");
  benchmark::AddCustomContext("malloc thresholds raised (mmap 32 MiB, trim 32 MiB)",
                              server_process
                                  ? (server_side && client_side ? "server and client"
                                     : server_side              ? "server"
                                     : client_side              ? "client"
                                                                : "nowhere")
                                  : (server_side || client_side ? "whole process" : "nowhere"));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
