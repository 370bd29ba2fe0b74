#pragma once

// The last steps every writer of a table version takes: the reference of
// the fragment it wrote, the manifest (what the writer decided, stamped as
// every version is), the publish, and the engine's view of the table moved
// to the new version.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/catalog/repo/result_table_row.h"
#include "db/storage/url.h"
#include "db/store/manifest/manifest_records.h"

namespace tavro::store {

class BuildingVersion;
class ResultStore;

// The fragment object at `url`, just written with `rows` rows by version
// `version`; its digest is read back from the store.
[[nodiscard]] Result<FragmentRef> written_fragment(const ResultStore& store,
                                                   const storage::StorageUrl& url,
                                                   std::int64_t version, std::uint64_t rows);

// What a writer decides of its version's manifest.
struct VersionContents {
  VersionDelta delta;
  std::vector<FragmentRef> fragments;
  std::vector<SegmentRef> segments;
  std::uint64_t live_rows = 0;
  std::uint64_t masked_rows = 0;
  std::string produced_by;
};

// Writes the manifest of `version` and publishes it; on success `version`
// is released and the table registered again with the engine (a failure
// there is logged under `log_target`: the version is published whatever
// the engine holds). On failure the version is left to the caller to
// abort.
[[nodiscard]] Status publish_version(const ResultStore& store,
                                     std::unique_ptr<BuildingVersion>& version,
                                     const catalog::ResultTableRow& row, VersionContents contents,
                                     std::string_view log_target);

}  // namespace tavro::store
