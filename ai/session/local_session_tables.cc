// The local session's result-table reads: description, lineage, index
// segments, materialization verification and staleness.

#include <algorithm>

#include "ai/session/local_session.h"
#include "ai/session/request_catalog.h"
#include "base/hex.h"
#include "db/catalog/repo/result_repo.h"
#include "db/storage/storage.h"

namespace tavro::ai {
namespace {

// The lower-case hexadecimal SHA-256 of the whole object at `url_text`.
Result<std::string> object_digest(storage::StorageRegistry& registry, std::string_view url_text) {
  auto url = storage::StorageUrl::parse(url_text);
  if (!url) return fail(storage::to_tavro_error(std::move(url.error())));
  auto handle = storage::ObjectStoreHandle::resolve(registry, *url);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto path = url->object_path();
  if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
  auto bytes = handle->get(*path);
  if (!bytes) return fail(storage::to_tavro_error(std::move(bytes.error())));
  return sha256_hex(*bytes);
}

MaterializationVerdict drift(std::string expected, std::string found) {
  return MaterializationVerdict{
      MaterializationVerdict::Drift{std::move(expected), std::move(found)}};
}

MaterializationVerdict settled(std::vector<std::string> unpinned) {
  if (unpinned.empty()) return MaterializationVerdict{MaterializationVerdict::Verified{}};
  return MaterializationVerdict{MaterializationVerdict::Unpinned{std::move(unpinned)}};
}

}  // namespace

Result<catalog::ResultTableRow> LocalSession::resolve_table(const RequestContext& ctx,
                                                            std::string_view table) const {
  return run_for_request(
      ctx, [&] { return catalog::ResultRepo(request_catalog(*session_)).get_table(table); });
}

Result<store::MaterializationManifest> LocalSession::describe_table(const RequestContext& ctx,
                                                                    std::string_view table) const {
  auto row = resolve_table(ctx, table);
  if (!row) return fail(std::move(row.error()));
  return run_for_request(
      ctx, [&] { return store::recorded_materialization(session_->store()->registry(), *row); });
}

Result<std::vector<store::DependentEdge>> LocalSession::derives_from(const RequestContext& ctx,
                                                                     std::string_view table) const {
  if (auto row = resolve_table(ctx, table); !row) return fail(std::move(row.error()));
  return run_for_request(ctx, [&] {
    return store::direct_dependent_edges(request_catalog(*session_), ctx.tenant, table);
  });
}

Result<std::vector<catalog::SegmentRow>> LocalSession::list_index_segments(
    const RequestContext& ctx, std::string_view table) const {
  return run_for_request(ctx, [&]() -> Result<std::vector<catalog::SegmentRow>> {
    auto row = catalog::ResultRepo(request_catalog(*session_)).find_table(table);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::vector<catalog::SegmentRow>{};
    return catalog::SegmentRepo(request_catalog(*session_)).list_segments(table);
  });
}

Result<MaterializationVerdict> LocalSession::verify_materialization(
    const RequestContext& ctx, std::string_view table,
    const std::optional<std::string>& expected_definition) const {
  auto row = resolve_table(ctx, table);
  if (!row) return fail(std::move(row.error()));
  return run_for_request(ctx, [&]() -> Result<MaterializationVerdict> {
    const auto& store = *session_->store();
    auto& registry = store.registry();
    // The manifest first: a table without one is answered without reading
    // any of its objects.
    auto manifest = store::read_recorded_materialization(registry, *row);
    if (!manifest) return fail(std::move(manifest.error()));
    if (!*manifest) return MaterializationVerdict{MaterializationVerdict::NoManifest{}};
    const auto& recorded = **manifest;

    auto artifact = object_digest(registry, row->parquet_path);
    if (!artifact) return fail(std::move(artifact.error()));
    if (*artifact != recorded.artifact) return drift(recorded.artifact, *artifact);
    if (expected_definition && *expected_definition != recorded.definition_hash)
      return drift(*expected_definition, recorded.definition_hash);
    std::vector<std::string> unpinned = recorded.unpinned_sources();
    if (!row->current_version) return settled(std::move(unpinned));

    auto current = store.load_current_manifest(*row);
    if (!current) return fail(std::move(current.error()));
    const auto& versioned = std::get<store::CurrentTable::Versioned>(current->state);
    const auto& version = *versioned.manifest;
    for (const auto& fragment : version.fragments) {
      std::string digest;
      if (fragment.url == row->parquet_path) {
        digest = *artifact;
      } else {
        auto computed = object_digest(registry, fragment.url);
        if (!computed) return fail(std::move(computed.error()));
        digest = std::move(*computed);
      }
      if (digest != fragment.digest) return drift(fragment.digest, digest);
    }
    if (version.deletes) {
      auto digest = object_digest(registry, version.deletes->url);
      if (!digest) return fail(std::move(digest.error()));
      if (*digest != version.deletes->digest) return drift(version.deletes->digest, *digest);
    }
    // A version's identity is assigned when it is published (a statement's
    // version) and is not recomputed from its contents; what is checked is
    // that the store still names the version the manifest describes.
    if (versioned.identity && *versioned.identity != version.identity)
      return drift(version.identity, *versioned.identity);
    for (const auto& anchor : version.delta.input_anchors) {
      if (anchor.kind == store::AnchorKind::UnpinnedAtInstant &&
          std::find(unpinned.begin(), unpinned.end(), anchor.source) == unpinned.end())
        unpinned.push_back(anchor.source);
    }
    return settled(std::move(unpinned));
  });
}

Result<store::Staleness> LocalSession::staleness(const RequestContext& ctx, std::string_view table,
                                                 std::string_view current_definition) const {
  auto row = resolve_table(ctx, table);
  if (!row) return fail(std::move(row.error()));
  return run_for_request(ctx, [&] {
    return store::staleness_of(request_catalog(*session_), *row, current_definition,
                               store::store_current_digest(*session_->store()));
  });
}

}  // namespace tavro::ai
