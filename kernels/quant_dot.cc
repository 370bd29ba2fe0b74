#include "kernels/quant_dot.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "kernels/half_float.h"

namespace tavro::kernels {

namespace {

constexpr std::size_t kQ8Bytes = 34;
constexpr std::size_t kQ4KBytes = 144;

float half_at(const std::uint8_t* p) {
  return f16_to_f32(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

// The eight 6-bit scales and mins of a Q4K block, packed in 12 bytes.
void scales_mins_k4(const std::uint8_t* q, std::uint8_t* sc, std::uint8_t* mn) {
  for (int j = 0; j < 4; ++j) {
    sc[j] = q[j] & 63;
    mn[j] = q[j + 4] & 63;
  }
  for (int j = 4; j < 8; ++j) {
    sc[j] = static_cast<std::uint8_t>((q[j + 4] & 0x0F) | ((q[j - 4] >> 6) << 4));
    mn[j] = static_cast<std::uint8_t>((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
  }
}

// One block of n values to int8 steps of amax / 127. A block with a
// non-finite value gets a NaN scale, so its products are NaN as in f32.
float quantize_block(const float* x, std::size_t n, std::int8_t* q) {
  float amax = 0;
  bool finite = true;
  for (std::size_t i = 0; i < n; ++i) {
    finite = finite && std::isfinite(x[i]);
    amax = std::max(amax, std::fabs(x[i]));
  }
  if (!finite) {
    std::memset(q, 0, n);
    return std::numeric_limits<float>::quiet_NaN();
  }
  if (amax == 0) {
    std::memset(q, 0, n);
    return 0;
  }
  const float d = amax / 127;
  const float inv = 127 / amax;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = std::nearbyint(x[i] * inv);
    q[i] = static_cast<std::int8_t>(std::clamp(v, -127.0f, 127.0f));
  }
  return d;
}

// ---- scalar ----------------------------------------------------------------

float dot_q8_0_scalar(const std::uint8_t* row, std::size_t blocks, const QuantizedInput& x) {
  float acc = 0;
  for (std::size_t b = 0; b < blocks; ++b, row += kQ8Bytes) {
    const auto* w = reinterpret_cast<const std::int8_t*>(row + 2);
    const std::int8_t* v = x.q.data() + b * 32;
    std::int32_t sum = 0;
    for (int i = 0; i < 32; ++i) sum += w[i] * v[i];
    acc += half_at(row) * x.scales[b] * static_cast<float>(sum);
  }
  return acc;
}

float dot_q4_k_scalar(const std::uint8_t* row, std::size_t blocks, const QuantizedInput& x) {
  float acc = 0;
  for (std::size_t b = 0; b < blocks; ++b, row += kQ4KBytes) {
    std::uint8_t sc[8], mn[8];
    scales_mins_k4(row + 4, sc, mn);
    const std::uint8_t* q = row + 16;
    const std::int8_t* v = x.q.data() + b * 256;
    std::int32_t sum = 0, mins = 0;
    for (int j = 0; j < 4; ++j, q += 32, v += 64) {
      std::int32_t lo = 0, hi = 0;
      for (int i = 0; i < 32; ++i) {
        lo += (q[i] & 0x0F) * v[i];
        hi += (q[i] >> 4) * v[32 + i];
      }
      sum += sc[2 * j] * lo + sc[2 * j + 1] * hi;
    }
    for (int j = 0; j < 8; ++j) mins += mn[j] * x.sub_sums[b * 8 + j];
    const float dx = x.scales[b];
    acc += half_at(row) * dx * static_cast<float>(sum) -
           half_at(row + 2) * dx * static_cast<float>(mins);
  }
  return acc;
}

// ---- AVX2 and AVX-VNNI -------------------------------------------------------
//
// The int8 x int8 products go through the unsigned x signed instruction:
// |w| against x carrying w's sign is the same product. |w| is at most 128,
// so a pair's sum stays inside int16 (2 x 128 x 127).

__attribute__((target("avx2,fma,f16c"))) inline float half_f16c(const std::uint8_t* p) {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

__attribute__((target("avx2"))) inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// The unsigned x signed byte products of a 32-byte run, summed four at a
// time into int32.
struct MaddDot {
  __attribute__((target("avx2"), always_inline)) static inline __m256i dot(__m256i u, __m256i s) {
    return _mm256_madd_epi16(_mm256_maddubs_epi16(u, s), _mm256_set1_epi16(1));
  }
};

// The same in one instruction. Written out in assembly so the kernels that
// share it can be compiled for plain AVX2: the compiler may then never put
// a VNNI instruction anywhere else in them, which it could if they were
// compiled with VNNI enabled. {vex} picks the AVX-VNNI encoding, which
// addresses ymm0-15 only, the registers AVX2 code is given.
struct VnniDot {
  __attribute__((target("avx2"), always_inline)) static inline __m256i dot(__m256i u, __m256i s) {
    __m256i acc = _mm256_setzero_si256();
    asm("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(u), "x"(s));
    return acc;
  }
};

// One Q8_0 block's scaled products, added into acc.
template <class Dot>
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 q8_0_block(
    const std::uint8_t* block, const std::int8_t* v, float dx, __m256 acc) {
  const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 2));
  const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
  const __m256i sum = Dot::dot(_mm256_sign_epi8(w, w), _mm256_sign_epi8(q, w));
  return _mm256_fmadd_ps(_mm256_set1_ps(half_f16c(block) * dx), _mm256_cvtepi32_ps(sum), acc);
}

// A block's work is short next to the latency of its multiply-add, so four
// blocks in a row go to four accumulators and overlap. Rows are taken one
// after another, each a sequential stream: interleaving four rows' blocks to
// share the input's loads ran at a quarter of the speed from memory, even
// with every accumulator held in a register.
template <class Dot>
__attribute__((target("avx2,fma,f16c"), always_inline)) inline float q8_0_row(
    const std::uint8_t* row, const QuantizedInput& x) {
  __m256 acc[4];
#pragma GCC unroll 4
  for (auto& a : acc) a = _mm256_setzero_ps();
  const std::int8_t* v = x.q.data();
  const float* dx = x.scales.data();
  const std::size_t blocks = x.scales.size();
  std::size_t b = 0;
  for (; b + 4 <= blocks; b += 4) {
#pragma GCC unroll 4
    for (std::size_t k = 0; k < 4; ++k) {
      acc[k] = q8_0_block<Dot>(row + (b + k) * kQ8Bytes, v + (b + k) * 32, dx[b + k], acc[k]);
    }
  }
  for (; b < blocks; ++b) acc[0] = q8_0_block<Dot>(row + b * kQ8Bytes, v + b * 32, dx[b], acc[0]);
  return hsum(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])));
}

// The eight 6-bit scales and mins of a Q4K block unpacked four at a time:
// sc = bytes 0-7 of the result, mn = bytes 8-15.
inline void scales_mins_k4_fast(const std::uint8_t* packed, std::uint32_t out[4]) {
  std::memcpy(out, packed, 12);
  out[3] = ((out[2] >> 4) & 0x0F0F0F0Fu) | (((out[1] >> 6) & 0x03030303u) << 4);
  const std::uint32_t mins_low = out[1] & 0x3F3F3F3Fu;
  out[1] = (out[2] & 0x0F0F0F0Fu) | (((out[0] >> 6) & 0x03030303u) << 4);
  out[2] = mins_low;
  out[0] &= 0x3F3F3F3Fu;
}

// Q4K: the 4-bit quants are unsigned already, so they meet x directly, and
// their pairs (2 x 15 x 127) fit int16 whichever instruction takes them.
// Each 32-byte run holds two sub-blocks (low and high nibbles); the scale
// multiplies each pair sum into int32. The scales are widened to int16 once
// per block and each spread by a byte shuffle rather than moved one by one
// from a general register; the mins meet the input's sub-block sums in one
// multiply per block.
__attribute__((target("avx2,fma,f16c"), always_inline)) inline float q4_k_row(
    const std::uint8_t* row, const QuantizedInput& x) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256 acc = _mm256_setzero_ps();
  const std::int8_t* v = x.q.data();
  const std::int32_t* sub_sums = x.sub_sums.data();
  const std::size_t blocks = x.scales.size();
  for (std::size_t b = 0; b < blocks; ++b, row += kQ4KBytes, sub_sums += 8, v += 256) {
    std::uint32_t packed[4];
    scales_mins_k4_fast(row + 4, packed);
    const __m256i scales = _mm256_broadcastsi128_si256(
        _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(packed))));
    __m256i sum = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 16 + 32 * j));
      const __m256i lo = _mm256_and_si256(bytes, nibble);
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble);
      const __m256i xlo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 64 * j));
      const __m256i xhi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 64 * j + 32));
      // The shuffles that spread int16 scale 2j (and 2j + 1) over every lane.
      const __m256i pick_lo = _mm256_set1_epi16(static_cast<short>(((4 * j + 1) << 8) | (4 * j)));
      const __m256i pick_hi =
          _mm256_set1_epi16(static_cast<short>(((4 * j + 3) << 8) | (4 * j + 2)));
      const __m256i plo =
          _mm256_madd_epi16(_mm256_maddubs_epi16(lo, xlo), _mm256_shuffle_epi8(scales, pick_lo));
      const __m256i phi =
          _mm256_madd_epi16(_mm256_maddubs_epi16(hi, xhi), _mm256_shuffle_epi8(scales, pick_hi));
      sum = _mm256_add_epi32(sum, _mm256_add_epi32(plo, phi));
    }
    const __m256i mins = _mm256_mullo_epi32(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(packed + 2))),
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sub_sums)));
    const float dx = x.scales[b];
    acc = _mm256_fmadd_ps(_mm256_set1_ps(half_f16c(row) * dx), _mm256_cvtepi32_ps(sum), acc);
    acc = _mm256_fnmadd_ps(_mm256_set1_ps(half_f16c(row + 2) * dx), _mm256_cvtepi32_ps(mins), acc);
  }
  return hsum(acc);
}

