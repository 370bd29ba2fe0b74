#include "db/store/artifact/artifact_fetch.h"

#include <fstream>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "db/store/manifest/artifact_manifest.h"
#include "db/store/manifest/digest.h"

namespace tavro::store {
namespace {

namespace fs = std::filesystem;

TavroError storage_error(storage::StorageError e) {
  return storage::to_tavro_error(std::move(e));
}

TavroError layout(const storage::StorageUrl& prefix, std::string reason) {
  return storage_error(storage::StorageError::Layout{prefix.text(), std::move(reason)});
}

TavroError io_error(const std::error_code& code, std::string context) {
  return TavroError::Io{std::make_shared<IoError>(code, std::move(context))};
}

// The entry's bytes, verified against its manifest digest.
Result<std::string> read_verified(const storage::ObjectStoreHandle& handle,
                                  const storage::StorageUrl& prefix, const ManifestEntry& entry) {
  auto path = object_path_under(prefix, entry.name);
  if (!path) return fail(storage_error(std::move(path.error())));
  auto bytes = handle.get(*path);
  if (!bytes) {
    if (bytes.error().is<storage::StorageError::NotFound>())
      return fail(layout(prefix, fmt::format("artifact file '{}' missing under this prefix "
                                             "(manifest lists it)",
                                             entry.name)));
    return fail(storage_error(std::move(bytes.error())));
  }
  std::string digest = sha256_hex(*bytes);
  if (digest != entry.sha256)
    return fail(
        layout(prefix, fmt::format("artifact file '{}' sha256 {} does not match manifest {}",
                                   entry.name, digest, entry.sha256)));
  return std::move(*bytes);
}

// ".tmp" and six random alphanumerics, created new inside `parent`.
Result<fs::path> make_temporary_directory(const fs::path& parent) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  for (int attempt = 0; attempt < 65536; ++attempt) {
    if (attempt == 3) rng.seed(std::random_device{}());
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name.push_back(kAlphabet[pick(rng)]);
    fs::path dir = parent / name;
    std::error_code ec;
    if (fs::create_directory(dir, ec)) return dir;
    if (ec) return fail(io_error(ec, dir.string()));
  }
  return fail(
      io_error(std::make_error_code(std::errc::file_exists), "too many temporary files exist"));
}

// Removes the temporary directory whatever happens to the fetch.
struct RemoveOnExit {
  fs::path dir;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

}  // namespace

Result<FetchedArtifact> fetch_model_artifact(const ArtifactStore& store,
                                             const storage::StorageUrl& prefix) {
  auto handle = storage::ObjectStoreHandle::resolve(*store.registry, prefix);
  if (!handle) return fail(storage_error(std::move(handle.error())));
  auto manifest = read_artifact_manifest(*handle, prefix);
  if (!manifest) return fail(storage_error(std::move(manifest.error())));
  FetchedArtifact out;
  for (const auto& e : manifest->files) {
    // Each name becomes a file of the local directory: nothing may lead out.
    if (e.name.empty() || e.name == "." || e.name == ".." ||
        e.name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      return fail(layout(prefix, fmt::format("artifact manifest lists '{}', which is not a single "
                                             "file name",
                                             e.name)));
    out.names.push_back(e.name);
  }

  if (prefix.scheme() == storage::StorageScheme::File) {
    for (const auto& e : manifest->files)
      if (auto ok = read_verified(*handle, prefix, e); !ok) return fail(std::move(ok.error()));
    out.directory = fs::path(std::string(prefix.after_scheme()));
    return out;
  }

  const fs::path destination = store.local_dir / artifact_bundle_key(*manifest);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(destination, ec))) {
    out.directory = destination;
    return out;
  }
  auto tmp = make_temporary_directory(store.local_dir);
  if (!tmp) return fail(std::move(tmp.error()));
  RemoveOnExit cleanup{*tmp};
  for (const auto& e : manifest->files) {
    auto bytes = read_verified(*handle, prefix, e);
    if (!bytes) return fail(std::move(bytes.error()));
    const fs::path file = *tmp / e.name;
    std::ofstream o(file, std::ios::binary | std::ios::trunc);
    o.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    o.close();
    if (!o) return fail(TavroError::io(errno ? errno : EIO, file.string()));
  }
  fs::rename(*tmp, destination, ec);
  if (ec) {
    std::error_code probe;
    // Another fetch of the same bundle finished first: its copy is as good.
    if (!fs::exists(fs::symlink_status(destination, probe)))
      return fail(io_error(ec, destination.string()));
  } else {
    cleanup.dir.clear();
  }
  out.directory = destination;
  return out;
}

Result<FetchedArtifact> fetch_fine_tuned_adapter(const ArtifactStore& store,
                                                 const storage::StorageUrl& prefix,
                                                 std::string_view reference) {
  auto fetched = fetch_model_artifact(store, prefix);
  if (fetched) return fetched;
  const storage::StorageError* s = storage::storage_error_of(fetched.error());
  if (s && s->is<storage::StorageError::NotPublished>())
    return fail(TavroError::Model{
        std::string(reference),
        fmt::format("no adapter bundle is published at '{}' for fine-tuned model '{}' "
                    "(manifest.json absent); the catalog pointer may be misdirected",
                    prefix.text(), reference)});
  if (s && s->is<storage::StorageError::Layout>())
    return fail(TavroError::Model{
        std::string(reference),
        fmt::format("adapter bundle at '{}' failed integrity check for fine-tuned model '{}': {}",
                    prefix.text(), reference, s->as<storage::StorageError::Layout>()->reason)});
  return fetched;
}

}  // namespace tavro::store
