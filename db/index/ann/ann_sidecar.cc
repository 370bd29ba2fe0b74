#include "db/index/ann/ann_sidecar.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "db/store/manifest/materialization_manifest.h"

namespace tavro::index {
namespace {

namespace fs = std::filesystem;
using config::StoragePrecision;

constexpr std::uint32_t kRowMapFormat = 1;

TavroError json_error(std::string message) {
  return TavroError::Json{std::make_shared<JsonError>(std::move(message))};
}

TavroError io_error(const fs::path& file, int err = 0) {
  return TavroError::io(err ? err : (errno ? errno : EIO), file.string());
}

Result<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(io_error(file));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(io_error(file));
  return bytes;
}

Status write_whole(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return fail(io_error(file));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) return fail(io_error(file));
  return {};
}

void put_u32(std::string& out, std::uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

std::optional<StoragePrecision> precision_named(std::string_view name) {
  for (StoragePrecision p : {StoragePrecision::F32, StoragePrecision::F16, StoragePrecision::Int8,
                             StoragePrecision::Binary})
    if (config::as_str(p) == name) return p;
  return std::nullopt;
}

std::string now_rfc3339() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
  return store::rfc3339_utc(secs.count(), static_cast<std::uint32_t>(nanos.count()));
}

std::string manifest_text(const AnnSidecar& s) {
  nlohmann::ordered_json m;
  m["version"] = kAnnManifestVersion;
  m["dimensions"] = s.dimensions;
  m["count"] = s.row_ids.size();
  m["metric"] = s.precision == StoragePrecision::Binary ? "hamming" : "cosine";
  m["backend"] = kAnnBackend;
  m["backend_version"] = kAnnBackendVersion;
  m["scalar_kind"] = config::as_str(s.precision);
  m["binary_threshold_kind"] =
      s.threshold_kind ? nlohmann::ordered_json(as_str(*s.threshold_kind)) : nullptr;
  m["files"] = {{"index", "usearch"}, {"rowmap", "rowmap"}};
  m["created_at"] = now_rfc3339();
  return m.dump(2);
}

Result<std::vector<std::string>> read_row_map(const fs::path& file) {
  auto bytes = read_whole(file);
  if (!bytes) return fail(std::move(bytes.error()));
  auto views = parse_row_map(*bytes, file.string());
  if (!views) return fail(std::move(views.error()));
  return std::vector<std::string>(views->begin(), views->end());
}

}  // namespace

std::string_view as_str(BinaryThresholdKind kind) {
  return kind == BinaryThresholdKind::Mean ? "mean" : "median";
}

fs::path bundle_file(const fs::path& base, std::string_view name) {
  fs::path out = base;
  out += ".";
  out += std::string(name);
  return out;
}

Result<std::vector<std::string_view>> parse_row_map(std::string_view bytes,
                                                    const std::string& name) {
  std::string_view rest = bytes;
  auto u32 = [&](std::uint32_t& v) {
    std::memcpy(&v, rest.data(), 4);
    rest.remove_prefix(4);
  };
  if (rest.size() < 4) return fail(TavroError::io(EIO, name + ": no row map header"));
  std::uint32_t header;
  u32(header);
  if (header > kRowMapFormat)
    return fail(TavroError::IncompatibleFormat{"rowmap", std::to_string(header), "1"});
  std::vector<std::string_view> ids;
  // A trailing partial length prefix ends the list.
  while (rest.size() >= 4) {
    std::uint32_t len;
    u32(len);
    if (rest.size() < len)
      return fail(TavroError::io(EIO, fmt::format("{}: row {} ends early", name, ids.size())));
    std::string_view id = rest.substr(0, len);
    if (!valid_utf8(id))
      return fail(TavroError::other(fmt::format("Invalid UTF-8 in rowmap: {}", name)));
    ids.push_back(id);
    rest.remove_prefix(len);
  }
  return ids;
}

