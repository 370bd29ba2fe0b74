#include "server/side_channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "base/uuid_text.h"
#include "base/version.h"
#include "platform/telemetry/log.h"
#include "server/cli.h"
#include "server/socket_address.h"
#include "server/status_mapping.h"

namespace tavro::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> BoundedCheck::check() {
  std::shared_future<std::optional<std::string>> f;
  {
    std::lock_guard lock(mu_);
    bool running = in_flight_.valid() &&
                   in_flight_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    if (!running) {
      std::packaged_task<std::optional<std::string>()> task(check_);
      in_flight_ = task.get_future().share();
      // Detached: a check that never returns holds one thread, and no later
      // probe starts another while it is stuck.
      std::thread(std::move(task)).detach();
    }
    f = in_flight_;
  }
  if (f.wait_for(timeout_) != std::future_status::ready)
    return fmt::format("catalog did not answer within {}ms", timeout_.count());
  return f.get();
}

std::optional<std::string> Readiness::detail() {
  if (draining_.load()) return "draining";
  if (!preload_complete_.load())
    return fmt::format("preloading {}/{}", preloaded_.load(), preload_total_.load());
  return gate_ ? gate_->check() : std::nullopt;
}

namespace {

HttpResponse json_response(unsigned status, const nlohmann::ordered_json& body) {
  return HttpResponse{status, "application/json", body.dump(), {}};
}

}  // namespace

HttpResponse HealthRouter::healthz() {
  auto snap = probe_->snapshot();
  nlohmann::ordered_json j;
  if (snap.lease_keeper && snap.claim_loop != "failed") {
    j["status"] = "ok";
    j["version"] = tavro::kVersion;
    j["lease_keeper"] = true;
    j["claim_loop"] = snap.claim_loop;
    return json_response(200, j);
  }
  j["status"] = "unhealthy";
  j["lease_keeper"] = snap.lease_keeper;
  j["claim_loop"] = snap.claim_loop;
  return json_response(503, j);
}

HttpResponse HealthRouter::readyz() {
  nlohmann::ordered_json j;
  if (auto detail = readiness_->detail()) {
    j["status"] = "not_ready";
    j["detail"] = *detail;
    return json_response(503, j);
  }
  j["status"] = "ready";
  return json_response(200, j);
}

HttpResponse HealthRouter::metrics() {
  metrics_->refresh_sampled();
  return HttpResponse{200, "text/plain; version=0.0.4", metrics_->encode(), {}};
}

HttpResponse HealthRouter::route(std::string_view method, std::string_view target) {
  auto q = target.find('?');
  std::string_view path = q == std::string_view::npos ? target : target.substr(0, q);
  HttpResponse (HealthRouter::*handler)() = nullptr;
  if (path == "/healthz")
    handler = &HealthRouter::healthz;
  else if (path == "/readyz")
    handler = &HealthRouter::readyz;
  else if (path == "/metrics")
    handler = &HealthRouter::metrics;
  if (!handler) {
    auto e = not_found_fallback();
    return HttpResponse{e.status, "application/json", e.body(), {}};
  }
  if (method != "GET" && method != "HEAD")
    return HttpResponse{405, "text/plain; charset=utf-8", "", {{"Allow", "GET, HEAD"}}};
  return (this->*handler)();
}

struct SideChannel::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  std::atomic<int> sessions{0};
  // Connections taken past the cap, each for one probe (see accept_loop).
  std::atomic<int> probes{0};
  int max_sessions = 512;
  std::atomic<bool> stopping{false};
  std::once_flag failed;
};

