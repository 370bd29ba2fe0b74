#pragma once

// Writing one segment's sidecar bundle beside its table's Parquet object:
// each file the segment's writer produces becomes "<stem>__seg<S>.<kind>",
// named from the segment's index path by the extension swap. Files reach
// their names only whole: on a local root they are written in a temporary
// directory beside the table and renamed into place; on an object store
// they are written in a local temporary directory and uploaded one by one.
// Either way the temporary directory is gone afterwards, on success and on
// failure alike. Objects written before a failure are reaped by the abort.

#include <string_view>

#include "base/tavro_error.h"
#include "db/storage/storage.h"
#include "db/store/write/built_segment.h"

namespace tavro::store {

// The bundle's file kinds in write order; "threshold" only for binary.
inline constexpr std::string_view kSidecarKinds[] = {"usearch", "rowmap", "manifest.json", "rawf32",
                                                     "threshold"};

[[nodiscard]] Status write_segment_sidecars(storage::StorageRegistry& registry,
                                            const storage::StorageUrl& index_url,
                                            const BuiltSegment& segment);

}  // namespace tavro::store
