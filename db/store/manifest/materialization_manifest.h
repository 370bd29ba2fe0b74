#pragma once

// The materialization manifest: the JSON sidecar beside a materialized
// result that says what it is (a digest of the whole artifact and of each
// part), how it was defined (descriptor, environment, definition hash), what
// its inputs looked like (input anchors), and who produced it when.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/storage/storage.h"
#include "db/store/manifest/definition_hash.h"
#include "db/store/manifest/descriptor.h"
#include "db/store/manifest/manifest_records.h"

namespace tavro::store {

inline constexpr std::uint32_t MANIFEST_VERSION = 5;

struct MaterializationManifest {
  std::string artifact;
  std::vector<LeafDigest> leaves;
  std::string definition_hash;
  ProducingDescriptor descriptor;
  MaterializationEnv env;
  std::vector<InputAnchor> input_anchors;
  std::string produced_by;
  std::string produced_at;
  std::string engine_version;
  std::uint32_t manifest_version = MANIFEST_VERSION;

  // Computes the definition hash; engine_version is the environment's and
  // manifest_version is MANIFEST_VERSION whatever the producer holds.
  static StoreResult<MaterializationManifest> make(
      const ProducingDescriptor& descriptor, const MaterializationEnv& env,
      std::vector<InputAnchor> input_anchors, std::string artifact, std::vector<LeafDigest> leaves,
      std::string produced_by, std::string produced_at);
  // Pretty JSON, keys in declaration order, no trailing newline.
  StoreResult<std::string> serialize() const;
  // Objects with keys in any order, or the ten values positionally; unknown
  // keys skipped; any other version than MANIFEST_VERSION refused.
  static StoreResult<MaterializationManifest> deserialize(std::string_view bytes);
  // Sources of the unpinned_at_instant anchors, in anchor order.
  std::vector<std::string> unpinned_sources() const;

  bool operator==(const MaterializationManifest&) const = default;
};

// RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fractional digits as needed.
std::string rfc3339_utc(std::int64_t unix_secs, std::uint32_t nanos);

// The table's materialization sidecar, read through the table's handle;
// none when it is absent. A sidecar that exists but does not read or parse
// is an error.
[[nodiscard]] Result<std::optional<MaterializationManifest>> read_materialization_sidecar(
    const storage::ObjectStoreHandle& handle, const storage::StorageUrl& table_url);

}  // namespace tavro::store
