#include "db/config/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "db/config/tree.h"

namespace tavro::config {

using detail::parse_digits;
using detail::quote_text;
using detail::trim_whitespace;

// ---------------------------------------------------------------------------
// Secrets

const std::string& SecretValue::path() const {
  static const std::string kEmpty;
  return form_ == Form::File ? text_ : kEmpty;
}

std::string SecretValue::debug() const {
  if (form_ == Form::File) return "SecretValue::File(" + text_ + ")";
  return "SecretValue::Inline(<redacted>)";
}

Result<SecretString> SecretValue::resolve() const {
  if (form_ == Form::Inline) return SecretString(text_);
  auto text = read_secret_file(text_);
  if (!text) return std::unexpected(std::move(text.error()));
  return SecretString(std::move(*text));
}

Result<std::string> read_secret_file(const std::string& path) {
  auto refuse = [&](const std::string& reason) {
    return fail(
        TavroError::config(fmt::format("secret file `{}` could not be read: {}", path, reason)));
  };
  auto read = detail::read_file(path);
  if (!read) return refuse(std::strerror(read.error()));
  std::string text = std::move(*read);
  if (!valid_utf8(text)) return refuse("stream did not contain valid UTF-8");
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text;
}

// ---------------------------------------------------------------------------
// Section checks

namespace {

std::string bracket_list(const std::vector<std::int32_t>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(list[i]);
  }
  return out + "]";
}

Status config_error(std::string text) {
  return fail(TavroError::config(std::move(text)));
}

}  // namespace

Status EngineConfig::validate() const {
  // The query engine cannot run with empty batches; a zero here would reach it.
  if (batch_size == 0)
    return config_error(
        "[engine] batch_size must be >= 1 (0 is refused, never silently treated as 1)");
  return {};
}

std::vector<std::int32_t> GpuConfig::device_list() const {
  if (devices) return *devices;
  return {device.value_or(0)};
}

std::int32_t GpuConfig::primary_device() const {
  if (device) return *device;
  if (devices && !devices->empty()) return devices->front();
  return 0;
}

Status GpuConfig::validate_devices() const {
  if (devices) {
    if (devices->empty())
      return config_error(
          "[gpu] devices must not be empty (omit the key for the single-device default)");
    if (device && *device != devices->front())
      return config_error(
          fmt::format("[gpu] devices = {} disagrees with device = {}: the first entry is rank 0's "
                      "device and must equal "
                      "`device` (set `device = {}` or list it first)",
                      bracket_list(*devices), *device, devices->front()));
  }
  auto list = device_list();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] < -1) {
      std::string label = devices ? fmt::format("devices[{}]", i) : std::string("device");
      return config_error(fmt::format(
          "[gpu] {} = {} is not a device ordinal ({} is the CPU and the smallest accepted value)",
          label, list[i], -1));
    }
    for (std::size_t j = 0; j < i; ++j)
      if (list[j] == list[i])
        return config_error(fmt::format("[gpu] devices = {} repeats device {}: one rank per device",
                                        bracket_list(list), list[i]));
  }
  if (list.size() > 1 && std::find(list.begin(), list.end(), -1) != list.end())
    return config_error(
        fmt::format("[gpu] devices = {} mixes the CPU ({}) with device ordinals: a gang runs on "
                    "one kind of device",
                    bracket_list(list), -1));
  return {};
}

Result<LeaseTiming> LeaseConfig::validate() const {
  if (heartbeat_secs == 0) return fail(TavroError::config("lease.heartbeat_secs must be > 0"));
  if (duration_secs == 0) return fail(TavroError::config("lease.duration_secs must be > 0"));
  // Expiries are now + duration (and liveness windows up to three times it),
  // computed in the process clock and in the catalog's interval arithmetic;
  // an unbounded duration overflows both.
  if (duration_secs > kMaxDurationSecs)
    return fail(
        TavroError::config(fmt::format("lease.duration_secs ({}) must be at most {} (10 years): a "
                                       "longer lease overflows the lease-expiry "
                                       "arithmetic",
                                       duration_secs, kMaxDurationSecs)));
  // heartbeat * 2 < duration without overflow.
  if (heartbeat_secs >= duration_secs / 2 + duration_secs % 2)
    return fail(
        TavroError::config(fmt::format("lease.heartbeat_secs ({}) must be strictly under half of "
                                       "lease.duration_secs ({}): the heartbeat must "
                                       "leave a real margin under the lease so a live holder "
                                       "renews strictly before the lease expires, or its "
                                       "claim is spuriously reclaimed mid-flight",
                                       heartbeat_secs, duration_secs)));
  return LeaseTiming{std::chrono::seconds(duration_secs), std::chrono::seconds(heartbeat_secs)};
}

