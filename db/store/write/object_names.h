#pragma once

// The names of a result table's objects under the result root. A table's
// objects all lie in its tenant's directory and share one stem, drawn once
// when the table begins: "<name>__<tag>__<UTC stamp>_<8 hex>". Every later
// name is derived from the table URL recorded in the catalog, never rebuilt
// from the table name, so a table that takes over another's name keeps its
// own objects, and a name dropped and created again never meets the old
// table's objects. The stem holds no '.', so every extension swap cuts at
// the table's own extension.
//
// Everything here is pure text: nothing touches storage.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/tavro_error.h"
#include "base/tenant_id.h"
#include "db/storage/url.h"

namespace tavro::store {

// A name the store accepts from a user: 1 to 63 of a-z, 0-9 and '_'. The
// refusal text as the identifier checks give it.
[[nodiscard]] std::expected<std::string, std::string> validate_identifier(std::string_view text);

// The model part of a stem: at most 64 characters (not bytes), each of
// space, '.', '/' and ':' made '_'.
std::string sanitize_name_segment(std::string_view model_id);

// "%Y%m%dT%H%M%S" and nine fractional digits, UTC, no separators.
std::string stem_stamp(std::chrono::system_clock::time_point at);

// "<table>__<tag>__<stamp>_<suffix8>".
std::string table_stem(std::string_view table_name, std::string_view tag,
                       std::chrono::system_clock::time_point at, std::string_view suffix8);

// The tenant's hyphenated UUID, or "_global".
std::string tenant_path_segment(const std::optional<TenantId>& tenant);

// "<root>/<tenant segment>/<stem>.parquet", the root's trailing '/' removed.
[[nodiscard]] Result<storage::StorageUrl> table_parquet_url(std::string_view root,
                                                            std::string_view tenant_segment,
                                                            std::string_view stem);

// "<parent>/<stem>" of a table URL: the prefix every object of the table
// shares.
[[nodiscard]] Result<std::string> table_object_stem(const storage::StorageUrl& table_url);
// "<parent>/<stem>__v<N>" of a table URL.
[[nodiscard]] Result<std::string> version_object_stem(const storage::StorageUrl& table_url,
                                                      std::int64_t version);
[[nodiscard]] Result<storage::StorageUrl> version_parquet_url(const storage::StorageUrl& table_url,
                                                              std::int64_t version);
[[nodiscard]] Result<storage::StorageUrl> version_deletes_url(const storage::StorageUrl& table_url,
                                                              std::int64_t version);
[[nodiscard]] Result<storage::StorageUrl> version_manifest_url(const storage::StorageUrl& table_url,
                                                               std::int64_t version);
// "<parent>/<stem>__seg<S>.idx": recorded as the segment's index path; the
// segment's sidecar files are named from it by the extension swap.
[[nodiscard]] Result<storage::StorageUrl> segment_index_url(const storage::StorageUrl& table_url,
                                                            std::int64_t segment);

// One sidecar file of an index segment: its index path with the extension
// swapped for the file's kind ("<stem>__seg<S>.<kind>"). Every root kind
// names them alike (a local root keeps them as flat files beside the table,
// as an object store does), and the writer, the reapers, the live object
// sets and reconcile all name them here, so none of them can look for a
// sidecar where another put it elsewhere.
[[nodiscard]] Result<storage::StorageUrl> segment_sidecar_url(const storage::StorageUrl& index_url,
                                                              std::string_view kind);
// The same name as text; none when the index path has no extension.
std::optional<std::string> segment_sidecar_url_text(std::string_view index_path,
                                                    std::string_view kind);

}  // namespace tavro::store
