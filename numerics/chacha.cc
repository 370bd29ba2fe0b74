#include "numerics/chacha.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <immintrin.h>

namespace tavro::numerics {

namespace {

constexpr std::array<std::uint32_t, 4> kSigma = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

inline void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b;
  d = std::rotl(d ^ a, 16);
  c += d;
  b = std::rotl(b ^ c, 12);
  a += b;
  d = std::rotl(d ^ a, 8);
  c += d;
  b = std::rotl(b ^ c, 7);
}

void block_words(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                 std::uint64_t stream, int rounds, std::uint32_t* out) {
  std::array<std::uint32_t, 16> in{};
  for (int i = 0; i < 4; ++i) in[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
  in[12] = static_cast<std::uint32_t>(counter);
  in[13] = static_cast<std::uint32_t>(counter >> 32);
  in[14] = static_cast<std::uint32_t>(stream);
  in[15] = static_cast<std::uint32_t>(stream >> 32);
  auto x = in;
  for (int r = 0; r < rounds; r += 2) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

std::array<std::uint32_t, 8> key_words(const std::array<std::uint8_t, 32>& key) {
  std::array<std::uint32_t, 8> words{};
  for (int i = 0; i < 8; ++i)
    words[i] = static_cast<std::uint32_t>(key[4 * i]) |
               (static_cast<std::uint32_t>(key[4 * i + 1]) << 8) |
               (static_cast<std::uint32_t>(key[4 * i + 2]) << 16) |
               (static_cast<std::uint32_t>(key[4 * i + 3]) << 24);
  return words;
}

// Several consecutive blocks at once, block j in lane j of each state
// vector, for the vector units the processor has; written out block after
// block as block_words would write them.
#define TAVRO_CHACHA_LANES(NAME, TARGET, BYTES)                                                   \
  constexpr int NAME##Width = (BYTES) / 4;                                                        \
  __attribute__((target(TARGET), always_inline)) inline NAME##Lanes NAME##_rotl(NAME##Lanes v,    \
                                                                                int n) {          \
    return (v << n) | (v >> (32 - n));                                                            \
  }                                                                                               \
  __attribute__((target(TARGET), always_inline)) inline void NAME##_quarter(                      \
      NAME##Lanes& a, NAME##Lanes& b, NAME##Lanes& c, NAME##Lanes& d) {                           \
    a += b;                                                                                       \
    d = NAME##_rotl(d ^ a, 16);                                                                   \
    c += d;                                                                                       \
    b = NAME##_rotl(b ^ c, 12);                                                                   \
    a += b;                                                                                       \
    d = NAME##_rotl(d ^ a, 8);                                                                    \
    c += d;                                                                                       \
    b = NAME##_rotl(b ^ c, 7);                                                                    \
  }                                                                                               \
  __attribute__((target(TARGET))) void NAME##_blocks(const std::array<std::uint32_t, 8>& key,     \
                                                     std::uint64_t counter, std::uint64_t stream, \
                                                     int rounds, std::uint32_t* out) {            \
    NAME##Lanes in[16];                                                                           \
    for (int i = 0; i < 4; ++i) in[i] = NAME##Lanes{} + kSigma[i];                                \
    for (int i = 0; i < 8; ++i) in[4 + i] = NAME##Lanes{} + key[i];                               \
    for (int j = 0; j < NAME##Width; ++j) {                                                       \
      const std::uint64_t c = counter + static_cast<std::uint64_t>(j);                            \
      in[12][j] = static_cast<std::uint32_t>(c);                                                  \
      in[13][j] = static_cast<std::uint32_t>(c >> 32);                                            \
    }                                                                                             \
    in[14] = NAME##Lanes{} + static_cast<std::uint32_t>(stream);                                  \
    in[15] = NAME##Lanes{} + static_cast<std::uint32_t>(stream >> 32);                            \
    NAME##Lanes x[16];                                                                            \
    for (int i = 0; i < 16; ++i) x[i] = in[i];                                                    \
    for (int r = 0; r < rounds; r += 2) {                                                         \
      NAME##_quarter(x[0], x[4], x[8], x[12]);                                                    \
      NAME##_quarter(x[1], x[5], x[9], x[13]);                                                    \
      NAME##_quarter(x[2], x[6], x[10], x[14]);                                                   \
      NAME##_quarter(x[3], x[7], x[11], x[15]);                                                   \
      NAME##_quarter(x[0], x[5], x[10], x[15]);                                                   \
      NAME##_quarter(x[1], x[6], x[11], x[12]);                                                   \
      NAME##_quarter(x[2], x[7], x[8], x[13]);                                                    \
      NAME##_quarter(x[3], x[4], x[9], x[14]);                                                    \
    }                                                                                             \
    for (int i = 0; i < 16; ++i) x[i] += in[i];                                                   \
    NAME##_store(x, out);                                                                         \
  }

