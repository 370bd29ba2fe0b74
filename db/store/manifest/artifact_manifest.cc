#include "db/store/manifest/artifact_manifest.h"

#include <fmt/format.h>

#include "db/store/manifest/digest.h"
#include "db/store/manifest/json_read.h"
#include "db/store/manifest/json_write.h"

namespace tavro::store {
namespace {

using json::Field;
using json::Read;
using json::Value;

Read<ManifestEntry> read_entry(const Value& value) {
  if (value.kind != Value::Kind::Object)
    return json::refuse(json::invalid_type(json::describe(value), "struct ManifestEntry"));
  ManifestEntry e;
  Field f[] = {json::field("name", e.name, json::read_text),
               json::field("sha256", e.sha256, json::read_text)};
  auto done = json::read_record(value, f, "struct ManifestEntry",
                                "struct ManifestEntry with 2 elements", json::Context::Straight);
  if (!done) return json::refuse(std::move(done.error()));
  return e;
}

}  // namespace

std::string Manifest::to_json() const {
  JsonWriter w(JsonWriter::Layout::Compact);
  w.begin_object();
  w.key("files");
  w.begin_array();
  for (const auto& e : files) {
    w.element();
    w.begin_object();
    w.member_string("name", e.name);
    w.member_string("sha256", e.sha256);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

std::expected<Manifest, std::string> Manifest::parse(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->kind != Value::Kind::Object)
    return std::unexpected(json::invalid_type(json::describe(*value), "struct Manifest"));
  Manifest m;
  Field f[] = {json::field("files", m.files, [](const Value& v) {
    return json::read_list<ManifestEntry>(v, read_entry);
  })};
  auto done = json::read_record(*value, f, "struct Manifest", "struct Manifest with 1 element",
                                json::Context::Straight);
  if (!done) return std::unexpected(std::move(done.error()));
  return m;
}

std::string artifact_bundle_key(const Manifest& manifest) {
  std::string joined;
  for (const auto& e : manifest.files) {
    joined.append(e.name);
    joined.push_back('\0');
    joined.append(e.sha256);
    joined.push_back('\0');
  }
  return sha256_hex(joined);
}

storage::StorageResult<std::string> object_path_under(const storage::StorageUrl& prefix,
                                                      std::string_view name) {
  return storage::object_path_for(prefix, fmt::format("{}/{}", prefix.after_scheme(), name));
}

storage::StorageResult<Manifest> read_artifact_manifest(const storage::ObjectStoreHandle& handle,
                                                        const storage::StorageUrl& prefix) {
  auto path = object_path_under(prefix, kArtifactManifestName);
  if (!path) return storage::storage_fail(std::move(path.error()));
  auto bytes = handle.get(*path);
  if (!bytes) {
    if (bytes.error().is<storage::StorageError::NotFound>())
      return storage::storage_fail(storage::StorageError::NotPublished{prefix.text()});
    return storage::storage_fail(std::move(bytes.error()));
  }
  auto manifest = Manifest::parse(*bytes);
  if (!manifest)
    return storage::storage_fail(storage::StorageError::Layout{
        prefix.text(), fmt::format("malformed artifact manifest: {}", manifest.error())});
  return std::move(*manifest);
}

}  // namespace tavro::store
