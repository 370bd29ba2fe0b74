#include "db/index/ann/scalar_codec.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "numerics/cosine_distance.h"
#include "numerics/vector_check.h"

namespace tavro::index {
namespace {

using config::StoragePrecision;

// ---- dot products, plain and vectorised -------------------------------

float dot_f32_plain(const float* a, const float* b, std::size_t n) {
  float s = 0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

__attribute__((target("avx2,fma"))) float dot_f32_avx2(const float* a, const float* b,
                                                       std::size_t n) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), acc2);
    acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), acc3);
  }
  for (; i + 8 <= n; i += 8)
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
  acc0 = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
  __m128 lo = _mm_add_ps(_mm256_castps256_ps128(acc0), _mm256_extractf128_ps(acc0, 1));
  lo = _mm_hadd_ps(lo, lo);
  lo = _mm_hadd_ps(lo, lo);
  float s = _mm_cvtss_f32(lo);
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

float dot_f16_plain(const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
  float s = 0;
  for (std::size_t i = 0; i < n; ++i) s += half_to_float(a[i]) * half_to_float(b[i]);
  return s;
}

__attribute__((target("avx2,fma,f16c"))) float dot_f16_avx2(const std::uint16_t* a,
                                                            const std::uint16_t* b, std::size_t n) {
  __m256 acc = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256 x = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    __m256 y = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    acc = _mm256_fmadd_ps(x, y, acc);
    x = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 8)));
    y = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 8)));
    acc1 = _mm256_fmadd_ps(x, y, acc1);
  }
  for (; i + 8 <= n; i += 8) {
    __m256 x = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    __m256 y = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    acc = _mm256_fmadd_ps(x, y, acc);
  }
  acc = _mm256_add_ps(acc, acc1);
  __m128 lo = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  lo = _mm_hadd_ps(lo, lo);
  lo = _mm_hadd_ps(lo, lo);
  float s = _mm_cvtss_f32(lo);
  for (; i < n; ++i) s += half_to_float(a[i]) * half_to_float(b[i]);
  return s;
}

std::int32_t dot_i8_plain(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  std::int32_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<std::int32_t>(a[i]) * b[i];
  return s;
}

__attribute__((target("avx2"))) std::int32_t lanes_sum(__m256i acc) {
  __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s4 = _mm_hadd_epi32(s4, s4);
  s4 = _mm_hadd_epi32(s4, s4);
  return _mm_cvtsi128_si32(s4);
}

// Quantised values lie in [-127, 127], so |a| fits an unsigned byte and
// b·sign(a) a signed one: the unsigned-by-signed byte products the
// processor multiplies 32 at a time give a·b. A pair of them sums to at
// most 2·127² < 2^15, so the 16-bit sums never saturate.
__attribute__((target("avx2"))) std::int32_t dot_i8_avx2_bytes(const std::int8_t* a,
                                                               const std::int8_t* b,
                                                               std::size_t n) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i pairs = _mm256_maddubs_epi16(_mm256_abs_epi8(x), _mm256_sign_epi8(y, x));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, ones));
  }
  return lanes_sum(acc) + dot_i8_plain(a + i, b + i, n - i);
}

// The same products, four a lane summed straight into 32 bits.
__attribute__((target("avx2,avx512vnni,avx512vl"))) std::int32_t dot_i8_vnni(const std::int8_t* a,
                                                                             const std::int8_t* b,
                                                                             std::size_t n) {
  __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 32));
    const __m256i y1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 32));
    acc0 = _mm256_dpbusd_epi32(acc0, _mm256_abs_epi8(x0), _mm256_sign_epi8(y0, x0));
    acc1 = _mm256_dpbusd_epi32(acc1, _mm256_abs_epi8(x1), _mm256_sign_epi8(y1, x1));
  }
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    acc0 = _mm256_dpbusd_epi32(acc0, _mm256_abs_epi8(x), _mm256_sign_epi8(y, x));
  }
  const __m256i acc = _mm256_add_epi32(acc0, acc1);
  return lanes_sum(acc) + dot_i8_plain(a + i, b + i, n - i);
}

std::uint32_t hamming_plain(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return bits;
}

__attribute__((target("popcnt"))) std::uint32_t hamming_popcnt(const std::uint8_t* a,
                                                               const std::uint8_t* b,
                                                               std::size_t n) {
  std::uint64_t bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    bits += static_cast<std::uint64_t>(__builtin_popcountll(x ^ y));
  }
  for (; i < n; ++i) bits += static_cast<std::uint64_t>(__builtin_popcount(a[i] ^ b[i]));
  return static_cast<std::uint32_t>(bits);
}

