#include "db/store/write/sidecar_bundle.h"

#include <fstream>
#include <random>

#include <fmt/format.h>

#include "db/store/write/object_names.h"

namespace tavro::store {
namespace {

namespace fs = std::filesystem;

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

TavroError io_error(const std::error_code& ec, std::string_view what) {
  return TavroError::io(ec.value(), std::string(what));
}

// Removes the directory and what is left in it when the scope ends.
struct TempDir {
  fs::path path;
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

Result<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(TavroError::io(errno, file.string()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(TavroError::io(errno, file.string()));
  return bytes;
}

}  // namespace

Status write_segment_sidecars(storage::StorageRegistry& registry,
                              const storage::StorageUrl& index_url, const BuiltSegment& segment) {
  auto handle = storage::ObjectStoreHandle::resolve(registry, index_url);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto index_path = index_url.object_path();
  if (!index_path) return fail(storage::to_tavro_error(std::move(index_path.error())));
  if (!segment.write_sidecars) return {};

  const bool local = index_url.scheme() == storage::StorageScheme::File;
  // The local bundle is renamed into place, so it is staged on the same
  // file system, in the tenant directory; a remote one anywhere local.
  fs::path index_file = fs::path(std::string(index_url.after_scheme()));
  TempDir tmp;
  std::error_code ec;
  tmp.path = (local ? index_file.parent_path() : fs::temp_directory_path(ec)) /
             fmt::format(".tmp{}", random_suffix());
  if (ec) return fail(io_error(ec, "sidecar temporary directory"));
  if (!fs::create_directory(tmp.path, ec) || ec)
    return fail(io_error(ec, "sidecar temporary directory"));
  const fs::path base = tmp.path / "sidecar";
  if (auto w = segment.write_sidecars(base); !w) return w;

  for (std::string_view kind : kSidecarKinds) {
    fs::path file = base;
    file.replace_extension(kind);
    if (!fs::exists(file, ec)) continue;  // not produced for this segment
    auto target_url = segment_sidecar_url(index_url, kind);
    if (!target_url) return fail(std::move(target_url.error()));
    if (local) {
      const fs::path final = fs::path(std::string(target_url->after_scheme()));
      fs::rename(file, final, ec);
      if (ec) return fail(io_error(ec, final.string()));
      continue;
    }
    auto bytes = read_whole(file);
    if (!bytes) return fail(std::move(bytes.error()));
    auto target = target_url->object_path();
    if (!target) return fail(storage::to_tavro_error(std::move(target.error())));
    if (auto put = handle->put(*target, *bytes); !put)
      return fail(storage::to_tavro_error(std::move(put.error())));
  }
  return {};
}

}  // namespace tavro::store
