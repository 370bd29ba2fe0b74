#pragma once

// The search-audit master key and where it comes from. The key is a secret:
// it never appears in a log, an error text or a debug rendering.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/audit/audit_error.h"
#include "db/config/config.h"
#include "db/config/environment.h"

namespace tavro::audit {

inline constexpr std::string_view kMasterKeyVariable = "TAVRO_AUDIT_MASTER_KEY";

using config::env_from_map;
using config::EnvLookup;
using config::process_env;

// 32 key bytes, wiped when destroyed, with no text form.
class MasterKey {
 public:
  using Bytes = std::array<std::uint8_t, 32>;
  explicit MasterKey(const Bytes& bytes) : bytes_(bytes) {}
  MasterKey(const MasterKey&) = default;
  MasterKey& operator=(const MasterKey&) = default;
  ~MasterKey();

  const Bytes& expose() const { return bytes_; }
  std::string debug() const { return "MasterKey(<redacted>)"; }
  bool operator==(const MasterKey&) const = default;

 private:
  Bytes bytes_;
};

template <typename T>
using AuditResult = std::expected<T, AuditError>;

// The text form: 64 hex digits (either case) with white space around them.
// Refusals describe the text only by its odd length, its decoded length, or
// its first non-hex character and that character's position.
[[nodiscard]] AuditResult<MasterKey> parse_hex_key32(std::string_view text);

// The env source: TAVRO_AUDIT_MASTER_KEY, read at every call.
[[nodiscard]] AuditResult<MasterKey> audit_key_from_env(const EnvLookup& env);
// The file source: the whole file, read at every call.
[[nodiscard]] AuditResult<MasterKey> audit_key_from_file(const std::filesystem::path& path);

// Where signing and verification get the master key. Every call reads its
// source afresh: a changed variable or file takes effect at the next call.
class AuditKeySource {
 public:
  virtual ~AuditKeySource() = default;
  [[nodiscard]] virtual AuditResult<MasterKey> master_key() const = 0;
  virtual std::string debug() const = 0;
};

class EnvAuditKeySource final : public AuditKeySource {
 public:
  explicit EnvAuditKeySource(EnvLookup env = process_env()) : env_(std::move(env)) {}
  [[nodiscard]] AuditResult<MasterKey> master_key() const override {
    return audit_key_from_env(env_);
  }
  std::string debug() const override { return "EnvAuditKeySource"; }

 private:
  EnvLookup env_;
};

class FileAuditKeySource final : public AuditKeySource {
 public:
  explicit FileAuditKeySource(std::filesystem::path path) : path_(std::move(path)) {}
  [[nodiscard]] AuditResult<MasterKey> master_key() const override {
    return audit_key_from_file(path_);
  }
  std::string debug() const override;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The source [signing_key] names. Reads nothing and cannot fail.
std::shared_ptr<const AuditKeySource> build_audit_key_source(const config::SigningKeyConfig& choice,
                                                             EnvLookup env = process_env());

// Whether a key is available now (the start-up check).
[[nodiscard]] AuditResult<void> ensure_master_key(const AuditKeySource& source);

}  // namespace tavro::audit
