// 16-bit float conversions shared by the CPU reference paths and the block dequantisers.
#pragma once

// Bit-exact conversions between f32 and the two 16-bit float formats. The CPU
// references promise identical bits to their documented arithmetic, so the
// rounding is spelled out here instead of borrowed: round to nearest, ties to
// even; f16 overflows to infinity and underflows to signed zero; a NaN stays a
// NaN with its top payload bits (f16 keeps 10, bf16 its upper 16 bits with the
// quiet bit 0x0040 set). Widening is exact; a NaN comes out quiet.

#include <bit>
#include <cstdint>

namespace tavro::kernels {

inline float bf16_to_f32(std::uint16_t h) {
  std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
  if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0) bits |= 0x00400000u;
  return std::bit_cast<float>(bits);
}

inline std::uint16_t f32_to_bf16(float f) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  if ((bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0) {
    return static_cast<std::uint16_t>((bits >> 16) | 0x0040u);
  }
  std::uint32_t bias = 0x7FFFu + ((bits >> 16) & 1u);
  return static_cast<std::uint16_t>((bits + bias) >> 16);
}

inline float f16_to_f32(std::uint16_t h) {
  std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t mant = h & 0x3FFu;
  if (exp == 0) {
    // Zero or subnormal: mant * 2^-24 is exact in f32.
    float magnitude = static_cast<float>(mant) * 0x1p-24f;
    return sign ? -magnitude : magnitude;
  }
  if (exp == 31) {
    std::uint32_t bits = sign | 0x7F800000u | (mant << 13);
    if (mant != 0) bits |= 0x00400000u;
    return std::bit_cast<float>(bits);
  }
  return std::bit_cast<float>(sign | ((exp + 112u) << 23) | (mant << 13));
}

inline std::uint16_t f32_to_f16(float f) {
  std::uint32_t w = std::bit_cast<std::uint32_t>(f);
  std::uint32_t sign = w & 0x80000000u;
  std::uint32_t shl1 = w + w;
  if (shl1 > 0xFF000000u) {
    // NaN: quiet, top ten payload bits kept.
    return static_cast<std::uint16_t>((sign >> 16) | 0x7E00u | ((w >> 13) & 0x3FFu));
  }
  // Scaling up then down lets the FPU do the rounding to 11 significant bits
  // (including subnormals and overflow to infinity) in round-to-nearest-even.
  float base = ((f < 0 ? -f : f) * 0x1p+112f) * 0x1p-110f;
  std::uint32_t bias = shl1 & 0xFF000000u;
  if (bias < 0x71000000u) bias = 0x71000000u;
  base = std::bit_cast<float>((bias >> 1) + 0x07800000u) + base;
  std::uint32_t bits = std::bit_cast<std::uint32_t>(base);
  std::uint32_t exp_bits = (bits >> 13) & 0x00007C00u;
  std::uint32_t mant_bits = bits & 0x00000FFFu;
  return static_cast<std::uint16_t>((sign >> 16) | (exp_bits + mant_bits));
}

// Element access by storage type: f32 runs are float, 16-bit runs uint16_t.
struct F32Type {
  using Storage = float;
  static float widen(float v) { return v; }
  static float narrow(float v) { return v; }
};
struct Bf16Type {
  using Storage = std::uint16_t;
  static float widen(std::uint16_t v) { return bf16_to_f32(v); }
  static std::uint16_t narrow(float v) { return f32_to_bf16(v); }
};
struct F16Type {
  using Storage = std::uint16_t;
  static float widen(std::uint16_t v) { return f16_to_f32(v); }
  static std::uint16_t narrow(float v) { return f32_to_f16(v); }
};

}  // namespace tavro::kernels
