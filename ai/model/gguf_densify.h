#pragma once

// Splitting a GGUF checkpoint in two for the loaders: the encoder layers'
// linear weights stay as the file holds them (still in their block format
// when quantized, so the quantized layers serve them as they are), and every
// other tensor is dequantised, cast to the compute dtype and written into one
// ordinary safetensors file in a scratch directory, which the safetensors
// loader then reads like any checkpoint.
//
// Tensors are read one at a time from a buffered reader over the validated
// header; the file is never read whole. The scratch directory lives exactly
// as long as its GgufWeights: dropping it removes the directory, and a failed
// densification leaves nothing on disk. Weights are host memory; the loader
// places them on its device.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai/model/model_files.h"
#include "ai/model/safetensors.h"
#include "base/tavro_error.h"
#include "kernels/quantized_weight.h"

namespace tavro::model {

// The floating dtypes a model computes in.
enum class ComputeDtype : std::uint8_t { F32, F16, BF16 };
SafetensorsDtype safetensors_dtype(ComputeDtype dtype);

// A dense tensor in a compute dtype: little-endian bytes, outermost
// dimension first.
struct DenseTensor {
  SafetensorsDtype dtype;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint8_t> bytes;
};

// One layer linear as the encoder constructors receive it. Tensors are
// shared handles: the layers built from them keep them past the load.
struct GgufLinear {
  using Weight = std::variant<std::shared_ptr<const kernels::QuantizedWeight>,
                              std::shared_ptr<const DenseTensor>>;
  Weight weight;
  // Present exactly when the layer has a bias.
  std::shared_ptr<const DenseTensor> bias;
};

// A fresh, uniquely named directory in the system temporary directory,
// removed with everything in it when its owner drops it.
class ScratchDir {
 public:
  static Result<ScratchDir> create(std::string_view prefix);
  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();
  std::filesystem::path path_;
};

inline constexpr std::string_view kDensifiedFile = "densified.safetensors";

struct GgufWeights {
  std::filesystem::path densified_path;
  ScratchDir scratch_dir;
  std::map<std::string, GgufLinear> layers;
};

// Every failure is a Model error of `model_id`; the first one ends the work
// with nothing kept.
Result<GgufWeights> densify_gguf(const std::filesystem::path& checkpoint, EncoderFamily family,
                                 std::uint64_t layers, ComputeDtype dtype,
                                 const std::string& model_id);

}  // namespace tavro::model
