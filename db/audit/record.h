#pragma once

// The search-audit record, the exact bytes that are signed, and the
// per-tenant signature over them.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/uuid_text.h"
#include "db/audit/key_source.h"
#include "db/tenancy/tenant_scope.h"

namespace tavro::audit {

// Shown by uuid_text (base/uuid_text.h).
using Uuid = std::array<std::uint8_t, 16>;

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

struct SearchAuditRecord {
  Uuid query_id{};
  // The tenant's display form; required by signing.
  std::optional<std::string> tenant_id;
  std::string model_id;
  std::string model_version;
  // Objects keep their members in the order received.
  nlohmann::ordered_json query_lineage;
  std::vector<std::string> top_k_result_ids;
  std::vector<float> retrieval_scores;
  Timestamp executed_at{};
  std::string signature;

  // The signed bytes: one compact JSON object with the members in fixed order
  // and the lineage in canonical form.
  [[nodiscard]] AuditResult<std::string> canonical_bytes() const;
  // Signs with the key derived for the record's own tenant.
  [[nodiscard]] AuditResult<void> sign(const AuditKeySource& source);
  // SignatureMismatch unless the stored signature is the one for this key.
  [[nodiscard]] AuditResult<void> check_signature(const MasterKey::Bytes& tenant_key) const;
  // Checks under the key of the given tenant (not the record's own): true,
  // false on a mismatch, or the error.
  [[nodiscard]] AuditResult<bool> verify(std::string_view tenant,
                                         const AuditKeySource& source) const;
};

// The Verify request: the tenant the current task runs for (its scope, else
// the binding) must be set.
[[nodiscard]] AuditResult<bool> verify_for_current_tenant(
    const SearchAuditRecord& record, const std::shared_ptr<db::TenantBinding>& binding,
    const AuditKeySource& source);

// A copy with every object's members sorted by name (as bytes).
nlohmann::ordered_json canonicalize_json(const nlohmann::ordered_json& value);
// Compact JSON text as stored and signed: no white space, standard string
// escapes, integers in decimal, other numbers in their shortest round-trip
// form (1.0, 0.1, 1e-7, 1e16), non-finite numbers as null.
std::string compact_json(const nlohmann::ordered_json& value);

// HKDF-SHA256: salt the tenant text, input key the master key, one block.
MasterKey::Bytes derive_tenant_key(const MasterKey& master, std::string_view tenant);
// HMAC-SHA256 as 64 lower-case hex characters.
std::string hmac_sha256_hex(std::string_view bytes, const MasterKey::Bytes& key);

// The bound on a record's lineage in bytes: TAVRO_AUDIT_MAX_LINEAGE_BYTES,
// read at every call; 8192 when unset or not an unsigned decimal.
std::uint64_t max_lineage_bytes(const EnvLookup& env = process_env());

// RFC 3339 in UTC with whole seconds: 2024-05-01T12:34:56Z.
std::string rfc3339_seconds(Timestamp t);

}  // namespace tavro::audit
