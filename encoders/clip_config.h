#pragma once

// The two tower records of an OpenCLIP checkpoint's open_clip_config.json.
// Unsigned keys count only as non-negative JSON integers (512.0 is absent);
// what the forward cannot compute, or what would size a buffer without
// bound, is refused here, before any weight is read.

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "encoders/encoder_error.h"

namespace tavro::encoders {

// The largest image side a vision tower is loaded with: the batch buffer is
// batch x 3 x side^2 floats, sized from this untrusted number.
inline constexpr std::uint64_t kMaxOpenClipImageSize = 1024;

struct OpenClipVisionConfig {
  std::uint64_t width = 768;
  std::uint64_t layers = 12;
  std::uint64_t heads = 12;
  double mlp_ratio = 4.0;
  std::uint64_t image_size = 224;
  std::uint64_t patch_size = 32;
  std::uint64_t embed_dim = 0;
  std::array<float, 3> mean = {0.48145467f, 0.4578275f, 0.40821072f};
  std::array<float, 3> std = {0.26862955f, 0.2613026f, 0.2757771f};
  bool global_average_pool = false;

  [[nodiscard]] static EncoderResult<OpenClipVisionConfig> from_json(const nlohmann::json& doc);
  // width x mlp_ratio, truncated toward zero and saturating.
  std::uint64_t mlp_hidden() const;
  // (image_size / patch_size)^2 + 1.
  std::uint64_t positions() const;
};

struct OpenClipTextConfig {
  std::uint64_t context_length = 77;
  std::uint64_t vocab_size = 49408;
  std::uint64_t width = 0;
  std::uint64_t layers = 0;
  std::uint64_t heads = 0;
  std::uint64_t embed_dim = 0;

  [[nodiscard]] static EncoderResult<OpenClipTextConfig> from_json(const nlohmann::json& doc);
};

}  // namespace tavro::encoders
