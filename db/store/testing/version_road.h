#pragma once

// Test-only: one version of a ready table written the whole way, as a
// refresh would: begin on the current version, the version's data object,
// one segment with a sidecar file, a mask that carries the parent's entries
// and adds `deleted`, the manifest (the parent's fragments and the new
// one), publish. The crash writer runs it with a failpoint armed; the
// tests run it to set up published versions.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/catalog/repo/result_repo.h"
#include "db/store/manifest/streamed_digest.h"
#include "db/store/read/deletion_mask.h"
#include "db/store/result_store.h"
#include "db/store/testing/store_test_env.h"
#include "db/store/write/building_version.h"
#include "db/store/write/object_names.h"

namespace tavro::store::testing {

// The published manifest of `version` of the table at `table_url`.
inline Result<VersionManifest> read_version_manifest(ResultStore& store,
                                                     const storage::StorageUrl& table_url,
                                                     std::int64_t version) {
  auto url = version_manifest_url(table_url, version);
  if (!url) return fail(std::move(url.error()));
  auto handle = storage::ObjectStoreHandle::resolve(store.registry(), *url);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto bytes = handle->get(*url->object_path());
  if (!bytes) return fail(storage::to_tavro_error(std::move(bytes.error())));
  return VersionManifest::from_json(*bytes);
}

inline Result<VersionManifest> write_next_version(ResultStore& store, const std::string& table,
                                                  std::int64_t rows,
                                                  const std::vector<std::string>& deleted) {
  auto row = catalog::ResultRepo(store.catalog()).find_table(table);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail(TavroError::other("no table " + table));
  auto v = store.begin_version(**row);
  if (!v) return fail(std::move(v.error()));
  BuildingVersion& version = **v;

  VersionManifest m;
  m.version_format = 1;
  m.table = table;
  m.version = version.version();
  m.parent = version.parent();
  m.definition_hash = (*row)->definition_hash.value_or("");
  m.delta = VersionDelta{ProducingDescriptor{ProducingDescriptor::Statement{"SELECT 1"}}, {}};
  m.identity = fmt::format("v{}", m.version);
  m.produced_by = "test";
  m.produced_at = "t0";
  m.engine_version = "e";
  DeletionMaskSet mask;
  if (m.parent) {
    auto parent = read_version_manifest(store, version.table_url(), *m.parent);
    if (!parent) return fail(std::move(parent.error()));
    m.fragments = parent->fragments;
    m.segments = parent->segments;
    if (parent->deletes) {
      auto url = storage::StorageUrl::parse(parent->deletes->url);
      if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
      auto handle = storage::ObjectStoreHandle::resolve(store.registry(), *url);
      if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
      auto read = read_deletion_masks(table, *handle, store.parquet());
      if (!read) return fail(std::move(read.error()));
      for (const auto& [id, through] : *read) mask.record(id, through);
    }
  }

  auto data = version_parquet_url(version.table_url(), version.version());
  if (!data) return fail(std::move(data.error()));
  auto batch = int_batch(0, rows);
  auto writer = store.open_parquet_writer(*data, batch.schema());
  if (!writer) return fail(std::move(writer.error()));
  if (auto w = (*writer)->write(batch); !w) return fail(storage::to_tavro_error(w.error()));
  if (auto c = (*writer)->close(); !c) return fail(storage::to_tavro_error(c.error()));
  auto handle = storage::ObjectStoreHandle::resolve(store.registry(), *data);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto digests = digest_parquet_object(*handle, *data->object_path());
  if (!digests) return fail(std::move(digests.error()));
  m.fragments.push_back(FragmentRef{data->text(), version.version(),
                                    static_cast<std::uint64_t>(rows), digests->artifact});

  BuiltSegment segment;
  segment.row_count = static_cast<std::uint64_t>(rows);
  segment.write_sidecars = [](const std::filesystem::path& base) -> Status {
    std::filesystem::path f = base;
    f.replace_extension("rowmap");
    std::ofstream(f) << "rows";
    return {};
  };
  auto seg = append_segment_for_version(version, segment);
  if (!seg) return fail(std::move(seg.error()));
  m.segments.push_back(SegmentRef{*seg, version.version()});

  for (const auto& id : deleted) mask.record(id, version.version() - 1);
  if (!mask.empty())
    if (auto ref = write_version_deletes(version, store.parquet(), mask); !ref)
      return fail(std::move(ref.error()));
  m.live_rows = static_cast<std::uint64_t>(rows);
  m.masked_rows = mask.size();
  if (auto put = put_version_object(version, m); !put) return fail(std::move(put.error()));
  m.deletes = version.deletes();
  if (auto p = version.publish(m.identity, "[]", m.live_rows, m.masked_rows); !p)
    return fail(std::move(p.error()));
  return m;
}

}  // namespace tavro::store::testing
