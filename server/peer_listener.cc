#include "server/peer_listener.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <fmt/format.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "platform/telemetry/log.h"
#include "server/peer_service.h"
#include "server/server_metrics.h"
#include "server/service_router.h"
#include "tavro/v1/peer.pb.h"
#include "wire/decode_check.h"
#include "wire/peer/peer_messages.h"

namespace tavro::server {

namespace pb = v1::peer;

bool peer_token_matches(std::string_view expected, std::string_view given) {
  // Digests of equal length hide the lengths as well as the contents.
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

namespace {

std::optional<std::string_view> header(const grpc::GenericCallbackServerContext& ctx,
                                       std::string_view name) {
  const auto& metadata = ctx.client_metadata();
  auto it = metadata.find(grpc::string_ref(name.data(), name.size()));
  if (it == metadata.end()) return std::nullopt;
  return std::string_view(it->second.data(), it->second.size());
}

class StatusReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit StatusReactor(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

enum class Method { SegmentSearch, ExactRescore };

class UnaryPeerReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnaryPeerReactor(Method method, std::shared_ptr<const PeerService> service,
                   std::optional<TenantId> tenant)
      : method_(method), service_(std::move(service)), tenant_(std::move(tenant)) {
    StartRead(&request_);
  }
  void OnDone() override { delete this; }
  void OnReadDone(bool ok) override {
    if (!ok) return Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (!request_.Dump(&slices).ok())
      return Finish(grpc::Status(grpc::StatusCode::INTERNAL, "failed to read the request message"));
    for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    std::string out;
    grpc::Status status = method_ == Method::SegmentSearch
                              ? serve<pb::SegmentSearchRequest, pb::SegmentSearchResponse>(
                                    bytes, out, &PeerService::segment_search)
                              : serve<pb::ExactRescoreRequest, pb::ExactRescoreResponse>(
                                    bytes, out, &PeerService::exact_rescore);
    if (!status.ok()) return Finish(std::move(status));
    grpc::Slice slice(out);
    reply_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

 private:
  template <typename Request, typename Response, typename Handler>
  grpc::Status serve(const std::string& bytes, std::string& out, Handler handler) {
    if (auto failure = wire::check_encoding(*Request::descriptor(), bytes))
      return grpc::Status(grpc::StatusCode::INTERNAL, *failure);
    Request request;
    if (!request.ParseFromString(bytes))
      return grpc::Status(grpc::StatusCode::INTERNAL, "failed to decode Protobuf message");
    Response reply;
    grpc::Status status = ((*service_).*handler)(request, tenant_, reply);
    if (status.ok()) out = reply.SerializeAsString();
    return status;
  }

  Method method_;
  std::shared_ptr<const PeerService> service_;
  std::optional<TenantId> tenant_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
};

}  // namespace

class PeerListener::Router final : public grpc::CallbackGenericService {
 public:
  Router(std::optional<std::string> token, std::shared_ptr<const PeerService> service,
         std::shared_ptr<ServerMetrics> metrics)
      : token_(std::move(token)), service_(std::move(service)), metrics_(std::move(metrics)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    const std::string& path = ctx->method();
    count_request(*metrics_, path);
    if (token_) {
      auto given = header(*ctx, wire::kPeerTokenHeader);
      if (!given || !peer_token_matches(*token_, *given))
        return new StatusReactor(
            grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing or wrong peer token"));
    }
    Method method;
    if (path == wire::kSegmentSearchPath)
      method = Method::SegmentSearch;
    else if (path == wire::kExactRescorePath)
      method = Method::ExactRescore;
    else
      return new StatusReactor(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    std::optional<TenantId> tenant;
    if (auto text = header(*ctx, wire::kPeerTenantHeader)) {
      auto read = read_uuid(*text);
      std::optional<TenantId> id = read.bytes ? TenantId::from_bytes(*read.bytes) : std::nullopt;
      if (!id)
        return new StatusReactor(
            grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                         fmt::format("{} is not a tenant id", wire::kPeerTenantHeader)));
      tenant = *id;
    }
    return new UnaryPeerReactor(method, service_, std::move(tenant));
  }

 private:
  std::optional<std::string> token_;
  std::shared_ptr<const PeerService> service_;
  std::shared_ptr<ServerMetrics> metrics_;
};

ServerResult<std::unique_ptr<PeerListener>> PeerListener::bind(
    PeerListenerOptions options, std::shared_ptr<const PeerService> service,
    std::shared_ptr<ServerMetrics> metrics) {
  std::unique_ptr<PeerListener> listener(new PeerListener());
  listener->router_ =
      std::make_unique<Router>(std::move(options.token), std::move(service), std::move(metrics));
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(options.bind, grpc::InsecureServerCredentials(), &port);
  apply_codec_settings(builder, options.max_message_bytes);
  builder.RegisterCallbackGenericService(listener->router_.get());
  listener->server_ = builder.BuildAndStart();
  if (!listener->server_ || port == 0)
    return std::unexpected(
        ServerError::Io{fmt::format("could not bind the peer listener on {}", options.bind)});
  const auto colon = options.bind.rfind(':');
  listener->address_ = fmt::format("{}:{}", options.bind.substr(0, colon), port);
  log::info("tavro_server::runtime", "peer listener listening (tavro.v1.peer.PeerService)",
            {{"address", fmt::format("Some({})", listener->address_)}});
  return listener;
}

PeerListener::~PeerListener() {
  stop();
}

void PeerListener::stop() {
  if (server_) server_->Shutdown();
}

}  // namespace tavro::server