Result<WorkerTiming> WorkerConfig::validate_polls(const LeaseTiming& lease) const {
  if (idle_poll_secs == 0)
    return fail(
        TavroError::config("worker.idle_poll_secs must be > 0 (a zero poll is a busy-loop)"));
  if (metrics_sample_secs == 0)
    return fail(TavroError::config(
        "worker.metrics_sample_secs must be >= 1 (a zero interval is a busy-loop)"));
  return WorkerTiming{lease.duration, lease.heartbeat,
                      std::chrono::seconds(static_cast<std::int64_t>(
                          std::min<std::uint64_t>(idle_poll_secs, INT64_MAX)))};
}

Result<RankPlan> WorkerConfig::validate_ranks(const GpuConfig& gpu) const {
  if (auto s = gpu.validate_devices(); !s) return std::unexpected(std::move(s.error()));
  if (local_ranks == 0)
    return fail(
        TavroError::config("[worker] local_ranks must be >= 1 (1 is the single-rank deployment; 0 "
                           "has no rank to run on)"));
  auto list = gpu.device_list();
  std::vector<std::int32_t> devices;
  if (list.size() == 1 && list[0] == -1) {
    devices.assign(local_ranks, -1);
  } else if (list.size() < local_ranks) {
    return fail(
        TavroError::config(fmt::format("[worker] local_ranks = {} exceeds the {} configured "
                                       "device(s) {}: one rank per accelerator, so list more "
                                       "in `[gpu] devices`, lower `local_ranks`, or run the ranks "
                                       "on the CPU (`[gpu] device = -1`)",
                                       local_ranks, list.size(), bracket_list(list))));
  } else {
    devices = list;
  }
  if (rank_timeout_secs == 0)
    return fail(
        TavroError::config("[worker] rank_timeout_secs must be > 0 (a zero deadline expires before "
                           "any peer can answer)"));
  return RankPlan{std::move(devices),
                  std::chrono::seconds(static_cast<std::int64_t>(
                      std::min<std::uint64_t>(rank_timeout_secs, INT64_MAX))),
                  local_ranks, collective};
}

std::vector<std::int32_t> local_rank_devices(const RankPlan& plan) {
  auto n = std::min<std::size_t>(plan.local_ranks, plan.devices.size());
  return {plan.devices.begin(), plan.devices.begin() + static_cast<std::ptrdiff_t>(n)};
}

Result<std::pair<std::size_t, std::size_t>> InferenceConfig::validate_batch() const {
  for (auto [key, value] :
       {std::pair{"batch_size", batch_size}, std::pair{"batch_tokens", batch_tokens}})
    if (value == 0)
      return fail(TavroError::config(fmt::format(
          "[inference] {} must be >= 1 (0 is refused, never silently treated as 1)", key)));
  return std::pair{batch_size, batch_tokens};
}

Result<std::size_t> InferenceConfig::validate_partitions() const {
  if (partitions == 0)
    return fail(TavroError::config(
        "[inference] partitions must be >= 1 (0 is refused, never silently treated as 1)"));
  if (partitions > kMaxPartitions)
    return fail(
        TavroError::config(fmt::format("[inference] partitions = {} exceeds the maximum {} \u2014 "
                                       "partitions is a count of RESIDENT runners held "
                                       "open by one query, not a compute knob",
                                       partitions, kMaxPartitions)));
  return partitions;
}

Status InferenceConfig::validate() const {
  if (auto r = validate_batch(); !r) return std::unexpected(std::move(r.error()));
  if (auto r = validate_partitions(); !r) return std::unexpected(std::move(r.error()));
  return {};
}

std::size_t AnnIndexConfig::effective_oversample(StoragePrecision table_precision) const {
  if (oversample) return std::max<std::size_t>(*oversample, 1);
  return table_precision == StoragePrecision::Binary ? 32 : 4;
}

std::size_t AnnIndexConfig::oversample_with(std::optional<std::size_t> first,
                                            std::optional<std::size_t> second) const {
  std::size_t v = first        ? *first
                  : second     ? *second
                  : oversample ? std::max<std::size_t>(*oversample, 1)
                               : 4;
  return std::max<std::size_t>(v, 1);
}

Status JobsConfig::validate_retention() const {
  if (retention_days > kMaxRetentionDays)
    return config_error(fmt::format("[jobs] retention_days = {} exceeds the {}-day cap",
                                    retention_days, kMaxRetentionDays));
  return {};
}

