#pragma once

// The vector-index build of the store's write path: one segment's rows
// become an AnnSidecar, and the built segment writes its bundle wherever
// the store places it. Hand it to the store as its index build.

#include <cstdint>

#include "base/tavro_error.h"
#include "db/config/config.h"
#include "db/store/write/built_segment.h"
#include "db/store/write/segment_builder.h"

namespace tavro::index {

[[nodiscard]] Result<store::BuiltSegment> build_ann_segment(store::SegmentRows rows,
                                                            std::uint64_t dimensions,
                                                            const config::AnnIndexConfig& ann,
                                                            config::StoragePrecision precision);

}  // namespace tavro::index
