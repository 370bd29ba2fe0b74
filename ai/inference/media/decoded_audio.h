#pragma once

// A clip as the audio decoder leaves it: one mono channel of 32-bit floats
// at nominal full scale -1 to 1, and its sample rate in Hz.

#include <cstdint>
#include <vector>

namespace tavro::inference::media {

struct DecodedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

}  // namespace tavro::inference::media
