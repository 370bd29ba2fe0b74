#pragma once

// The environment that computed a derived result (engine version, device,
// the models that ran, the kernel admission profile of fine-tuning), its two
// constructors and its JSON form. The same form feeds the manifest's pretty
// writer and the canonical text of the definition hash.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/store/manifest/json_write.h"
#include "db/store/manifest/manifest_records.h"

namespace tavro::store {

// Work that runs no model: this engine version, the CPU, no models.
MaterializationEnv materialization_env_host();
// Work that runs models on a device; no models always means the CPU,
// whatever device was named.
MaterializationEnv materialization_env_with_device(ComputeDevice::Kind kind, std::uint32_t ordinal,
                                                   std::vector<ModelIdentity> models);

// The environment object where a member's value begins: engine_version,
// device, models, and kernel_admission_profile only when present; a local
// run's quantization only when present.
void write_json(JsonWriter& w, const MaterializationEnv& env);
void write_json(JsonWriter& w, const ModelIdentity& model);
void write_json(JsonWriter& w, const LeafDigest& leaf);

// The environment as a JSON value tree, members in written order.
nlohmann::ordered_json to_json_value(const MaterializationEnv& env);

}  // namespace tavro::store
