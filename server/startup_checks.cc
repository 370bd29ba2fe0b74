#include "server/startup_checks.h"

#include <cerrno>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/display_forms.h"
#include "db/audit/key_source.h"
#include "platform/telemetry/log.h"
#include "platform/telemetry/log_filter.h"
#include "server/telemetry_setup.h"

namespace tavro::server {

namespace {

std::string_view trim(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool is_hex(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

ServerResult<void> check_audit_master_key(const config::TavroConfig& config,
                                          const config::EnvLookup& env) {
  std::string text;
  std::string where;
  std::shared_ptr<const audit::AuditKeySource> source;
  if (const auto* file = config.signing_key.file()) {
    std::error_code ec;
    bool exists = std::filesystem::exists(file->path, ec);
    if (!ec && !exists) return {};
    std::ifstream in(file->path, std::ios::binary);
    std::ostringstream ss;
    if (!ec && in) ss << in.rdbuf();
    if (ec || !in || std::filesystem::is_directory(file->path)) {
      std::string why = ec                                          ? ec.message()
                        : std::filesystem::is_directory(file->path) ? os_error_text(EISDIR)
                                                                    : std::strerror(errno);
      return std::unexpected(ServerError::Other{fmt::format(
          "audit master key file `{}` could not be read: {}", file->path.string(), why)});
    }
    text = ss.str();
    where = fmt::format("the file at `{}` must contain", file->path.string());
    source = std::make_shared<audit::FileAuditKeySource>(file->path);
  } else {
    auto v = env(audit::kMasterKeyVariable);
    if (!v) return {};
    text = *v;
    where = "set TAVRO_AUDIT_MASTER_KEY to";
    source = std::make_shared<audit::EnvAuditKeySource>(env);
  }
  std::string_view trimmed = trim(text);
  if (trimmed.empty()) return {};
  if (source->master_key()) return {};
  std::string detail =
      is_hex(trimmed) ? fmt::format("got {} characters", char_count(trimmed)) : "not valid hex";
  return std::unexpected(ServerError::Other{fmt::format(
      "audit master key not configured or invalid \u2014 {} 32 bytes of hex (64 hex chars): {}",
      where, detail)});
}

Status init_logging(const config::TavroConfig& config, const config::EnvLookup& env) {
  log::set_output(&std::cout);
  log::set_format(config.logging.format == config::LogFormat::Json ? log::Format::Json
                                                                   : log::Format::Text);
  // The environment's directives win when the whole value parses; the
  // configured ones are applied leniently, a directive that does not parse
  // reported and skipped.
  std::optional<log::Directives> chosen;
  if (auto v = env("SPDLOG_LEVEL")) {
    auto d = log::parse_directives(*v);
    if (d.bad.empty() && (d.level || !d.targets.empty())) chosen = std::move(d);
  }
  if (!chosen && config.logging.level) {
    chosen = log::parse_directives(*config.logging.level);
    for (const auto& bad : chosen->bad)
      std::cerr << fmt::format("ignoring the log directive '{}' of [logging] level\n", bad);
  }
  log::set_level(chosen && chosen->level ? *chosen->level : log::Level::Info);
  log::set_target_levels(chosen ? std::move(chosen->targets) : std::vector<log::TargetLevel>{});
  return start_telemetry(config.observability, env);
}

}  // namespace tavro::server