// Word i of block j goes to out[16 j + i]. Reading lanes back one at a time
// from a vector just stored stalls on store forwarding; AVX-512 scatters
// each state word to its sixteen blocks instead.
using avx2Lanes = std::uint32_t __attribute__((vector_size(32)));
__attribute__((target("avx2"))) inline void avx2_store(const avx2Lanes* x, std::uint32_t* out) {
  std::uint32_t words[16][8];
  std::memcpy(words, x, sizeof words);
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 16; ++i) out[16 * j + i] = words[i][j];
}
using avx512Lanes = std::uint32_t __attribute__((vector_size(64)));
__attribute__((target("avx512f"))) inline void avx512_store(const avx512Lanes* x,
                                                            std::uint32_t* out) {
  const __m512i blocks =
      _mm512_set_epi32(240, 224, 208, 192, 176, 160, 144, 128, 112, 96, 80, 64, 48, 32, 16, 0);
  for (int i = 0; i < 16; ++i)
    _mm512_i32scatter_epi32(out + i, blocks, reinterpret_cast<const __m512i&>(x[i]), 4);
}

TAVRO_CHACHA_LANES(avx2, "avx2", 32)
TAVRO_CHACHA_LANES(avx512, "avx512f", 64)
#undef TAVRO_CHACHA_LANES

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint8_t, 32>& key,
                                           std::uint64_t counter, std::uint64_t stream,
                                           int rounds) {
  std::array<std::uint32_t, 16> out{};
  block_words(key_words(key), counter, stream, rounds, out.data());
  return out;
}

ChaChaRng::ChaChaRng(const std::array<std::uint8_t, 32>& seed, int rounds, std::uint64_t stream,
                     int max_lanes)
    : key_words_(key_words(seed)),
      stream_(stream),
      rounds_(rounds),
      lanes_(max_lanes >= 16 && __builtin_cpu_supports("avx512f") ? 16
             : max_lanes >= 8 && __builtin_cpu_supports("avx2")   ? 8
                                                                  : 1) {}

void ChaChaRng::refill() {
  static_assert(kBlocks % 16 == 0);
  if (lanes_ == 16) {
    for (std::size_t b = 0; b < kBlocks; b += 16, counter_ += 16)
      avx512_blocks(key_words_, counter_, stream_, rounds_, buffer_.data() + 16 * b);
    index_ = 0;
    return;
  }
  if (lanes_ == 8) {
    for (std::size_t b = 0; b < kBlocks; b += 8, counter_ += 8)
      avx2_blocks(key_words_, counter_, stream_, rounds_, buffer_.data() + 16 * b);
    index_ = 0;
    return;
  }
  for (std::size_t b = 0; b < kBlocks; ++b)
    block_words(key_words_, counter_++, stream_, rounds_, buffer_.data() + 16 * b);
  index_ = 0;
}

void ChaChaRng::fill_u64(std::uint64_t* out, std::size_t count) {
  while (count > 0) {
    if (index_ == kBufferWords) refill();
    if (index_ % 2 != 0 || kBufferWords - index_ < 2) {
      *out++ = next_u64();
      --count;
      continue;
    }
    // Two little-endian words in a row, the first the low half: one
    // 64-bit value as memory holds it.
    const std::size_t take = std::min(count, (kBufferWords - index_) / 2);
    std::memcpy(out, buffer_.data() + index_, 8 * take);
    out += take;
    count -= take;
    index_ += 2 * take;
  }
}

std::uint64_t ChaChaRng::index_below(std::uint64_t n) {
  const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const auto product = static_cast<unsigned __int128>(next_u64()) * n;
    if (static_cast<std::uint64_t>(product) <= zone)
      return static_cast<std::uint64_t>(product >> 64);
  }
}

}  // namespace tavro::numerics
