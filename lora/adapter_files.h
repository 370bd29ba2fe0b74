#pragma once

// The two files a trained adapter is stored as, side by side in one
// directory: adapter.safetensors (name -> tensor) and adapter_config.json
// (the SavedAdapter record). Both are written under temporary names in the
// directory and renamed into place, weights first and configuration last,
// only once both temporaries are complete: a failed write leaves the
// previous pair as it was. Directories are created owner-only.

#include <filesystem>
#include <string_view>

#include "ai/job/saved_adapter.h"
#include "lora/lora_error.h"
#include "lora/lora_linear.h"

namespace tavro::lora {

inline constexpr std::string_view kAdapterWeightsFile = "adapter.safetensors";
inline constexpr std::string_view kAdapterConfigFile = "adapter_config.json";

[[nodiscard]] LoraResult<void> write_adapter_config(const std::filesystem::path& directory,
                                                    const TensorMap& weights,
                                                    const job::SavedAdapter& adapter);

// A tensor map as one safetensors file (f32, f16, bf16 or f64 tensors),
// synced to disk.
[[nodiscard]] LoraResult<void> write_adapter_tensors(const std::filesystem::path& file,
                                                     const TensorMap& tensors);

// Every tensor of an adapter weights file, as f32 on the host.
[[nodiscard]] LoraResult<TensorMap> read_adapter_tensors(const std::filesystem::path& file);

}  // namespace tavro::lora
