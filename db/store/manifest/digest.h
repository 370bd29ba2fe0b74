#pragma once

// Content digests of the result store: SHA-256 as 64 lowercase hex digits,
// and one digest per Parquet row group, over exactly the bytes that row
// group's column chunks occupy.

#include <string>
#include <string_view>
#include <vector>

#include "db/store/manifest/definition_hash.h"
#include "db/store/manifest/manifest_records.h"

namespace tavro::store {

std::string hex_lower(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// One RowGroup leaf per row group in footer order, digesting the object's
// own bytes. A footer that does not decode, a negative chunk offset or size,
// or a row group reaching outside the object is "parquet footer unreadable".
StoreResult<std::vector<LeafDigest>> row_group_leaves(std::string_view object);

}  // namespace tavro::store