__attribute__((target("avx2,fma,f16c"))) void q8_0_rows_avx2(const std::uint8_t* rows,
                                                             std::size_t row_bytes,
                                                             std::size_t count,
                                                             const QuantizedInput& x, float* out) {
  for (std::size_t r = 0; r < count; ++r) out[r] = q8_0_row<MaddDot>(rows + r * row_bytes, x);
}

__attribute__((target("avx2,fma,f16c"))) void q8_0_rows_vnni(const std::uint8_t* rows,
                                                             std::size_t row_bytes,
                                                             std::size_t count,
                                                             const QuantizedInput& x, float* out) {
  for (std::size_t r = 0; r < count; ++r) out[r] = q8_0_row<VnniDot>(rows + r * row_bytes, x);
}

__attribute__((target("avx2,fma,f16c"))) void q4_k_rows_avx2(const std::uint8_t* rows,
                                                             std::size_t row_bytes,
                                                             std::size_t count,
                                                             const QuantizedInput& x, float* out) {
  for (std::size_t r = 0; r < count; ++r) out[r] = q4_k_row(rows + r * row_bytes, x);
}

DotIsa detect_isa() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return DotIsa::Scalar;
  // f16c comes with every processor that has AVX2 and FMA.
  if (__builtin_cpu_supports("avxvnni")) return DotIsa::AvxVnni;
  return DotIsa::Avx2;
}

}  // namespace

