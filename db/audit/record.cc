#include "db/audit/record.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "db/audit/text_util.h"

namespace tavro::audit {
namespace {

// Fixed for every record and tenant: stored signatures depend on it.
constexpr std::string_view kKeyInfo = "tavro-search-audit-v1";
static_assert(kKeyInfo.size() == 21);

constexpr std::uint64_t kDefaultLineageBound = 8192;

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// The shortest text that reads back to the same double, laid out as
// 1.0, 0.1, 0.001234, 12.34, 1e-7, 1.5e16.
void write_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0.0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  int length = static_cast<int>(digits.size());
  int k = exp10 - (length - 1);
  int kk = length + k;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
}

void write_json(std::string& out, const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; break;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += fmt::format("{}", v.get<std::int64_t>()); break;
    case T::number_unsigned: out += fmt::format("{}", v.get<std::uint64_t>()); break;
    case T::number_float: write_double(out, v.get<double>()); break;
    case T::string: write_string(out, v.get_ref<const std::string&>()); break;
    case T::binary: {
      // Not produced by the JSON reader; written as the array of its bytes.
      out.push_back('[');
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out.push_back(',');
        out += fmt::format("{}", b);
        first = false;
      }
      out.push_back(']');
      break;
    }
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        write_json(out, e);
        first = false;
      }
      out.push_back(']');
      break;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out.push_back(',');
        write_string(out, key);
        out.push_back(':');
        write_json(out, value);
        first = false;
      }
      out.push_back('}');
      break;
    }
  }
}

MasterKey::Bytes hmac_sha256(std::string_view key, std::string_view data) {
  MasterKey::Bytes out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

std::string_view as_view(const MasterKey::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

nlohmann::ordered_json canonicalize_json(const nlohmann::ordered_json& value) {
  if (value.is_array()) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& e : value) out.push_back(canonicalize_json(e));
    return out;
  }
  if (value.is_object()) {
    // std::string orders names byte by byte, a proper prefix first.
    std::map<std::string, const nlohmann::ordered_json*> sorted;
    for (const auto& [key, member] : value.items()) sorted.emplace(key, &member);
    auto out = nlohmann::ordered_json::object();
    for (const auto& [key, member] : sorted) out[key] = canonicalize_json(*member);
    return out;
  }
  return value;
}

std::string compact_json(const nlohmann::ordered_json& value) {
  std::string out;
  write_json(out, value);
  return out;
}

std::string rfc3339_seconds(Timestamp t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  int year = static_cast<int>(ymd.year());
  std::string y =
      (year >= 0 && year <= 9999) ? fmt::format("{:04}", year) : fmt::format("{:+05}", year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

AuditResult<std::string> SearchAuditRecord::canonical_bytes() const {
  if (!tenant_id) return std::unexpected(AuditError::NoTenant{});
  std::string out = "{";
  out += "\"query_id\":";
  write_string(out, uuid_text(query_id));
  out += ",\"tenant_id\":";
  write_string(out, *tenant_id);
  out += ",\"model_id\":";
  write_string(out, model_id);
  out += ",\"model_version\":";
  write_string(out, model_version);
  out += ",\"query_lineage\":";
  write_json(out, canonicalize_json(query_lineage));
  out += ",\"top_k_result_ids\":[";
  for (std::size_t i = 0; i < top_k_result_ids.size(); ++i) {
    if (i) out.push_back(',');
    write_string(out, top_k_result_ids[i]);
  }
  out += "],\"retrieval_scores\":[";
  for (std::size_t i = 0; i < retrieval_scores.size(); ++i) {
    if (i) out.push_back(',');
    write_double(out, static_cast<double>(retrieval_scores[i]));
  }
  out += "],\"executed_at\":";
  write_string(out, rfc3339_seconds(executed_at));
  out.push_back('}');
  return out;
}

MasterKey::Bytes derive_tenant_key(const MasterKey& master, std::string_view tenant) {
  // Extract: HMAC(salt = tenant text, master key); HMAC hashes a salt longer
  // than a block itself. Expand: one block, HMAC(prk, info || 0x01).
  MasterKey::Bytes prk = hmac_sha256(tenant, as_view(master.expose()));
  std::string block(kKeyInfo);
  block.push_back('\x01');
  MasterKey::Bytes okm = hmac_sha256(as_view(prk), block);
  OPENSSL_cleanse(prk.data(), prk.size());
  return okm;
}

std::string hmac_sha256_hex(std::string_view bytes, const MasterKey::Bytes& key) {
  auto tag = hmac_sha256(as_view(key), bytes);
  std::string out;
  out.reserve(64);
  for (auto b : tag) out += fmt::format("{:02x}", b);
  return out;
}

AuditResult<void> SearchAuditRecord::sign(const AuditKeySource& source) {
  if (!tenant_id) return std::unexpected(AuditError::NoTenant{});
  auto master = source.master_key();
  if (!master) return std::unexpected(master.error());
  auto key = derive_tenant_key(*master, *tenant_id);
  auto bytes = canonical_bytes();
  if (!bytes) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(bytes.error());
  }
  signature = hmac_sha256_hex(*bytes, key);
  OPENSSL_cleanse(key.data(), key.size());
  return {};
}

AuditResult<void> SearchAuditRecord::check_signature(const MasterKey::Bytes& tenant_key) const {
  auto bytes = canonical_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  std::string expected = hmac_sha256_hex(*bytes, tenant_key);
  if (signature.size() != expected.size()) {
    return std::unexpected(AuditError::SignatureMismatch{uuid_text(query_id)});
  }
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    diff |= static_cast<unsigned char>(signature[i] ^ expected[i]);
  }
  if (diff != 0) return std::unexpected(AuditError::SignatureMismatch{uuid_text(query_id)});
  return {};
}

AuditResult<bool> SearchAuditRecord::verify(std::string_view tenant,
                                            const AuditKeySource& source) const {
  auto master = source.master_key();
  if (!master) return std::unexpected(master.error());
  auto key = derive_tenant_key(*master, tenant);
  auto checked = check_signature(key);
  OPENSSL_cleanse(key.data(), key.size());
  if (checked) return true;
  if (checked.error().is<AuditError::SignatureMismatch>()) return false;
  return std::unexpected(checked.error());
}

AuditResult<bool> verify_for_current_tenant(const SearchAuditRecord& record,
                                            const std::shared_ptr<db::TenantBinding>& binding,
                                            const AuditKeySource& source) {
  auto tenant = db::current_tenant(binding);
  if (!tenant) return std::unexpected(AuditError::NoTenant{});
  return record.verify(tenant->to_string(), source);
}

std::uint64_t max_lineage_bytes(const EnvLookup& env) {
  auto value = env("TAVRO_AUDIT_MAX_LINEAGE_BYTES");
  if (!value || !valid_utf8(*value)) return kDefaultLineageBound;
  std::string_view text = trim_unicode_space(*value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultLineageBound;
  }
  std::uint64_t bound = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), bound);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return kDefaultLineageBound;
  return bound;
}

}  // namespace tavro::audit
