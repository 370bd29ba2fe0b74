#pragma once

// Attesting a finished table before it is made visible: its Parquet object
// is read back once, digested whole and row group by row group, and a
// materialization manifest recording what it was made from, by what and
// where is written beside it as "<stem>.materialization.json".

#include <string>
#include <vector>

#include "base/tavro_error.h"
#include "db/storage/storage.h"
#include "db/store/manifest/descriptor.h"
#include "db/store/manifest/materialization_manifest.h"

namespace tavro::store {

// This process's identity in manifests: a random version-4 UUID drawn on
// first use, as 32 lowercase hex digits.
const std::string& process_identity();

struct Attestation {
  MaterializationManifest manifest;
  std::string input_anchors_json;  // compact, the catalog column's text
};

[[nodiscard]] Result<Attestation> attest_table(storage::StorageRegistry& registry,
                                               const storage::StorageUrl& object_url,
                                               std::vector<InputAnchor> input_anchors,
                                               const ProducingDescriptor& descriptor,
                                               const MaterializationEnv& env);
[[nodiscard]] Status write_materialization_sidecar(storage::StorageRegistry& registry,
                                                   const storage::StorageUrl& object_url,
                                                   const MaterializationManifest& manifest);

}  // namespace tavro::store
