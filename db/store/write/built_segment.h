#pragma once

// One built index segment of an embedding table, as the segment builder
// hands it to the appends: its precision, its rows, and the writer of its
// sidecar files. The files themselves (graph, row map, raw vectors,
// thresholds, manifest) are the vector-index builder's; a segment built
// without one records its segment row and carries no sidecar files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/tavro_error.h"
#include "db/config/config.h"

namespace tavro::store {

struct BuiltSegment {
  config::StoragePrecision precision = config::StoragePrecision::F32;
  std::uint64_t row_count = 0;
  std::vector<std::string> row_ids;
  // Writes the segment's files as "<base>.<kind>" for the kinds it
  // produces; empty when the segment has no sidecar files.
  std::function<Status(const std::filesystem::path& base)> write_sidecars;
};

}  // namespace tavro::store
