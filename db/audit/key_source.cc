#include "db/audit/key_source.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstdlib>

#include "base/tavro_error.h"
#include "db/audit/text_util.h"
#include "db/config/config.h"

namespace tavro::audit {
namespace {

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

AuditError unavailable(std::string detail) {
  return AuditError::MasterKeyUnavailable{std::move(detail)};
}

}  // namespace

MasterKey::~MasterKey() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

AuditResult<MasterKey> parse_hex_key32(std::string_view text) {
  std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.size() % 2 != 0)
    return std::unexpected(unavailable("not valid hex: Odd number of digits"));
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    auto byte = static_cast<unsigned char>(trimmed[i]);
    if (hex_digit(byte) < 0) {
      return std::unexpected(unavailable(
          fmt::format("not valid hex: Invalid character {} at position {}", char_debug(byte), i)));
    }
  }
  std::size_t decoded = trimmed.size() / 2;
  if (decoded != 32) {
    return std::unexpected(
        unavailable(fmt::format("expected 32 bytes (64 hex chars), got {} bytes", decoded)));
  }
  MasterKey::Bytes bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    bytes[i] =
        static_cast<std::uint8_t>(hex_digit(static_cast<unsigned char>(trimmed[2 * i])) << 4 |
                                  hex_digit(static_cast<unsigned char>(trimmed[2 * i + 1])));
  }
  MasterKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

AuditResult<MasterKey> audit_key_from_env(const EnvLookup& env) {
  auto value = env(kMasterKeyVariable);
  if (!value || !valid_utf8(*value)) {
    return std::unexpected(unavailable(fmt::format("{} is not set", kMasterKeyVariable)));
  }
  auto key = parse_hex_key32(*value);
  OPENSSL_cleanse(value->data(), value->size());
  return key;
}

AuditResult<MasterKey> audit_key_from_file(const std::filesystem::path& path) {
  // Read as every configuration secret given by file is read; its refusal
  // is shown whole, "Configuration error: " included.
  auto text = config::read_secret_file(path.string());
  if (!text) return std::unexpected(unavailable(text.error().display()));
  auto key = parse_hex_key32(*text);
  OPENSSL_cleanse(text->data(), text->size());
  return key;
}

std::string FileAuditKeySource::debug() const {
  return fmt::format("FileAuditKeySource {{ path: {} }}", quote_literal(path_.string()));
}

std::shared_ptr<const AuditKeySource> build_audit_key_source(const config::SigningKeyConfig& choice,
                                                             EnvLookup env) {
  if (const auto* file = choice.file()) {
    return std::make_shared<FileAuditKeySource>(file->path);
  }
  return std::make_shared<EnvAuditKeySource>(std::move(env));
}

AuditResult<void> ensure_master_key(const AuditKeySource& source) {
  auto key = source.master_key();
  if (!key) return std::unexpected(key.error());
  return {};
}

}  // namespace tavro::audit
