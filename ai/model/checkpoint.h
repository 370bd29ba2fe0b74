#pragma once

// GGUF checkpoints as the model store and the inference backend read them:
// the header with the model's errors, and the check that a
// checkpoint carries every layer linear its encoder family needs in a type
// the engine serves.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ai/model/gguf.h"
#include "ai/model/model_files.h"
#include "base/tavro_error.h"

namespace tavro::model {

// More layers than any encoder has: a configuration naming more is refused
// before a list of required tensors is built for it.
inline constexpr std::uint64_t kMaxEncoderLayers = 4096;

// The header of a GGUF file, or a Model error: "failed to open {}: {}" or
// "failed to parse GGUF header of {}: {}".
Result<GgufHeader> read_gguf_header(const std::filesystem::path& path, const std::string& model_id);

// The first refused tensor type, then every required layer tensor present.
Result<std::vector<RequiredLinear>> validate_gguf_checkpoint(const GgufHeader& header,
                                                             EncoderFamily family,
                                                             std::uint64_t layers,
                                                             const std::filesystem::path& path,
                                                             const std::string& model_id);

// "GGUF tensor '{}' in {} has unsupported dtype {} — ..."
TavroError unsupported_gguf_type(const std::string& model_id, const GgufTensorInfo& tensor,
                                 const std::filesystem::path& path);

}  // namespace tavro::model
