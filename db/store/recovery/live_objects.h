#pragma once

// Which objects of the result root the catalog accounts for. Objects are
// written before any row makes them visible, so at any moment the root may
// hold objects no row names; whoever deletes on the catalog's behalf first
// asks here which ones the rows do name: a table's Parquet object, the
// objects of its live versions (ready, or building under a held lease) and
// every object a ready version's manifest lists, whichever version wrote
// it, its materialization sidecar and every segment's index path with its
// sidecar files (a segment built for a version only while that version is
// live or a live version lists it).
// Also here: what recovery would make of a building table whose writer is
// gone, decided without changing anything, and the delete of one object by
// its key.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/catalog/repo/result_table_row.h"
#include "db/store/manifest/object_keys.h"
#include "db/store/result_store.h"

namespace tavro::store {

using LiveKeys = KeySet;

struct BuildingClass {
  enum class Kind : std::uint8_t { Reap, Promote, ParquetMissing };
  Kind kind = Kind::Reap;
  std::uint64_t row_count = 0;  // Promote only
  LiveKeys keys;                // Promote only: what a promotion keeps
};

// Both lists are treated alike; a row whose parquet_path does not parse
// fails the whole call, derived names that cannot be formed are left out.
[[nodiscard]] Result<LiveKeys> table_live_objects(
    const ResultStore& store, const std::vector<catalog::ResultTableRow>& first,
    const std::vector<catalog::ResultTableRow>& second);

// Reads only: a replacement build is Reap; a missing Parquet object is
// ParquetMissing; a torn one, or one without its materialization sidecar,
// Reap; otherwise Promote. Every other failure is returned.
[[nodiscard]] Result<BuildingClass> classify_building_table(const ResultStore& store,
                                                            const catalog::ResultTableRow& row);

// True when the object was already absent, false when this call deleted it.
[[nodiscard]] Result<bool> delete_root_object(const ResultStore& store, std::string_view key);

}  // namespace tavro::store