// The norm leads the stored vector, so that it shares the cache line the
// graph prefetches before a distance.
float stored_norm(const void* stored) {
  float norm;
  std::memcpy(&norm, stored, sizeof norm);
  return norm;
}

template <typename T>
const T* code_of(const void* stored) {
  return reinterpret_cast<const T*>(static_cast<const char*>(stored) + sizeof(float));
}

// One distance function per kernel, so that the graph's one indirect call
// is the only one on its hot path.
template <float (*Dot)(const float*, const float*, std::size_t)>
float distance_f32(const void* a, const void* b, const void* param) {
  const auto* p = static_cast<const CodecParam*>(param);
  const float dot = Dot(code_of<float>(a), code_of<float>(b), p->dimensions);
  return numerics::cosine_from_parts(dot, stored_norm(a), stored_norm(b));
}

template <float (*Dot)(const std::uint16_t*, const std::uint16_t*, std::size_t)>
float distance_f16(const void* a, const void* b, const void* param) {
  const auto* p = static_cast<const CodecParam*>(param);
  const float dot = Dot(code_of<std::uint16_t>(a), code_of<std::uint16_t>(b), p->dimensions);
  return numerics::cosine_from_parts(dot, stored_norm(a), stored_norm(b));
}

template <std::int32_t (*Dot)(const std::int8_t*, const std::int8_t*, std::size_t)>
float distance_i8(const void* a, const void* b, const void* param) {
  const auto* p = static_cast<const CodecParam*>(param);
  const std::int32_t dot = Dot(code_of<std::int8_t>(a), code_of<std::int8_t>(b), p->dimensions);
  return numerics::cosine_from_parts(static_cast<float>(dot), stored_norm(a), stored_norm(b));
}

template <std::uint32_t (*Count)(const std::uint8_t*, const std::uint8_t*, std::size_t)>
float distance_hamming(const void* a, const void* b, const void* param) {
  const auto* p = static_cast<const CodecParam*>(param);
  return static_cast<float>(Count(static_cast<const std::uint8_t*>(a),
                                  static_cast<const std::uint8_t*>(b), p->code_bytes));
}

// ---- the chosen kernels --------------------------------------------------

struct Kernels {
  float (*dot_f32)(const float*, const float*, std::size_t) = dot_f32_plain;
  float (*dot_f16)(const std::uint16_t*, const std::uint16_t*, std::size_t) = dot_f16_plain;
  std::int32_t (*dot_i8)(const std::int8_t*, const std::int8_t*, std::size_t) = dot_i8_plain;
  std::uint32_t (*hamming)(const std::uint8_t*, const std::uint8_t*, std::size_t) = hamming_plain;
  DistanceFn f32 = nullptr, f16 = nullptr, i8 = nullptr, bits = nullptr;
};

const Kernels& kernels() {
  static const Kernels chosen = [] {
    Kernels k;
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && __builtin_cpu_supports("fma")) {
      k.dot_f32 = dot_f32_avx2;
      if (__builtin_cpu_supports("f16c")) k.dot_f16 = dot_f16_avx2;
    }
    if (avx2) k.dot_i8 = dot_i8_avx2_bytes;
    if (avx2 && __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vl"))
      k.dot_i8 = dot_i8_vnni;
    if (__builtin_cpu_supports("popcnt")) k.hamming = hamming_popcnt;
    k.f32 = k.dot_f32 == dot_f32_plain ? distance_f32<dot_f32_plain> : distance_f32<dot_f32_avx2>;
    k.f16 = k.dot_f16 == dot_f16_plain ? distance_f16<dot_f16_plain> : distance_f16<dot_f16_avx2>;
    k.i8 = k.dot_i8 == dot_i8_vnni         ? distance_i8<dot_i8_vnni>
           : k.dot_i8 == dot_i8_avx2_bytes ? distance_i8<dot_i8_avx2_bytes>
                                           : distance_i8<dot_i8_plain>;
    k.bits = k.hamming == hamming_plain ? distance_hamming<hamming_plain>
                                        : distance_hamming<hamming_popcnt>;
    return k;
  }();
  return chosen;
}

void put_norm(void* out, float norm) {
  std::memcpy(out, &norm, sizeof norm);
}

}  // namespace