Result<AnnManifest> parse_ann_manifest(std::string_view text) {
  std::vector<std::string> keys;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(
        text, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
          if (depth == 1 && event == nlohmann::json::parse_event_t::key)
            keys.push_back(parsed.get<std::string>());
          return true;
        });
  } catch (const std::exception& e) {
    return fail(json_error(e.what()));
  }
  if (!doc.is_object()) return fail(json_error("invalid type: expected struct AnnManifest"));
  std::sort(keys.begin(), keys.end());
  if (auto twice = std::adjacent_find(keys.begin(), keys.end()); twice != keys.end())
    return fail(json_error(fmt::format("duplicate field `{}`", *twice)));
  auto required = [&](const char* key) -> Result<const nlohmann::json*> {
    auto it = doc.find(key);
    if (it == doc.end()) return fail(json_error(fmt::format("missing field `{}`", key)));
    return &*it;
  };
  AnnManifest m;
  try {
    auto version = required("version");
    if (!version) return fail(std::move(version.error()));
    if (!(*version)->is_number_unsigned() || (*version)->get<std::uint64_t>() > UINT32_MAX)
      return fail(json_error("invalid type: `version` must be an unsigned 32-bit integer"));
    m.version = (*version)->get<std::uint32_t>();
    auto dims = required("dimensions");
    if (!dims) return fail(std::move(dims.error()));
    if (!(*dims)->is_number_unsigned())
      return fail(json_error("invalid type: `dimensions` must be an unsigned integer"));
    m.dimensions = (*dims)->get<std::uint64_t>();
    auto backend = required("backend_version");
    if (!backend) return fail(std::move(backend.error()));
    if (!(*backend)->is_string())
      return fail(json_error("invalid type: `backend_version` must be a string"));
    m.backend_version = (*backend)->get<std::string>();
    auto kind = required("scalar_kind");
    if (!kind) return fail(std::move(kind.error()));
    auto precision =
        (*kind)->is_string() ? precision_named((*kind)->get<std::string>()) : std::nullopt;
    if (!precision)
      return fail(json_error(fmt::format(
          "unknown variant {}, expected one of `f32`, `f16`, `int8`, `binary`", (*kind)->dump())));
    m.scalar_kind = *precision;
    if (auto it = doc.find("binary_threshold_kind"); it != doc.end() && !it->is_null()) {
      const std::string name = it->is_string() ? it->get<std::string>() : it->dump();
      if (name == "mean")
        m.binary_threshold_kind = BinaryThresholdKind::Mean;
      else if (name == "median")
        m.binary_threshold_kind = BinaryThresholdKind::Median;
      else
        return fail(
            json_error(fmt::format("unknown variant `{}`, expected `mean` or `median`", name)));
    }
  } catch (const std::exception& e) {
    return fail(json_error(e.what()));
  }
  return m;
}

Status write_ann_sidecar(const AnnSidecar& sidecar, const fs::path& base) {
  const fs::path index_file = bundle_file(base, "usearch");
  if (!valid_utf8(index_file.string()))
    return fail(TavroError::other(
        fmt::format("save of index: the path {} is not valid UTF-8", index_file.string())));
  if (!sidecar.index) return fail(TavroError::other("save of index: the sidecar has no index"));
  if (auto saved = sidecar.index->save(index_file); !saved) return saved;

  std::string rowmap;
  put_u32(rowmap, kRowMapFormat);
  for (const std::string& id : sidecar.row_ids) {
    put_u32(rowmap, static_cast<std::uint32_t>(id.size()));
    rowmap += id;
  }
  if (auto w = write_whole(bundle_file(base, "rowmap"), rowmap); !w) return w;

  if (sidecar.exact_vectors && !sidecar.row_ids.empty())
    if (auto w = write_exact_vectors(bundle_file(base, "rawf32"), sidecar.dimensions,
                                     *sidecar.exact_vectors);
        !w)
      return w;
  if (sidecar.thresholds) {
    const auto& t = *sidecar.thresholds;
    if (auto w = write_whole(
            bundle_file(base, "threshold"),
            std::string_view(reinterpret_cast<const char*>(t.data()), t.size() * sizeof(float)));
        !w)
      return w;
  }
  return write_whole(bundle_file(base, "manifest.json"), manifest_text(sidecar));
}

