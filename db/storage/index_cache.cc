#include "db/storage/index_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "db/storage/detail.h"

namespace tavro::storage {
namespace {

namespace fs = std::filesystem;

TavroError json_error(std::string message) {
  return TavroError::Json{std::make_shared<JsonError>(std::move(message))};
}

TavroError io_error(const std::error_code& code, std::string context) {
  return TavroError::Io{std::make_shared<IoError>(code, std::move(context))};
}

// The only part of a segment manifest the cache reads: its scalar kind, from
// an object (other keys ignored, the key once) or a one-element array.
Result<StoragePrecision> scalar_kind_of(std::string_view manifest) {
  int seen = 0;
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(
        manifest, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed == "scalar_kind")
            ++seen;
          return true;
        });
  } catch (const std::exception& e) {
    return fail(json_error(e.what()));
  }
  if (seen > 1) return fail(json_error("duplicate field `scalar_kind`"));
  const nlohmann::json* kind = nullptr;
  if (value.is_object()) {
    auto it = value.find("scalar_kind");
    if (it == value.end()) return fail(json_error("missing field `scalar_kind`"));
    kind = &*it;
  } else if (value.is_array() && value.size() == 1) {
    kind = &value[0];
  } else {
    return fail(json_error("invalid type: expected struct ScalarKindHeader"));
  }
  static constexpr std::array<std::string_view, 4> kNames = {"f32", "f16", "int8", "binary"};
  if (kind->is_string()) {
    std::string name = kind->get<std::string>();
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (kNames[i] == name) return static_cast<StoragePrecision>(i);
    }
    return fail(json_error(
        fmt::format("unknown variant `{}`, expected one of `f32`, `f16`, `int8`, `binary`", name)));
  }
  return fail(json_error("invalid type: expected a storage precision name"));
}

std::error_code errno_code() {
  return std::error_code(errno, std::generic_category());
}

// Writes a file and syncs it: the entry's rename must not publish a name
// whose bytes a crash could still lose.
Status write_synced(const fs::path& target, std::string_view bytes) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(io_error(errno_code(), fmt::format("writing {}", target.string())));
  auto failed = [&](std::string_view step) {
    auto code = errno_code();
    ::close(fd);
    return fail(io_error(code, fmt::format("{} {}", step, target.string())));
  };
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("writing");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return failed("syncing");
  if (::close(fd) != 0)
    return fail(io_error(errno_code(), fmt::format("closing {}", target.string())));
  return {};
}

// Syncs a directory, so that the names made or moved in it last.
Status sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(io_error(errno_code(), fmt::format("opening {}", dir.string())));
  int rc = ::fsync(fd);
  auto code = errno_code();
  ::close(fd);
  if (rc != 0) return fail(io_error(code, fmt::format("syncing {}", dir.string())));
  return {};
}

// A uniquely named directory inside the cache root that is removed unless it
// was moved into place.
struct TempDir {
  fs::path path;
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

}  // namespace

Result<std::shared_ptr<IndexCache>> IndexCache::create(fs::path root,
                                                       std::shared_ptr<StorageRegistry> registry) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(io_error(ec, fmt::format("creating the index cache {}", root.string())));
  return std::shared_ptr<IndexCache>(new IndexCache(std::move(root), std::move(registry)));
}

Result<fs::path> IndexCache::segment_base(const StorageUrl& segment) {
  auto handle = ObjectStoreHandle::resolve(*registry_, segment);
  if (!handle) return fail(to_tavro_error(std::move(handle.error())));
  if (segment.scheme() == StorageScheme::File) return fs::path(segment.local_stem());

  auto manifest_path = segment.object_path_with_extension("manifest.json");
  if (!manifest_path) return fail(to_tavro_error(std::move(manifest_path.error())));
  auto manifest = handle->get(*manifest_path);
  if (!manifest) return fail(to_tavro_error(std::move(manifest.error())));

  fs::path entry = root_ / sha256_hex(*manifest);
  std::error_code ec;
  if (fs::is_directory(entry, ec)) return entry / "segment";

  auto precision = scalar_kind_of(*manifest);
  if (!precision) return fail(std::move(precision.error()));

  static thread_local std::mt19937_64 rng{std::random_device{}()};
  TempDir temp{root_ / fmt::format(".fill-{:016x}", rng())};
  if (!fs::create_directory(temp.path, ec) || ec) {
    auto error = io_error(ec ? ec : std::make_error_code(std::errc::file_exists),
                          fmt::format("creating {}", temp.path.string()));
    temp.path.clear();
    return fail(std::move(error));
  }
  for (std::string_view file : segment_sidecar_files(*precision)) {
    std::string bytes;
    if (file == "manifest.json") {
      bytes = *manifest;
    } else {
      auto path = segment.object_path_with_extension(file);
      if (!path) return fail(to_tavro_error(std::move(path.error())));
      auto got = handle->get(*path);
      if (!got) return fail(to_tavro_error(std::move(got.error())));
      bytes = std::move(*got);
    }
    fs::path target = temp.path / fmt::format("segment.{}", file);
    if (auto st = write_synced(target, bytes); !st) return fail(std::move(st.error()));
  }
  // The files' names live in the temporary directory, the entry's in the root.
  if (auto st = sync_directory(temp.path); !st) return fail(std::move(st.error()));
  fs::rename(temp.path, entry, ec);
  if (!ec) {
    temp.path.clear();
  } else if (!fs::is_directory(entry)) {
    // Another filler that finished first is fine; anything else is a fault.
    return fail(io_error(ec, fmt::format("moving {} into place", entry.string())));
  }
  if (auto st = sync_directory(root_); !st) return fail(std::move(st.error()));
  return entry / "segment";
}

}  // namespace tavro::storage
