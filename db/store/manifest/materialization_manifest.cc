#include "db/store/manifest/materialization_manifest.h"

#include <ctime>

#include <fmt/format.h>

#include "db/storage/storage_error.h"
#include "db/store/manifest/json_read.h"
#include "db/store/manifest/materialization_env.h"
#include "db/store/manifest/object_keys.h"

namespace tavro::store {

StoreResult<MaterializationManifest> MaterializationManifest::make(
    const ProducingDescriptor& descriptor, const MaterializationEnv& env,
    std::vector<InputAnchor> input_anchors, std::string artifact, std::vector<LeafDigest> leaves,
    std::string produced_by, std::string produced_at) {
  auto hash = compute_definition_hash(descriptor, env);
  if (!hash) return std::unexpected(std::move(hash.error()));
  MaterializationManifest m;
  m.artifact = std::move(artifact);
  m.leaves = std::move(leaves);
  m.definition_hash = std::move(*hash);
  m.descriptor = descriptor;
  m.env = env;
  m.input_anchors = std::move(input_anchors);
  m.produced_by = std::move(produced_by);
  m.produced_at = std::move(produced_at);
  m.engine_version = env.engine_version;
  m.manifest_version = MANIFEST_VERSION;
  return m;
}

StoreResult<std::string> MaterializationManifest::serialize() const {
  JsonWriter w(JsonWriter::Layout::Pretty);
  w.begin_object();
  w.member_string("artifact", artifact);
  write_list_member(w, "leaves", leaves);
  w.member_string("definition_hash", definition_hash);
  w.key("descriptor");
  descriptor.write_json(w);
  w.key("env");
  write_json(w, env);
  write_list_member(w, "input_anchors", input_anchors);
  w.member_string("produced_by", produced_by);
  w.member_string("produced_at", produced_at);
  w.member_string("engine_version", engine_version);
  w.member_u32("manifest_version", manifest_version);
  w.end_object();
  return w.take();
}

StoreResult<MaterializationManifest> MaterializationManifest::deserialize(std::string_view bytes) {
  auto serial = [](std::string message) {
    return std::unexpected(ManifestIntegrityError::SerialisationFailure{
        std::make_shared<const JsonError>(std::move(message))});
  };
  auto value = json::parse(bytes);
  if (!value) return serial(std::move(value.error()));
  MaterializationManifest m;
  auto read_descriptor = [](const json::Value& v) { return ProducingDescriptor::read_json(v); };
  json::Field f[] = {
      json::field("artifact", m.artifact, json::read_text),
      json::field("leaves", m.leaves, read_leaf_digests),
      json::field("definition_hash", m.definition_hash, json::read_text),
      json::field("descriptor", m.descriptor, read_descriptor),
      json::field("env", m.env, read_materialization_env),
      json::field("input_anchors", m.input_anchors, read_input_anchors),
      json::field("produced_by", m.produced_by, json::read_text),
      json::field("produced_at", m.produced_at, json::read_text),
      json::field("engine_version", m.engine_version, json::read_text),
      json::field("manifest_version", m.manifest_version, json::read_u32),
  };
  auto done =
      json::read_record(*value, f, "struct MaterializationManifest",
                        "struct MaterializationManifest with 10 elements", json::Context::Straight);
  if (!done) return serial(std::move(done.error()));
  if (m.manifest_version != MANIFEST_VERSION)
    return std::unexpected(
        ManifestIntegrityError::IncompatibleManifestVersion{m.manifest_version, MANIFEST_VERSION});
  return m;
}

std::vector<std::string> MaterializationManifest::unpinned_sources() const {
  std::vector<std::string> out;
  for (const auto& a : input_anchors)
    if (a.kind == AnchorKind::UnpinnedAtInstant) out.push_back(a.source);
  return out;
}

std::string rfc3339_utc(std::int64_t unix_secs, std::uint32_t nanos) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string frac;
  if (nanos % 1'000'000'000 != 0) {
    if (nanos % 1'000'000 == 0)
      frac = fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      frac = fmt::format(".{:06}", nanos / 1'000);
    else
      frac = fmt::format(".{:09}", nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

Result<std::optional<MaterializationManifest>> read_materialization_sidecar(
    const storage::ObjectStoreHandle& handle, const storage::StorageUrl& table_url) {
  auto path = table_url.object_path_with_extension(kMaterializationSidecar);
  if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
  auto body = handle.get(*path);
  if (!body) {
    if (body.error().is<storage::StorageError::NotFound>())
      return std::optional<MaterializationManifest>{};
    return fail(storage::to_tavro_error(std::move(body.error())));
  }
  auto manifest = MaterializationManifest::deserialize(*body);
  if (!manifest) return fail(manifest.error().to_tavro_error());
  return std::optional<MaterializationManifest>{std::move(*manifest)};
}

}  // namespace tavro::store