DotIsa best_dot_isa() {
  static const DotIsa isa = detect_isa();
  return isa;
}

std::string_view dot_isa_name(DotIsa isa) {
  switch (isa) {
    case DotIsa::Scalar: return "scalar";
    case DotIsa::Avx2: return "avx2";
    case DotIsa::AvxVnni: return "avxvnni";
  }
  return "scalar";
}

bool has_int8_dot(BlockFormat format) {
  return format == BlockFormat::Q8_0 || format == BlockFormat::Q4K;
}

std::optional<QuantizedInput> quantize_input(BlockFormat format, std::span<const float> x) {
  if (!has_int8_dot(format)) return std::nullopt;
  QuantizedInput out;
  out.format = format;
  out.block_elements = format == BlockFormat::Q8_0 ? 32 : 256;
  if (x.size() % out.block_elements != 0) return std::nullopt;
  const std::size_t blocks = x.size() / out.block_elements;
  out.q.resize(x.size());
  out.scales.resize(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t at = b * out.block_elements;
    out.scales[b] = quantize_block(x.data() + at, out.block_elements, out.q.data() + at);
  }
  if (format == BlockFormat::Q4K) {
    out.sub_sums.resize(blocks * 8);
    for (std::size_t s = 0; s < out.sub_sums.size(); ++s) {
      std::int32_t sum = 0;
      for (std::size_t i = 0; i < 32; ++i) sum += out.q[s * 32 + i];
      out.sub_sums[s] = sum;
    }
  }
  return out;
}

void dot_quantized_rows(DotIsa isa, std::span<const std::uint8_t> rows, const QuantizedInput& x,
                        std::span<float> out) {
  if (out.empty()) return;
  const std::size_t row_bytes = rows.size() / out.size();
  const std::size_t count = out.size();
  if (x.format == BlockFormat::Q8_0) {
    switch (isa) {
      case DotIsa::AvxVnni: return q8_0_rows_vnni(rows.data(), row_bytes, count, x, out.data());
      case DotIsa::Avx2: return q8_0_rows_avx2(rows.data(), row_bytes, count, x, out.data());
      case DotIsa::Scalar: break;
    }
    for (std::size_t r = 0; r < count; ++r)
      out[r] = dot_q8_0_scalar(rows.data() + r * row_bytes, x.scales.size(), x);
    return;
  }
  switch (isa) {
    // VNNI would save nothing here: the scales need the pairs in int16.
    case DotIsa::AvxVnni:
    case DotIsa::Avx2: return q4_k_rows_avx2(rows.data(), row_bytes, count, x, out.data());
    case DotIsa::Scalar: break;
  }
  for (std::size_t r = 0; r < count; ++r)
    out[r] = dot_q4_k_scalar(rows.data() + r * row_bytes, x.scales.size(), x);
}

float dot_quantized(DotIsa isa, std::span<const std::uint8_t> row, const QuantizedInput& x) {
  float out = 0;
  dot_quantized_rows(isa, row, x, std::span(&out, 1));
  return out;
}

}  // namespace tavro::kernels
