#pragma once

// Deletion masks: rows leave a result table without its data objects being
// rewritten. A version hides rows through one Parquet object beside the
// table's base object, "<stem>__v<N>.deletes.parquet", listing `_row_id`
// values with the last version through which each is dead. An entry
// (id, d) hides the row `id` in every fragment whose version is at most d;
// a fragment of a later version may write the id again and that row is
// visible. A scan of version V reads only V's mask, so every mask is
// complete: it carries its parent's entries too. A version without
// deletions has no mask object at all.
//
// A set, once read or built, is never changed again: holders share it as
// `std::shared_ptr<const DeletionMaskSet>` across threads without locking.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/tavro_error.h"
#include "db/storage/parquet.h"
#include "db/storage/storage.h"
#include "db/store/manifest/keyed_hash.h"
#include "db/store/manifest/manifest_records.h"
#include "platform/arrow/arrow.h"

namespace tavro::store {

class BuildingVersion;

// The mask object's schema: `_row_id` Utf8 and `_dead_through_version`
// Int64, both non-null, no metadata.
const arrow::SchemaPtr& deletion_mask_schema();

// IncompatibleFormat naming "<table>.<column>".
TavroError deletion_mask_format_error(std::string_view table_name, std::string_view column,
                                      std::string_view supported, std::string_view found);

class DeletionMaskSet {
 public:
  // Each set draws its own hash key: ids come from users.
  using Map = std::unordered_map<std::string, std::int64_t, KeyedHash, StringEqual>;

  // An empty set with a fresh hash key.
  DeletionMaskSet();

  // Keeps the larger dead-through version per id, so the set does not
  // depend on the order entries arrive in.
  void record(std::string_view id, std::int64_t dead_through);
  // Whether the row `id` of a fragment of `fragment_version` is dead.
  bool hides(std::string_view id, std::int64_t fragment_version) const;
  // The dead-through version of `id`, if it has an entry.
  std::optional<std::int64_t> dead_through(std::string_view id) const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Entries (id, dead-through version), in no particular order.
  Map::const_iterator begin() const { return entries_.begin(); }
  Map::const_iterator end() const { return entries_.end(); }

 private:
  Map entries_;
};

// Reads one mask object (the handle's URL) whole into a set. The table
// name serves only the error texts. The first malformed column or row ends
// the read; no partial set is returned.
[[nodiscard]] Result<DeletionMaskSet> read_deletion_masks(std::string_view table_name,
                                                          const storage::ObjectStoreHandle& handle,
                                                          const storage::ParquetContext& parquet);

// Writes `set` as the mask object of the building version and returns the
// reference its manifest carries: the object's URL, its entry count and the
// SHA-256 of its bytes. The reference is also kept on the guard, and
// put_version_object writes it into the version's manifest. Only the
// writer still holding the version's lease, whose catalog row is still
// building, may write it. A version without deletions has no mask object,
// so an empty set is refused; so is a set the reader would refuse (a
// negative dead-through version), before anything is written.
[[nodiscard]] Result<DeletesRef> write_version_deletes(BuildingVersion& version,
                                                       const storage::ParquetContext& parquet,
                                                       const DeletionMaskSet& set);

}  // namespace tavro::store
