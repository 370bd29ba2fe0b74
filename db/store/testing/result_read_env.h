#pragma once

// Test-only: result tables with versions built the way the store builds
// them (fragment objects, a manifest, publish), and query results of the
// engine as sorted text, for the read tests of the store.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/catalog/repo/result_repo.h"
#include "db/session/testing/session_test_support.h"
#include "db/store/read/deletion_mask.h"
#include "db/store/result_store.h"
#include "db/store/write/building_version.h"
#include "db/store/write/object_names.h"
#include "platform/engine/duckdb_access.h"

namespace tavro::store::testing {

using db::testing::query_rows;

inline arrow::SchemaPtr fragment_schema() {
  return std::make_shared<arrow::Schema>(std::vector<arrow::FieldPtr>{
      arrow::field("_row_id", arrow::utf8(), true),
      arrow::field("label", arrow::utf8(), true),
      arrow::field("n", arrow::int64(), true),
  });
}

// One fragment row: its id (none for a null id), label and number.
struct FragmentRow {
  std::optional<std::string> id;
  std::string label;
  std::int64_t n = 0;
};

// Writes a fragment object of the rows at `url`.
inline void write_fragment(const ResultStore& store, const storage::StorageUrl& url,
                           const std::vector<FragmentRow>& rows) {
  std::vector<std::optional<std::string>> ids, labels;
  std::vector<std::optional<std::int64_t>> ns;
  for (const auto& r : rows) {
    ids.push_back(r.id);
    labels.emplace_back(r.label);
    ns.emplace_back(r.n);
  }
  auto batch = arrow::RecordBatch::make(fragment_schema(),
                                        {*arrow::make_string_array(arrow::utf8(), ids),
                                         *arrow::make_string_array(arrow::utf8(), labels),
                                         *arrow::make_array<std::int64_t>(arrow::int64(), ns)});
  ASSERT_TRUE(batch) << batch.error().display();
  auto writer = store.open_parquet_writer(url, fragment_schema());
  ASSERT_TRUE(writer) << writer.error().display();
  ASSERT_TRUE((*writer)->write(*batch));
  auto closed = (*writer)->close();
  ASSERT_TRUE(closed) << closed.error().display();
}

// The URL of a fragment object of the table: "<stem>__v<version>_<name>.parquet".
inline storage::StorageUrl fragment_url(const catalog::ResultTableRow& row, std::int64_t version,
                                        std::string_view name) {
  auto table_url = storage::StorageUrl::parse(row.parquet_path).value();
  auto stem = version_object_stem(table_url, version).value();
  return storage::StorageUrl::parse(fmt::format("{}_{}.parquet", stem, name)).value();
}

inline VersionManifest manifest_for(const BuildingVersion& v) {
  VersionManifest m;
  m.version_format = 1;
  m.table = v.table_name();
  m.version = v.version();
  m.parent = v.parent();
  m.definition_hash = "dh";
  m.delta = VersionDelta{ProducingDescriptor{ProducingDescriptor::Statement{"SELECT 1"}}, {}};
  m.identity = fmt::format("id-{}", v.version());
  m.produced_by = "test";
  m.produced_at = "t0";
  m.engine_version = "e";
  return m;
}

inline catalog::ResultTableRow read_row(const ResultStore& store, const std::string& name) {
  return db::run_unscoped([&] { return **catalog::ResultRepo(store.catalog()).find_table(name); });
}

struct NewFragment {
  std::string name;
  std::vector<FragmentRow> rows;
};

// Publishes the next version of the table: the fragments of its current
// version (unless `keep` is false), the new ones, and a deletion mask of
// `deletes` (id, dead-through version). Returns the table's row after.
inline catalog::ResultTableRow publish_version(
    const ResultStore& store, const std::string& name, const std::vector<NewFragment>& added,
    const std::vector<std::pair<std::string, std::int64_t>>& deletes = {}, bool keep = true) {
  auto row = read_row(store, name);
  std::optional<TenantId> tenant;
  if (row.tenant_id) tenant = *parse_tenant_id(*row.tenant_id);
  db::TenantScope scope(tenant);
  std::vector<FragmentRef> fragments;
  if (row.current_version && keep) {
    auto current = store.resolve_ready_version(row, *row.current_version);
    EXPECT_TRUE(current) << current.error().display();
    if (current) fragments = current->manifest->fragments;
  }
  auto v = store.begin_version(row);
  EXPECT_TRUE(v) << v.error().display();
  if (!v) return row;
  for (const auto& f : added) {
    auto url = fragment_url(row, (*v)->version(), f.name);
    write_fragment(store, url, f.rows);
    fragments.push_back(FragmentRef{url.text(), (*v)->version(), f.rows.size(), "d"});
  }
  auto m = manifest_for(**v);
  m.fragments = fragments;
  if (!deletes.empty()) {
    DeletionMaskSet set;
    for (const auto& [id, through] : deletes) set.record(id, through);
    auto ref = write_version_deletes(**v, store.parquet(), set);
    EXPECT_TRUE(ref) << ref.error().display();
  }
  auto put = put_version_object(**v, m);
  EXPECT_TRUE(put) << put.error().display();
  auto published = (*v)->publish(m.identity, "[]", 0, 0);
  EXPECT_TRUE(published) << published.error().display();
  return read_row(store, name);
}

}  // namespace tavro::store::testing
