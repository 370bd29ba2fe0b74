#include "db/store/artifact/artifact_store.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"
#include "db/store/manifest/artifact_manifest.h"
#include "db/store/manifest/attestation.h"
#include "db/store/manifest/digest.h"
#include "db/store/manifest/materialization_manifest.h"
#include "db/store/write/failpoint.h"
#include "db/store/write/object_names.h"

namespace tavro::store {
namespace {

TavroError storage_error(storage::StorageError e) {
  return storage::to_tavro_error(std::move(e));
}

TavroError io_error(const std::error_code& code, std::string context) {
  return TavroError::Io{std::make_shared<IoError>(code, std::move(context))};
}

// Invalid sequences become U+FFFD, one per byte that starts none.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = 0;
    if (decode_utf8_at(bytes, i, len)) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::string_view name_refusal(std::string_view name) {
  if (name.empty()) return "is empty";
  if (name == "." || name == "..") return "is not a file name";
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return "is not a single path component";
  if (name == kArtifactManifestName || name == kArtifactMaterializationName)
    return "is reserved for the bundle's own metadata";
  return {};
}

}  // namespace

std::string sanitize_path_segment(std::string_view segment) {
  std::string out(segment);
  for (char& c : out)
    if (c == ' ' || c == '/' || c == ':' || c == '\\') c = '_';
  return out;
}

storage::StorageResult<void> check_artifact_file_names(const storage::StorageUrl& prefix,
                                                       const std::vector<ArtifactFile>& files) {
  std::set<std::string_view> seen;
  for (const auto& f : files) {
    std::string_view why = name_refusal(f.name);
    if (why.empty() && !seen.insert(f.name).second) why = "appears more than once in the bundle";
    if (!why.empty())
      return storage::storage_fail(storage::StorageError::Layout{
          prefix.text(), fmt::format("artifact file name '{}' {}", f.name, why)});
  }
  return {};
}

Result<storage::StorageUrl> stage_artifact_bundle(std::string_view artifact_root,
                                                  const catalog::TenantCatalog& catalog,
                                                  const std::vector<std::string>& segments,
                                                  const catalog::StagingOwner& key,
                                                  const std::vector<ArtifactFile>& files,
                                                  storage::StorageRegistry& registry) {
  std::string_view root = artifact_root;
  while (root.ends_with('/')) root.remove_suffix(1);
  std::string text = fmt::format("{}/{}", root, tenant_path_segment(catalog.current_tenant()));
  for (const auto& s : segments) text += "/" + sanitize_path_segment(s);
  auto prefix = storage::StorageUrl::parse(text);
  if (!prefix) return fail(storage_error(std::move(prefix.error())));
  if (auto names = check_artifact_file_names(*prefix, files); !names)
    return fail(storage_error(std::move(names.error())));
  if (auto staged = catalog::ArtifactRepo(catalog).stage(prefix->text(), key); !staged)
    return fail(std::move(staged.error()));
  failpoint(failpoints::kArtifactAfterStage);
  if (auto written = write_artifact_bundle(registry, *prefix, files); !written)
    return fail(std::move(written.error()));
  return std::move(*prefix);
}

Status write_artifact_bundle(storage::StorageRegistry& registry, const storage::StorageUrl& prefix,
                             const std::vector<ArtifactFile>& files) {
  if (auto names = check_artifact_file_names(prefix, files); !names)
    return fail(storage_error(std::move(names.error())));
  auto handle = storage::ObjectStoreHandle::resolve(registry, prefix);
  if (!handle) return fail(storage_error(std::move(handle.error())));
  std::vector<const ArtifactFile*> order;
  for (const auto& f : files) order.push_back(&f);
  std::stable_sort(order.begin(), order.end(),
                   [](const ArtifactFile* a, const ArtifactFile* b) { return a->name < b->name; });
  Manifest manifest;
  for (const ArtifactFile* f : order) {
    auto path = object_path_under(prefix, f->name);
    if (!path) return fail(storage_error(std::move(path.error())));
    if (auto put = handle->put(*path, f->content); !put)
      return fail(storage_error(std::move(put.error())));
    manifest.files.push_back({f->name, sha256_hex(f->content)});
    if (manifest.files.size() == 1) failpoint(failpoints::kArtifactAfterFirstFile);
  }
  failpoint(failpoints::kArtifactBeforeManifest);
  auto path = object_path_under(prefix, kArtifactManifestName);
  if (!path) return fail(storage_error(std::move(path.error())));
  if (auto put = handle->put(*path, manifest.to_json()); !put)
    return fail(storage_error(std::move(put.error())));
  failpoint(failpoints::kArtifactAfterManifest);
  return {};
}

Result<std::vector<ArtifactFile>> read_artifact_directory(const std::filesystem::path& directory) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return fail(io_error(ec, fmt::format("listing {}", directory.string())));
  std::vector<ArtifactFile> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(io_error(ec, fmt::format("listing {}", directory.string())));
    // The entry's own type: a symbolic link is never followed out of the
    // trainer's directory.
    fs::file_status st = it->symlink_status(ec);
    if (ec) return fail(io_error(ec, it->path().string()));
    if (!fs::is_regular_file(st)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return fail(TavroError::io(errno, it->path().string()));
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(TavroError::io(errno, it->path().string()));
    out.push_back({lossy_utf8(it->path().filename().native()), std::move(content)});
  }
  if (ec) return fail(io_error(ec, fmt::format("listing {}", directory.string())));
  return out;
}