std::uint16_t float_to_half(float value) {
  const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = (f >> 16) & 0x8000u;
  const std::uint32_t abs = f & 0x7fffffffu;
  if (abs >= 0x7f800000u) {
    // Infinity stays infinity; a NaN keeps a quiet NaN payload.
    return static_cast<std::uint16_t>(sign | 0x7c00u | (abs > 0x7f800000u ? 0x200u : 0u));
  }
  if (abs >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // overflows
  if (abs < 0x38800000u) {
    // A subnormal half (or zero): shift the full mantissa into place and
    // round to nearest even.
    if (abs < 0x33000000u) return static_cast<std::uint16_t>(sign);
    const std::uint32_t mant = (abs & 0x007fffffu) | 0x00800000u;
    const int shift = 126 - static_cast<int>(abs >> 23);  // 14 .. 24
    std::uint32_t half = mant >> shift;
    const std::uint32_t rest = mant & ((1u << shift) - 1u);
    const std::uint32_t mid = 1u << (shift - 1);
    if (rest > mid || (rest == mid && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = ((abs - 0x38000000u) >> 13);
  const std::uint32_t rest = abs & 0x1fffu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;  // may carry into exponent
  return static_cast<std::uint16_t>(sign | half);
}

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  std::uint32_t f;
  if (exp == 0x1fu) {
    f = sign | 0x7f800000u | (mant << 13);
  } else if (exp == 0) {
    if (mant == 0) {
      f = sign;
    } else {
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      f = sign | (static_cast<std::uint32_t>(112 - e) << 23) | ((mant & 0x3ffu) << 13);
    }
  } else {
    f = sign | ((exp + 112u) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(f);
}

ScalarCodec::ScalarCodec(StoragePrecision precision, std::size_t dimensions)
    : precision_(precision) {
  param_.dimensions = dimensions;
  switch (precision) {
    case StoragePrecision::F32:
      param_.code_bytes = dimensions * sizeof(float);
      data_size_ = param_.code_bytes + sizeof(float);
      distance_ = kernels().f32;
      break;
    case StoragePrecision::F16:
      param_.code_bytes = dimensions * sizeof(std::uint16_t);
      data_size_ = param_.code_bytes + sizeof(float);
      distance_ = kernels().f16;
      break;
    case StoragePrecision::Int8:
      param_.code_bytes = dimensions;
      data_size_ = param_.code_bytes + sizeof(float);
      distance_ = kernels().i8;
      break;
    case StoragePrecision::Binary:
      param_.code_bytes = (dimensions + 7) / 8;
      // The graph stores at least one byte per vector.
      data_size_ = param_.code_bytes == 0 ? 1 : param_.code_bytes;
      distance_ = kernels().bits;
      break;
  }
}

bool ScalarCodec::encode(const float* values, void* out) const {
  const std::size_t n = param_.dimensions;
  const bool finite = !numerics::first_non_finite(values, n).has_value();
  switch (precision_) {
    case StoragePrecision::F32: {
      std::memcpy(static_cast<char*>(out) + sizeof(float), values, n * sizeof(float));
      const float self = finite ? kernels().dot_f32(values, values, n) : 0.0f;
      put_norm(out, std::sqrt(self));
      break;
    }
    case StoragePrecision::F16: {
      auto* h = reinterpret_cast<std::uint16_t*>(static_cast<char*>(out) + sizeof(float));
      for (std::size_t i = 0; i < n; ++i) h[i] = finite ? float_to_half(values[i]) : 0;
      // The norm of what is stored, so that a vector compared with itself
      // is at distance 0 (up to rounding).
      put_norm(out, std::sqrt(kernels().dot_f16(h, h, n)));
      break;
    }
    case StoragePrecision::Int8: {
      auto* q = reinterpret_cast<std::int8_t*>(static_cast<char*>(out) + sizeof(float));
      float magnitude = 0;
      if (finite)
        for (std::size_t i = 0; i < n; ++i) magnitude = std::max(magnitude, std::fabs(values[i]));
      for (std::size_t i = 0; i < n; ++i) {
        // Divided first: 127 / a subnormal magnitude would overflow.
        const float v = magnitude > 0 ? std::nearbyint(values[i] / magnitude * 127.0f) : 0.0f;
        q[i] = finite ? static_cast<std::int8_t>(std::clamp(v, -127.0f, 127.0f)) : 0;
      }
      put_norm(out, std::sqrt(static_cast<float>(kernels().dot_i8(q, q, n))));
      break;
    }
    case StoragePrecision::Binary: break;
  }
  return finite;
}

void ScalarCodec::encode_bits(const std::uint8_t* bits, void* out) const {
  std::memset(out, 0, data_size_);
  std::memcpy(out, bits, param_.code_bytes);
}

std::vector<float> ScalarCodec::decode_f32(const void* stored) const {
  const float* v = code_of<float>(stored);
  return std::vector<float>(v, v + param_.dimensions);
}

}  // namespace tavro::index
