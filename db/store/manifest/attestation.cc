#include "db/store/manifest/attestation.h"

#include <openssl/rand.h>

#include <chrono>

#include "db/store/manifest/digest.h"
#include "db/store/manifest/object_keys.h"
#include "db/store/manifest/streamed_digest.h"

namespace tavro::store {

const std::string& process_identity() {
  static const std::string id = [] {
    unsigned char b[16];
    RAND_bytes(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  }();
  return id;
}

namespace {

std::string now_rfc3339() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return rfc3339_utc(secs.count(), static_cast<std::uint32_t>(nanos.count()));
}

}  // namespace

Result<Attestation> attest_table(storage::StorageRegistry& registry,
                                 const storage::StorageUrl& object_url,
                                 std::vector<InputAnchor> input_anchors,
                                 const ProducingDescriptor& descriptor,
                                 const MaterializationEnv& env) {
  auto handle = storage::ObjectStoreHandle::resolve(registry, object_url);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto path = object_url.object_path();
  if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
  // Streamed: a table of any size is attested in the memory of one read
  // chunk.
  auto digests = digest_parquet_object(*handle, *path);
  if (!digests) return fail(std::move(digests.error()));
  std::string artifact = std::move(digests->artifact);
  std::vector<LeafDigest> leaves = std::move(digests->leaves);
  std::string anchors_json = InputAnchor::list_to_json(input_anchors);
  auto manifest =
      MaterializationManifest::make(descriptor, env, std::move(input_anchors), std::move(artifact),
                                    std::move(leaves), process_identity(), now_rfc3339());
  if (!manifest) return fail(manifest.error().to_tavro_error());
  if (auto w = write_materialization_sidecar(registry, object_url, *manifest); !w)
    return fail(std::move(w.error()));
  return Attestation{std::move(*manifest), std::move(anchors_json)};
}

Status write_materialization_sidecar(storage::StorageRegistry& registry,
                                     const storage::StorageUrl& object_url,
                                     const MaterializationManifest& manifest) {
  auto handle = storage::ObjectStoreHandle::resolve(registry, object_url);
  if (!handle) return fail(storage::to_tavro_error(std::move(handle.error())));
  auto path = object_url.object_path_with_extension(kMaterializationSidecar);
  if (!path) return fail(storage::to_tavro_error(std::move(path.error())));
  auto body = manifest.serialize();
  if (!body) return fail(body.error().to_tavro_error());
  auto put = handle->put(*path, *body);
  if (!put) return fail(storage::to_tavro_error(std::move(put.error())));
  return {};
}

}  // namespace tavro::store
