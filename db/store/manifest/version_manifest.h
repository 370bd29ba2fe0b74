#pragma once

// The manifest of one version of a result table, stored beside the table's
// Parquet object as "<stem>__v<N>.version.json" before the version is
// published. Every key is always written, in a fixed order, pretty, so two
// manifests holding the same values are the same bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/store/manifest/manifest_records.h"

namespace tavro::store {

struct VersionManifest {
  std::uint32_t version_format = 0;
  std::string table;
  std::int64_t version = 0;
  std::optional<std::int64_t> parent;
  std::string definition_hash;
  VersionDelta delta;
  std::vector<FragmentRef> fragments;
  std::vector<SegmentRef> segments;
  std::optional<DeletesRef> deletes;
  std::uint64_t live_rows = 0;
  std::uint64_t masked_rows = 0;
  std::string identity;
  std::string produced_by;
  std::string produced_at;
  std::string engine_version;

  // The pretty JSON bytes of the manifest object.
  std::string to_json() const;
  // The manifest from its bytes; a Json error names what is malformed.
  [[nodiscard]] static Result<VersionManifest> from_json(std::string_view bytes);
};

}  // namespace tavro::store
