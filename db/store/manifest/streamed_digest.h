#pragma once

// The digests of a stored Parquet object, computed in one sequential read
// without holding the object in memory: the footer is fetched first by two
// ranged reads, then the object streams through one SHA-256 for the whole
// and one per row group. Memory stays at one read chunk whatever the size.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/storage/storage.h"
#include "db/store/manifest/manifest_records.h"

namespace tavro::store {

struct ObjectDigests {
  std::string artifact;            // SHA-256 of the whole object, lowercase hex
  std::vector<LeafDigest> leaves;  // one per row group, footer order
  std::uint64_t size = 0;
};

// A footer that does not decode, or a row group outside the object, is the
// manifest layer's "parquet footer unreadable" (as a Catalog error); store
// failures are Storage errors.
[[nodiscard]] Result<ObjectDigests> digest_parquet_object(const storage::ObjectStoreHandle& handle,
                                                          std::string_view path,
                                                          std::size_t chunk_size = 8u << 20);

}  // namespace tavro::store
