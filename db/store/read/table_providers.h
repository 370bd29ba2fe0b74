#pragma once

// What the query engine reads a registered result table through. A provider
// is built once per (table, version) and then shared, read-only, by every
// statement that scans the table; a statement that started on a provider
// keeps it until it ends, whatever is registered meanwhile.
//
// - MaskedTableProvider: the data fragments of one version, each read with
//   its own version, minus the rows the version's deletion mask hides.
// - ListingTableProvider: the Parquet object of a table without versions.
// - PlaceholderProvider: a table whose current version cannot be resolved;
//   it stays listed with a plausible schema and every scan of it fails.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/tavro_error.h"

namespace tavro::store {

class DeletionMaskSet;

// One column as the engine types it ("VARCHAR", "FLOAT[4]", ...).
struct ScanColumn {
  std::string name;
  std::string type;
  bool operator==(const ScanColumn&) const = default;
};
using ScanSchema = std::vector<ScanColumn>;
using ScanSchemaPtr = std::shared_ptr<const ScanSchema>;

// The schema of an embedding table of `width` dimensions.
ScanSchemaPtr embedding_scan_schema(std::int32_t width);

struct FragmentScan {
  std::string url;
  // The version that wrote the fragment: the mask hides a row of it only
  // through an entry whose dead-through version is at least this.
  std::int64_t version = 0;
  // The rows the manifest counts in the object; none when not known.
  std::optional<std::uint64_t> rows = std::nullopt;
  // The object lies in a cloud store, each read of it a round trip.
  bool remote = false;
};

// Where a mask's entries fall in a version's fragments: per fragment (in the
// manifest's order), the ascending row positions within the object of the
// rows the mask hides. Finding them takes a read of every reachable
// fragment's `_row_id`s; it is done once per provider, by the first scan
// that needs it, and then every scan matches positions instead of ids.
class MaskPositions {
 public:
  using Lists = std::vector<std::vector<std::int64_t>>;

  // The lists, made by `resolve` on the first call. A resolve that throws
  // leaves nothing behind: the next call tries again.
  const Lists& get(const std::function<Lists()>& resolve);

 private:
  std::mutex mu_;
  std::optional<Lists> lists_;
};

struct MaskedTableProvider {
  std::string table;
  // In the manifest's order; never empty.
  std::vector<FragmentScan> fragments;
  // The deletion mask of the version being scanned; never null, maybe empty.
  std::shared_ptr<const DeletionMaskSet> mask;
  ScanSchemaPtr schema;
  // Filled by the first masked scan; shared by the provider's copies.
  std::shared_ptr<MaskPositions> positions = std::make_shared<MaskPositions>();

  // Whether any entry of the mask can hide a row of a fragment of this
  // version.
  bool mask_affects(std::int64_t fragment_version) const;
  // MaskedTableProvider { table: "t", fragments: 2, mask_entries: 0 }
  std::string debug() const;
};

struct ListingTableProvider {
  std::string url;
  // Columns the object is sorted by, ascending with nulls first; empty for
  // none.
  std::vector<std::string> sort_order;
  ScanSchemaPtr schema;
};

struct PlaceholderProvider {
  std::string table_name;
  std::int64_t version = 0;
  ScanSchemaPtr schema;

  // What every scan of the table fails with.
  TavroError error() const { return TavroError::VersionUnavailable{table_name, version}; }
  // PlaceholderProvider { table_name: "t", version: 3, schema: [...] }
  std::string debug() const;
};

using TableProvider = std::variant<MaskedTableProvider, ListingTableProvider, PlaceholderProvider>;
using TableProviderPtr = std::shared_ptr<const TableProvider>;

const ScanSchemaPtr& schema_of(const TableProvider& provider);
std::string debug_of(const TableProvider& provider);

}  // namespace tavro::store