Status JobsConfig::validate_bounds() const {
  for (auto [key, value] :
       {std::pair<std::string_view, std::uint64_t>{"max_neighbor_k", max_neighbor_k},
        {"max_exact_rows", max_exact_rows},
        {"max_dimensions", max_dimensions}})
    if (value == 0)
      return config_error(
          fmt::format("[jobs] {} must be >= 1 (0 is refused, never silently treated as 1)", key));
  return {};
}

Status LimitsConfig::validate() const {
  if (max_message_bytes == 0) return config_error("server.limits.max_message_bytes must be > 0");
  if (max_in_flight != 0 && max_in_flight_per_connection != 0 &&
      max_in_flight_per_connection > max_in_flight)
    return config_error(
        fmt::format("server.limits.max_in_flight_per_connection ({}) must be <= "
                    "server.limits.max_in_flight ({}) when both are "
                    "bounded",
                    max_in_flight_per_connection, max_in_flight));
  if (request_timeout_secs && *request_timeout_secs == 0)
    return config_error("server.limits.request_timeout_secs must be > 0 when set");
  if (wait_timeout_secs && *wait_timeout_secs == 0)
    return config_error("server.limits.wait_timeout_secs must be > 0 when set");
  if (drain_timeout_secs == 0) return config_error("server.limits.drain_timeout_secs must be > 0");
  if (max_connections == 0) return config_error("server.limits.max_connections must be > 0");
  if (max_statement_bytes == 0)
    return config_error("server.limits.max_statement_bytes must be > 0");
  return {};
}

Status StorageConfig::validate_reconcile(const LeaseConfig& lease) const {
  if (reconcile_grace_secs < lease.duration_secs)
    return config_error(fmt::format(
        "storage.reconcile_grace_secs ({}) must be >= lease.duration_secs ({}): a shorter grace "
        "could reclaim a live writer's still-in-progress bytes",
        reconcile_grace_secs, lease.duration_secs));
  return {};
}

// ---------------------------------------------------------------------------
// Addresses and URLs

Result<std::string> parse_peer_addr(std::string_view text) {
  auto refuse = [](std::string msg) { return fail(TavroError::config(std::move(msg))); };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return refuse(fmt::format("peer address '{}' must be 'host:port'", text));
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.empty()) return refuse(fmt::format("peer address '{}' has an empty host", text));
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (host.find(':') != std::string_view::npos && !bracketed)
    return refuse(fmt::format(
        "peer address '{}' has an unbracketed IPv6 host; wrap it in brackets, e.g. '[{}]:{}'", text,
        host, port));
  std::string_view digits = port;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto n = parse_digits(digits);
  if (!n || *n > 65535)
    return refuse(fmt::format("peer address '{}' has an invalid port (must be 1..=65535)", text));
  if (*n == 0) return refuse(fmt::format("peer address '{}' must have a non-zero port", text));
  return std::string(text);
}

Result<std::optional<std::string>> ServerConfig::peer_settings() const {
  if (!peer_advertise) {
    // A peer listener without an advertised address advertises the address
    // it is bound to once it holds its port (a port of 0 included).
    if (placement == PlacementMode::Rendezvous && !peer_bind)
      return fail(
          TavroError::config("server.placement = \"rendezvous\" requires server.peer_advertise "
                             "(and server.peer_bind) to be set too"));
    return std::optional<std::string>();
  }
  if (!peer_bind)
    return fail(
        TavroError::config("server.peer_advertise requires server.peer_bind to be set too"));
  auto addr = parse_peer_addr(*peer_advertise);
  if (!addr) return std::unexpected(std::move(addr.error()));
  return std::optional<std::string>(std::move(*addr));
}

namespace {

struct SocketAddr {
  bool v6 = false;
  unsigned char ip[16] = {};
  std::uint16_t port = 0;
  bool unspecified() const {
    for (int i = 0; i < (v6 ? 16 : 4); ++i)
      if (ip[i]) return false;
    return true;
  }
};

std::expected<SocketAddr, std::string> parse_socket_addr(std::string_view text) {
  const std::string bad = "invalid socket address syntax";
  SocketAddr a;
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected(bad);
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    a.v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(bad);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::string h(host);
  if (inet_pton(a.v6 ? AF_INET6 : AF_INET, h.c_str(), a.ip) != 1) return std::unexpected(bad);
  auto n = parse_digits(port);
  if (!n || *n > 65535) return std::unexpected(bad);
  a.port = static_cast<std::uint16_t>(*n);
  return a;
}

bool conflicts(const SocketAddr& a, const SocketAddr& b) {
  if (a.port == 0 || a.port != b.port) return false;
  if (a.unspecified() || b.unspecified()) return true;
  return a.v6 == b.v6 && std::memcmp(a.ip, b.ip, a.v6 ? 16 : 4) == 0;
}

}  // namespace

