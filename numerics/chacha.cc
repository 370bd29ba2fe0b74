#include "numerics/chacha.h"

#include <bit>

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

using Lanes = std::uint32_t __attribute__((vector_size(32)));

template <int N>
__attribute__((target("avx2"), always_inline)) inline Lanes rotl_lanes(Lanes v) {
  return (v << N) | (v >> (32 - N));
}

__attribute__((target("avx2"), always_inline)) inline void quarter_lanes(Lanes& a, Lanes& b,
                                                                         Lanes& c, Lanes& d) {
  a += b;
  d = rotl_lanes<16>(d ^ a);
  c += d;
  b = rotl_lanes<12>(b ^ c);
  a += b;
  d = rotl_lanes<8>(d ^ a);
  c += d;
  b = rotl_lanes<7>(b ^ c);
}

// Eight consecutive blocks from `counter` on, block j in lane j, written
// block after block as block_words would.
__attribute__((target("avx2"))) void eight_blocks(const std::array<std::uint32_t, 8>& key,
                                                  std::uint64_t counter, std::uint64_t stream,
                                                  int rounds, std::uint32_t* out) {
  Lanes in[16];
  for (int i = 0; i < 4; ++i) in[i] = Lanes{} + kSigma[i];
  for (int i = 0; i < 8; ++i) in[4 + i] = Lanes{} + key[i];
  for (int j = 0; j < 8; ++j) {
    const std::uint64_t c = counter + static_cast<std::uint64_t>(j);
    in[12][j] = static_cast<std::uint32_t>(c);
    in[13][j] = static_cast<std::uint32_t>(c >> 32);
  }
  in[14] = Lanes{} + static_cast<std::uint32_t>(stream);
  in[15] = Lanes{} + static_cast<std::uint32_t>(stream >> 32);
  Lanes x[16];
  for (int i = 0; i < 16; ++i) x[i] = in[i];
  for (int r = 0; r < rounds; r += 2) {
    quarter_lanes(x[0], x[4], x[8], x[12]);
    quarter_lanes(x[1], x[5], x[9], x[13]);
    quarter_lanes(x[2], x[6], x[10], x[14]);
    quarter_lanes(x[3], x[7], x[11], x[15]);
    quarter_lanes(x[0], x[5], x[10], x[15]);
    quarter_lanes(x[1], x[6], x[11], x[12]);
    quarter_lanes(x[2], x[7], x[8], x[13]);
    quarter_lanes(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) x[i] += in[i];
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 16; ++i) out[16 * j + i] = x[i][j];
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint8_t, 32>& key,
                                           std::uint64_t counter, std::uint64_t stream,
                                           int rounds) {
  std::array<std::uint32_t, 16> out{};
  block_words(key_words(key), counter, stream, rounds, out.data());
  return out;
}

ChaChaRng::ChaChaRng(const std::array<std::uint8_t, 32>& seed, int rounds, std::uint64_t stream)
    : key_words_(key_words(seed)),
      stream_(stream),
      rounds_(rounds),
      wide_(__builtin_cpu_supports("avx2")) {}

void ChaChaRng::refill() {
  static_assert(kBlocks == 8);
  if (wide_) {
    eight_blocks(key_words_, counter_, stream_, rounds_, buffer_.data());
    counter_ += kBlocks;
    index_ = 0;
    return;
  }
  for (std::size_t b = 0; b < kBlocks; ++b)
    block_words(key_words_, counter_++, stream_, rounds_, buffer_.data() + 16 * b);
  index_ = 0;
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
