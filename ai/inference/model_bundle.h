#pragma once

// The description of a model before and after it is loaded: what exactly
// will be (or was) loaded, read from the resolved files once. The bundle
// records a fingerprint of every candidate file (so the model cache can
// tell that a cached model's files changed), a content digest of the files
// present that is the same on every host, the precisions, the saved
// adapter of a fine-tuned model, the dimensions and, for a GGUF
// checkpoint, its dominant quantization. A bundle is immutable and shared.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/job/saved_adapter.h"
#include "ai/model/file_slots.h"
#include "ai/model/gguf.h"
#include "ai/model/model_files.h"
#include "base/tavro_error.h"
#include "db/config/config.h"
#include "db/store/manifest/manifest_records.h"

namespace tavro::inference {

using config::ComputePrecision;
using store::QuantizationKind;

struct ModelDimensions {
  std::uint64_t hidden_size = 0;
  std::uint64_t num_layers = 0;
  std::uint64_t num_heads = 0;
  std::uint64_t intermediate_size = 0;
  bool operator==(const ModelDimensions&) const = default;
};

// A declared remote endpoint's description (it has no files).
struct RemoteDescription {
  std::string url;
  std::string model;
  std::string revision;
  std::uint64_t dimensions = 0;
};

struct ModelBundle {
  enum class Kind : std::uint8_t { Base, FineTunedHead, EncoderAdapters, Remote };

  std::string model_id;
  Kind kind = Kind::Base;
  // FineTunedHead: a ProjectionHeadConfig; EncoderAdapters: an AdapterConfig.
  std::optional<job::SavedAdapter> adapter;
  // The adapter directory's adapter.safetensors (never opened here).
  std::optional<std::filesystem::path> adapter_weights;
  std::string content_digest;
  ComputePrecision compute_precision = ComputePrecision::F32;
  // An encoder adapter's backbone_dtype, else the compute precision.
  ComputePrecision backbone_precision = ComputePrecision::F32;
  std::optional<QuantizationKind> quantization;
  std::vector<model::SlotFingerprints> file_slots;
  ModelDimensions dimensions;
  std::optional<RemoteDescription> remote;

  // The width of the model's embeddings: hidden_size, or a remote
  // endpoint's configured dimensions.
  std::uint64_t embedding_dim() const;
  const job::ProjectionHeadConfig* head() const;
  const job::AdapterConfig* encoder_adapters() const;
  // Whether the files are as fingerprinted (a remote bundle always is).
  Result<bool> files_unchanged() const;
};

using SharedBundle = std::shared_ptr<const ModelBundle>;

// The four dimensions from a normalised config.json (CLAP, then
// BERT-style, then OpenCLIP), or none.
std::optional<ModelDimensions> read_model_dimensions(const nlohmann::json& config);

// config.json's "compute_precision" when it names one: "f32", "f16", "bf16",
// or an object whose one key is such a name with a null value.
std::optional<ComputePrecision> config_compute_precision(const nlohmann::json& config);

// The most frequent kind; equal counts go to the higher GGUF type id;
// unquantized types are not counted.
std::optional<QuantizationKind> dominant_quantization(const std::vector<model::GgmlType>& types);

// The GGUF text family and its layer count; none when the weights are not
// GGUF; a Model error for a family GGUF does not serve or a config without a
// layer count.
struct GgufGate {
  model::EncoderFamily family;
  std::uint64_t layers = 0;
};
Result<std::optional<GgufGate>> gguf_family_gate(const model::ResolvedModel& model,
                                                 const std::string& model_type);

// Blocking file reads; every refusal is a Model error of the model's id.
Result<SharedBundle> load_model_bundle(const model::ResolvedModel& model,
                                       ComputePrecision default_precision);

// The identity result tables record for rows this model produced.
store::ModelIdentity describe_model(const ModelBundle& bundle);

}  // namespace tavro::inference