Status ServerConfig::validate_listeners() const {
  auto parse = [](std::string_view label, const std::string& text) -> Result<SocketAddr> {
    auto r = parse_socket_addr(text);
    if (!r)
      return fail(
          TavroError::config(fmt::format("Invalid {} address '{}': {}", label, text, r.error())));
    return *r;
  };
  auto health = parse("health_listen", health_listen);
  if (!health) return std::unexpected(std::move(health.error()));
  auto flight = parse("flight_listen", flight_listen);
  if (!flight) return std::unexpected(std::move(flight.error()));
  if (conflicts(*health, *flight))
    return config_error("health_listen and flight_listen must be different addresses");
  if (peer_bind) {
    auto peer = parse("peer_bind", *peer_bind);
    if (!peer) return std::unexpected(std::move(peer.error()));
    if (conflicts(*peer, *flight))
      return config_error("peer_bind and flight_listen must be different addresses");
    if (conflicts(*peer, *health))
      return config_error("peer_bind and health_listen must be different addresses");
  }
  if (peer_local_load_bytes && *peer_local_load_bytes == 0)
    return config_error("server.peer_local_load_bytes must be > 0 when set (unset = unbounded)");
  return limits.validate();
}

std::string redacted_url(std::string_view url) {
  std::string_view fragment;
  if (auto hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  std::string out(url);
  // User info ends at the last '@' of the authority, which runs from after
  // "//" (or, without one, from the start) to the first slash.
  auto slashes = url.find("//");
  std::size_t start = slashes == std::string_view::npos ? 0 : slashes + 2;
  std::size_t end = std::min(url.find_first_of("/\\", start), url.size());
  auto at = url.substr(0, end).rfind('@');
  if (at != std::string_view::npos && at >= start) out.replace(start, at - start, "***");
  if (query) {
    out += '?';
    bool first = true;
    while (true) {
      auto amp = query->find('&');
      std::string_view pair = query->substr(0, amp);
      if (!first) out += '&';
      first = false;
      auto eq = pair.find('=');
      // A bare piece may itself be the key: hide it whole.
      if (eq == std::string_view::npos) {
        if (!pair.empty()) out += "***";
      } else {
        out.append(pair.substr(0, eq));
        out += "=***";
      }
      if (amp == std::string_view::npos) break;
      query->remove_prefix(amp + 1);
    }
  }
  out.append(fragment);
  return out;
}

Status validate_http_url(std::string_view label, std::string_view url) {
  // The refusals show the URL, but a key in its query string or a password
  // in its user info must not reach a log: those parts are shown redacted.
  const std::string shown = redacted_url(url);
  auto not_valid = [&](std::string_view reason) {
    return config_error(fmt::format("{} '{}' is not a valid URL: {}", label, shown, reason));
  };
  std::string_view t = trim_whitespace(url);
  auto colon = t.find(':');
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  bool scheme_ok = colon != std::string_view::npos && colon > 0 && is_alpha(t[0]);
  for (std::size_t i = 1; scheme_ok && i < colon; ++i) {
    char c = t[i];
    scheme_ok = is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  }
  if (!scheme_ok) return not_valid("relative URL without a base");
  std::string scheme = detail::ascii_lower(t.substr(0, colon));
  static constexpr std::string_view kSpecial[] = {"http", "https", "ws", "wss", "ftp", "file"};
  bool special = std::find(std::begin(kSpecial), std::end(kSpecial), scheme) != std::end(kSpecial);
  std::string_view rest = t.substr(colon + 1);
  std::string_view host;
  bool has_authority = false;
  if (special && scheme != "file") {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority = authority.substr(at + 1);
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return not_valid("invalid IPv6 address");
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return not_valid("invalid IPv6 address");
        port = after.substr(1);
      }
    } else {
      auto pc = authority.rfind(':');
      host = authority.substr(0, pc);
      if (pc != std::string_view::npos) port = authority.substr(pc + 1);
    }
    if (!port.empty()) {
      auto n = parse_digits(port);
      if (!n || *n > 65535) return not_valid("invalid port number");
    }
    if (special && scheme != "file" && host.empty()) return not_valid("empty host");
    for (char c : host)
      if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|' || c == '%' ||
          static_cast<unsigned char>(c) < 0x20)
        return not_valid("invalid domain character");
  }
  if (scheme != "http" && scheme != "https")
    return config_error(
        fmt::format("{} '{}' must use the http or https scheme, got '{}'", label, shown, scheme));
  if (host.empty()) return config_error(fmt::format("{} '{}' must name a host", label, shown));
  return {};
}