Result<AnnSidecar> load_ann_sidecar(const fs::path& base, const config::AnnIndexConfig& config,
                                    StoragePrecision precision) {
  auto text = read_whole(bundle_file(base, "manifest.json"));
  if (!text) return fail(std::move(text.error()));
  auto manifest = parse_ann_manifest(*text);
  if (!manifest) return fail(std::move(manifest.error()));
  if (manifest->version > kAnnManifestVersion)
    return fail(TavroError::IncompatibleFormat{"ann-manifest", std::to_string(manifest->version),
                                               std::to_string(kAnnManifestVersion)});
  if (manifest->scalar_kind != precision)
    return fail(TavroError::IncompatibleFormat{"ann-index-precision",
                                               std::string(config::as_str(manifest->scalar_kind)),
                                               std::string(config::as_str(precision))});
  if (manifest->backend_version != kAnnBackendVersion)
    return fail(TavroError::IncompatibleFormat{"ann-backend", manifest->backend_version,
                                               std::string(kAnnBackendVersion)});

  AnnSidecar s;
  auto ids = read_row_map(bundle_file(base, "rowmap"));
  if (!ids) return fail(std::move(ids.error()));
  s.row_ids = std::move(*ids);

  const fs::path index_file = bundle_file(base, "usearch");
  if (!valid_utf8(index_file.string()))
    return fail(TavroError::other(
        fmt::format("load of index: the path {} is not valid UTF-8", index_file.string())));
  GraphSettings settings;
  settings.dimensions = manifest->dimensions;
  settings.precision = precision;
  settings.search_expansion = config.search_expansion;
  auto index = HnswIndex::load(index_file, settings, s.row_ids.size());
  if (!index) return fail(std::move(index.error()));
  s.index = std::move(*index);
  s.index->set_search_expansion(config.search_expansion);

  s.row_keys.reserve(s.row_ids.size());
  for (std::uint64_t k = 0; k < s.row_ids.size(); ++k) s.row_keys[s.row_ids[k]] = k;

  const bool rows = !s.row_ids.empty();
  if (precision != StoragePrecision::F32 && rows) {
    auto file = open_exact_vectors(bundle_file(base, "rawf32"), manifest->dimensions);
    if (!file) return fail(std::move(file.error()));
    s.exact_file.emplace(std::move(*file));
  }
  if (precision == StoragePrecision::Binary && rows) {
    if (!manifest->binary_threshold_kind)
      return fail(TavroError::other(
          "ann-manifest: a Binary sidecar's manifest is missing binary_threshold_kind — torn or "
          "pre-threshold-fix bundle"));
    const fs::path threshold_file = bundle_file(base, "threshold");
    auto bytes = read_whole(threshold_file);
    if (!bytes) return fail(std::move(bytes.error()));
    if (bytes->size() % sizeof(float) != 0)
      return fail(TavroError::other(
          fmt::format("ann-threshold: {} holds {} bytes, not a whole number of f32 values",
                      threshold_file.string(), bytes->size())));
    const std::size_t count = bytes->size() / sizeof(float);
    if (count != manifest->dimensions)
      return fail(TavroError::other(fmt::format("ann-threshold: expected {} τ values, found {}",
                                                manifest->dimensions, count)));
    std::vector<float> t(count);
    std::memcpy(t.data(), bytes->data(), bytes->size());
    s.thresholds = std::move(t);
    s.threshold_kind = manifest->binary_threshold_kind;
  }
  s.dimensions = manifest->dimensions;
  s.precision = precision;
  return s;
}

}  // namespace tavro::index
