// Internal to kernels/: the counter-based generator behind the dropout masks.
#pragma once

// Philox4x32-10 (Salmon et al., the Random123 generator): four 32-bit counter
// words and two key words in, four output words out, ten rounds. A pure
// function, so a dropout mask is fixed by its record and element positions and
// the backward re-derives it instead of storing it.

#include <array>
#include <cstdint>

namespace tavro::kernels {

using PhiloxCounter = std::array<std::uint32_t, 4>;
using PhiloxKey = std::array<std::uint32_t, 2>;

constexpr PhiloxCounter philox4x32_10(PhiloxCounter ctr, PhiloxKey key) {
  constexpr std::uint32_t kM0 = 0xD2511F53u;
  constexpr std::uint32_t kM1 = 0xCD9E8D57u;
  constexpr std::uint32_t kW0 = 0x9E3779B9u;
  constexpr std::uint32_t kW1 = 0xBB67AE85u;
  for (int round = 0; round < 10; ++round) {
    if (round > 0) {
      key[0] += kW0;
      key[1] += kW1;
    }
    std::uint64_t p0 = static_cast<std::uint64_t>(kM0) * ctr[0];
    std::uint64_t p1 = static_cast<std::uint64_t>(kM1) * ctr[2];
    auto hi0 = static_cast<std::uint32_t>(p0 >> 32), lo0 = static_cast<std::uint32_t>(p0);
    auto hi1 = static_cast<std::uint32_t>(p1 >> 32), lo1 = static_cast<std::uint32_t>(p1);
    ctr = {hi1 ^ ctr[1] ^ key[0], lo1, hi0 ^ ctr[3] ^ key[1], lo0};
  }
  return ctr;
}

// The draw of element `index` of a dropout mask: word 0 of the block for the
// counter (layer_id, forward_index, index low, index high) under the seed's
// two halves.
constexpr std::uint32_t dropout_draw(std::uint64_t seed, std::uint32_t layer_id,
                                     std::uint32_t forward_index, std::uint64_t index) {
  return philox4x32_10(
      {layer_id, forward_index, static_cast<std::uint32_t>(index),
       static_cast<std::uint32_t>(index >> 32)},
      {static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)})[0];
}

}  // namespace tavro::kernels