namespace {

// Requests on one connection at most this long apart are served on it.
constexpr auto kIdleTimeout = std::chrono::seconds(10);
// Past the cap this many more connections are served one request each,
// read within the probe limit: held connections keep other clients off, not
// the supervisor's probes. Past both a connection is answered 503 at once.
constexpr int kProbeLane = 64;
constexpr auto kProbeTimeout = std::chrono::seconds(1);
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

bool probe_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  return path == "/healthz" || path == "/readyz";
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<HealthRouter> router,
                                       SideChannel::Impl* impl, bool probe_only) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer(8192);
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(8192);
    stream.expires_after(probe_only ? kProbeTimeout : kIdleTimeout);
    auto [ec, n] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto& req = parser.get();
    std::string method(req.method_string());
    std::string_view target(req.target().data(), req.target().size());
    auto answer = probe_only && !probe_path(target) ? HttpResponse{503, "", "", {}}
                                                    : router->route(method, target);
    http::response<http::string_body> res{static_cast<http::status>(answer.status), req.version()};
    res.set(http::field::server, "tavro-server");
    if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
    for (const auto& [k, v] : answer.headers) res.set(k, v);
    bool head = req.method() == http::verb::head;
    res.body() = std::move(answer.body);
    res.prepare_payload();
    if (head) res.body().clear();
    res.keep_alive(req.keep_alive() && !impl->stopping.load() && !probe_only);
    bool keep = res.keep_alive();
    stream.expires_after(kIdleTimeout);
    http::serializer<false, http::string_body> sr{res};
    if (head) sr.split(true);
    beast::error_code wec;
    if (head) {
      co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, wec));
    } else {
      co_await http::async_write(stream, sr, asio::redirect_error(asio::use_awaitable, wec));
    }
    if (wec || !keep) break;
  }
  beast::error_code ignore;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignore);
  (probe_only ? impl->probes : impl->sessions).fetch_sub(1);
}

asio::awaitable<void> accept_loop(SideChannel::Impl* impl, std::shared_ptr<HealthRouter> router,
                                  std::function<void(std::string)> on_failure) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (impl->stopping.load()) co_return;
    if (ec) {
      // Running out of descriptors or a connection reset before accept
      // passes; anything else means the listener is gone.
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::interrupted ||
          ec == asio::error::connection_reset) {
        asio::steady_timer t(impl->ioc, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      std::call_once(impl->failed, [&] { on_failure(ec.message()); });
      co_return;
    }
    bool probe_only = false;
    if (impl->sessions.load() < impl->max_sessions) {
      impl->sessions.fetch_add(1);
    } else if (impl->probes.load() < kProbeLane) {
      impl->probes.fetch_add(1);
      probe_only = true;
    } else {
      beast::error_code ignore;
      socket.non_blocking(true, ignore);
      socket.send(asio::buffer(kBusyAnswer.data(), kBusyAnswer.size()), 0, ignore);
      socket.shutdown(tcp::socket::shutdown_send, ignore);
      // Bytes the client sent ahead are taken, so that closing does not
      // reset the connection before the client reads the answer.
      char sink[4096];
      for (int i = 0; i < 16 && socket.read_some(asio::buffer(sink), ignore) > 0; ++i) {
      }
      continue;  // the socket closes here
    }
    asio::co_spawn(impl->ioc, serve_connection(std::move(socket), router, impl, probe_only),
                   asio::detached);
  }
}

}  // namespace

ServerResult<std::unique_ptr<SideChannel>> SideChannel::bind(const std::string& address,
                                                             std::size_t max_connections) {
  auto addr = parse_socket_address(address);
  if (!addr) return std::unexpected(ServerError::AddrParse{addr.error()});
  auto impl = std::make_unique<Impl>();
  impl->max_sessions = static_cast<int>(std::min<std::size_t>(max_connections, INT32_MAX));
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(addr->host, ec), addr->port);
  if (ec) return std::unexpected(ServerError::AddrParse{ec.message()});
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected(
        ServerError::Io{fmt::format("health_listen {}: {}", address, ec.message())});
  return std::unique_ptr<SideChannel>(new SideChannel(std::move(impl)));
}

SideChannel::SideChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SideChannel::~SideChannel() {
  stop();
}

std::string SideChannel::local_address() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

int SideChannel::listener_fd() const {
  return impl_->acceptor.native_handle();
}

void SideChannel::start(std::shared_ptr<HealthRouter> router,
                        std::function<void(std::string)> on_failure) {
  asio::co_spawn(impl_->ioc, accept_loop(impl_.get(), std::move(router), std::move(on_failure)),
                 asio::detached);
  for (int i = 0; i < 4; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

void SideChannel::stop() {
  if (impl_->stopping.exchange(true)) return;
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  // Requests in progress finish; idle keep-alive connections are not waited
  // for longer than this.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (impl_->sessions.load() + impl_->probes.load() > 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  impl_->ioc.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
}

}  // namespace tavro::server