Status ObservabilityConfig::validate() const {
  if (!(sample_ratio >= 0.0 && sample_ratio <= 1.0))
    return config_error(fmt::format("observability.sample_ratio = {} must be within [0.0, 1.0]",
                                    detail::plain_float(sample_ratio)));
  if (otlp_endpoint) return validate_http_url("observability.otlp_endpoint", *otlp_endpoint);
  return {};
}

namespace {

// RFC 9110 token characters.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              kExtra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Status RemoteModelConfig::validate(std::string_view name) const {
  if (name.empty() || detail::has_whitespace(name))
    return config_error(fmt::format(
        "models.remote: {} is not a model name (non-empty, no whitespace)", quote_text(name)));
  auto label = [&](std::string_view key) { return fmt::format("models.remote.{}.{}", name, key); };
  if (auto s = validate_http_url(label("url"), url); !s) return s;
  if (trim_whitespace(model).empty()) return config_error(label("model") + " must not be empty");
  if (trim_whitespace(revision).empty())
    return config_error(label("revision") + " must not be empty");
  for (const auto& [header, value] : headers)
    if (!is_token(header))
      return config_error(
          fmt::format("{}: {} is not an HTTP header name", label("headers"), quote_text(header)));
  return {};
}

Status ModelsConfig::validate() const {
  if (hub_idle_timeout_secs && *hub_idle_timeout_secs == 0)
    return config_error(
        "[models] hub_idle_timeout_secs must be positive: a zero idle timeout fails every Hub "
        "transfer");
  for (const auto& [name, model] : remote)
    if (auto s = model.validate(name); !s) return s;
  return {};
}

// ---------------------------------------------------------------------------
// Cloud credentials

std::string CloudCheckError::display() const {
  return fmt::format("driver init failed for {}: {}", scheme, reason);
}

std::string_view CloudSection::scheme_name() const {
  static constexpr std::string_view k[] = {"S3", "R2", "Gcs", "Azure"};
  return k[value.index()];
}

std::expected<void, CloudCheckError> CloudSection::validate() const {
  auto refuse = [&](std::string reason) {
    return std::unexpected(CloudCheckError{std::string(scheme_name()), std::move(reason)});
  };
  auto pair_rules = [&](bool key_id, bool secret) -> std::expected<void, CloudCheckError> {
    if (!key_id && secret) return refuse("secret_access_key is set but access_key_id is missing");
    if (key_id && !secret) return refuse("access_key_id is set but secret_access_key is missing");
    return {};
  };
  if (const auto* s3 = std::get_if<S3Section>(&value)) {
    bool id = s3->access_key_id.has_value(), secret = s3->secret_access_key.has_value();
    if (!id && secret) return refuse("secret_access_key is set but access_key_id is missing");
    if (!id && !secret && s3->session_token)
      return refuse("session_token requires access_key_id and secret_access_key");
    return pair_rules(id, secret);
  }
  if (const auto* r2 = std::get_if<R2Section>(&value)) {
    if (!r2->endpoint && !r2->account_id)
      return refuse("R2 requires either account_id or an explicit endpoint");
    return pair_rules(r2->access_key_id.has_value(), r2->secret_access_key.has_value());
  }
  if (const auto* gcs = std::get_if<GcsSection>(&value)) {
    if (gcs->service_account_json && gcs->service_account_path)
      return refuse("service_account_json and service_account_path are mutually exclusive");
    return {};
  }
  const auto& az = std::get<AzureSection>(value);
  bool other = az.account_key || az.sas_token || az.tenant_id || az.client_id || az.client_secret;
  if (other && !az.account_name)
    return refuse("account_name is required when any other Azure credential field is set");
  if (az.account_key && az.sas_token)
    return refuse("account_key and sas_token are mutually exclusive");
  int principal = (az.tenant_id ? 1 : 0) + (az.client_id ? 1 : 0) + (az.client_secret ? 1 : 0);
  if (principal == 1 || principal == 2)
    return refuse("tenant_id, client_id, and client_secret must all be set together");
  return {};
}

}  // namespace tavro::config
