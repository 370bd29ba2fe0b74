#pragma once

// The ChaCha stream cipher's keystream as a random generator, with the
// round count a parameter (the bootstrap uses 12). State layout: the four
// constants, the 256-bit key, a 64-bit block counter (words 12-13) and a
// 64-bit stream number (words 14-15). For stream 0 and the first 2^32
// blocks this is the same state as the IETF layout (32-bit counter, 96-bit
// nonce) with a zero nonce.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavro::numerics {

// One 64-byte keystream block as sixteen little-endian words.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint8_t, 32>& key,
                                           std::uint64_t counter, std::uint64_t stream, int rounds);

class ChaChaRng {
 public:
  // `max_lanes` caps the vector width used (16, 8 or 1 blocks at a time);
  // every width gives the same keystream.
  ChaChaRng(const std::array<std::uint8_t, 32>& seed, int rounds, std::uint64_t stream = 0,
            int max_lanes = 16);

  // The next keystream word.
  std::uint32_t next_u32() {
    if (index_ == kBufferWords) refill();
    return buffer_[index_++];
  }
  // Two consecutive words, the first as the low half.
  std::uint64_t next_u64() {
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return lo | (hi << 32);
  }
  // The next `count` values, as as many next_u64 calls would give them.
  void fill_u64(std::uint64_t* out, std::size_t count);
  // Uniform in [0, n), n > 0, by widening multiplication with rejection of
  // the low products above the zone.
  std::uint64_t index_below(std::uint64_t n);

 private:
  // Sixteen blocks a refill: one per lane of a 512-bit vector where the
  // processor has AVX-512, two rounds of eight with AVX2.
  static constexpr std::size_t kBlocks = 16;
  static constexpr std::size_t kBufferWords = 16 * kBlocks;
  void refill();

  std::array<std::uint32_t, 8> key_words_{};
  std::uint64_t counter_ = 0;
  std::uint64_t stream_ = 0;
  int rounds_;
  int lanes_;
  std::array<std::uint32_t, kBufferWords> buffer_{};
  std::size_t index_ = kBufferWords;
};

}  // namespace tavro::numerics
