#pragma once

// A clip as the audio decoder leaves it: one mono channel of 32-bit floats
// at nominal full scale -1 to 1, and its sample rate in Hz.

#include <cstdint>
#include <vector>

namespace tavro::inference::media {

// The longest clip a row may hold, and the highest rate a clip or a model
// may state: together they bound the samples one clip can come to.
inline constexpr std::uint32_t kMaxClipSeconds = 300;
inline constexpr std::uint32_t kMaxSampleRate = 384000;

struct DecodedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

}  // namespace tavro::inference::media
