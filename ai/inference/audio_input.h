#pragma once

// The audio preparation of a chunk, for a model whose audio tower takes
// `tower_mel_bins` mel bands. The feature configuration is checked against
// the tower before any row is read, so a misconfigured model fails every
// chunk whatever its rows hold. Each non-null cell is decoded on its own: a
// null cell or one that does not decode leaves the batch with status 0 and
// its text, and the clips that decoded become one feature tensor.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "ai/inference/local_model.h"

namespace tavro::inference {

inline constexpr std::string_view kNullAudioRow = "Null or missing audio input";

[[nodiscard]] Result<PreparedInput> prepare_audio_rows(
    const std::optional<AudioFeatureConfig>& features, std::uint64_t tower_mel_bins,
    const std::vector<arrow::Array>& columns, const std::vector<std::filesystem::path>& roots,
    at::Device device, unsigned threads = 0);

}  // namespace tavro::inference