Status write_artifact_materialization(storage::StorageRegistry& registry,
                                      const storage::StorageUrl& prefix,
                                      const ArtifactMaterializationInputs& inputs) {
  auto handle = storage::ObjectStoreHandle::resolve(registry, prefix);
  if (!handle) return fail(storage_error(std::move(handle.error())));
  auto manifest = read_artifact_manifest(*handle, prefix);
  if (!manifest) return fail(storage_error(std::move(manifest.error())));
  std::vector<LeafDigest> leaves;
  for (const auto& e : manifest->files)
    leaves.push_back({LeafKey{LeafKey::File{e.name}}, e.sha256});
  auto m = MaterializationManifest::make(inputs.descriptor, inputs.env, inputs.input_anchors,
                                         artifact_bundle_key(*manifest), std::move(leaves),
                                         process_identity(), inputs.produced_at);
  if (!m) return fail(m.error().to_tavro_error());
  auto body = m->serialize();
  if (!body) return fail(body.error().to_tavro_error());
  auto path = object_path_under(prefix, kArtifactMaterializationName);
  if (!path) return fail(storage_error(std::move(path.error())));
  if (auto put = handle->put(*path, *body); !put)
    return fail(storage_error(std::move(put.error())));
  failpoint(failpoints::kArtifactAfterMaterialization);
  return {};
}

storage::DeletionPermit deletion_permit(const catalog::ArtifactLocation& location) {
  return storage::DeletionPermit{location.url, location.path};
}

Result<std::vector<std::string>> reclaim_artifact_bundle(
    const storage::DeletionPermit& permit, storage::StorageRegistry& registry,
    const catalog::TenantCatalog& catalog, const std::vector<std::string>& extra_paths) {
  auto handle = storage::ObjectStoreHandle::resolve(registry, permit.url);
  if (!handle) return fail(storage_error(std::move(handle.error())));
  auto manifest_path = object_path_under(permit.url, kArtifactManifestName);
  if (!manifest_path) return fail(storage_error(std::move(manifest_path.error())));
  std::vector<std::string> candidates;
  auto manifest = read_artifact_manifest(*handle, permit.url);
  if (manifest) {
    for (const auto& e : manifest->files) {
      auto p = object_path_under(permit.url, e.name);
      if (!p) return fail(storage_error(std::move(p.error())));
      candidates.push_back(std::move(*p));
    }
  } else if (!manifest.error().is<storage::StorageError::NotPublished>() &&
             !manifest.error().is<storage::StorageError::Layout>()) {
    return fail(storage_error(std::move(manifest.error())));
  }
  for (const auto& p : extra_paths)
    if (p != *manifest_path) candidates.push_back(p);
  auto sidecar = object_path_under(permit.url, kArtifactMaterializationName);
  if (!sidecar) return fail(storage_error(std::move(sidecar.error())));
  candidates.push_back(std::move(*sidecar));
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // Last: a half-deleted bundle still reads as a damaged bundle, never as
  // an empty published one.
  candidates.push_back(*manifest_path);

  std::vector<std::string> deleted;
  for (const auto& path : candidates) {
    auto absent = handle->delete_permitted(permit, path);
    if (!absent) return fail(storage_error(std::move(absent.error())));
    if (!*absent) deleted.push_back(path);
    if (&path == &candidates.front()) failpoint(failpoints::kArtifactAfterFirstDelete);
  }
  failpoint(failpoints::kArtifactBeforeRowDelete);
  if (auto gone = catalog::ArtifactRepo(catalog).delete_reclaiming(permit.url.text()); !gone)
    return fail(std::move(gone.error()));
  return deleted;
}

}  // namespace tavro::store
