#include "kernels/ggml_blocks.h"

#include <array>
#include <cstring>

#include "kernels/half_float.h"

namespace tavro::kernels {

namespace {

constexpr std::array<BlockLayout, 10> kLayouts{{
    {"Q4_0", 32, 18},
    {"Q4_1", 32, 20},
    {"Q5_0", 32, 22},
    {"Q5_1", 32, 24},
    {"Q8_0", 32, 34},
    {"Q2K", 256, 84},
    {"Q3K", 256, 110},
    {"Q4K", 256, 144},
    {"Q5K", 256, 176},
    {"Q6K", 256, 210},
}};

float half_at(const std::uint8_t* p) {
  std::uint16_t h = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  return f16_to_f32(h);
}

std::uint32_t u32_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void q4_0(const std::uint8_t* b, float* y) {
  const float d = half_at(b);
  const std::uint8_t* qs = b + 2;
  for (int j = 0; j < 16; ++j) {
    y[j] = static_cast<float>((qs[j] & 0x0F) - 8) * d;
    y[j + 16] = static_cast<float>((qs[j] >> 4) - 8) * d;
  }
}

void q4_1(const std::uint8_t* b, float* y) {
  const float d = half_at(b);
  const float m = half_at(b + 2);
  const std::uint8_t* qs = b + 4;
  for (int j = 0; j < 16; ++j) {
    y[j] = static_cast<float>(qs[j] & 0x0F) * d + m;
    y[j + 16] = static_cast<float>(qs[j] >> 4) * d + m;
  }
}

// Bit j of qh is the fifth bit of value j.
void q5_0(const std::uint8_t* b, float* y) {
  const float d = half_at(b);
  const std::uint32_t qh = u32_at(b + 2);
  const std::uint8_t* qs = b + 6;
  for (int j = 0; j < 16; ++j) {
    const int lo = (qs[j] & 0x0F) | static_cast<int>(((qh >> j) << 4) & 0x10);
    const int hi = (qs[j] >> 4) | static_cast<int>((qh >> (j + 12)) & 0x10);
    y[j] = static_cast<float>(lo - 16) * d;
    y[j + 16] = static_cast<float>(hi - 16) * d;
  }
}

void q5_1(const std::uint8_t* b, float* y) {
  const float d = half_at(b);
  const float m = half_at(b + 2);
  const std::uint32_t qh = u32_at(b + 4);
  const std::uint8_t* qs = b + 8;
  for (int j = 0; j < 16; ++j) {
    const int lo = (qs[j] & 0x0F) | static_cast<int>(((qh >> j) << 4) & 0x10);
    const int hi = (qs[j] >> 4) | static_cast<int>((qh >> (j + 12)) & 0x10);
    y[j] = static_cast<float>(lo) * d + m;
    y[j + 16] = static_cast<float>(hi) * d + m;
  }
}

void q8_0(const std::uint8_t* b, float* y) {
  const float d = half_at(b);
  const std::uint8_t* qs = b + 2;
  for (int j = 0; j < 32; ++j) y[j] = static_cast<float>(static_cast<std::int8_t>(qs[j])) * d;
}

// Layout: scales[16] (low nibble scale, high nibble min), qs[64], d, dmin.
void q2_k(const std::uint8_t* b, float* y) {
  const std::uint8_t* scales = b;
  const std::uint8_t* q = b + 16;
  const float d = half_at(b + 80);
  const float dmin = half_at(b + 82);
  int is = 0;
  for (int n = 0; n < 256; n += 128) {
    for (int shift = 0; shift < 8; shift += 2) {
      for (int half = 0; half < 2; ++half) {
        const std::uint8_t sc = scales[is++];
        const float dl = d * static_cast<float>(sc & 0x0F);
        const float ml = dmin * static_cast<float>(sc >> 4);
        const std::uint8_t* ql = q + 16 * half;
        for (int l = 0; l < 16; ++l) {
          *y++ = dl * static_cast<float>((ql[l] >> shift) & 3) - ml;
        }
      }
    }
    q += 32;
  }
}

// Layout: hmask[32], qs[64], scales[12] (sixteen 6-bit values: the low
// nibbles in bytes 0-7, the high pairs in bytes 8-11), d.
void q3_k(const std::uint8_t* b, float* y) {
  const std::uint8_t* hm = b;
  const std::uint8_t* q = b + 32;
  const std::uint8_t* packed = b + 96;
  const float d = half_at(b + 108);
  std::array<int, 16> scales{};
  for (int i = 0; i < 16; ++i) {
    const int low = i < 8 ? (packed[i] & 0x0F) : (packed[i - 8] >> 4);
    const int high = (packed[8 + (i % 4)] >> (2 * (i / 4))) & 3;
    scales[static_cast<std::size_t>(i)] = (low | (high << 4)) - 32;
  }
  int is = 0;
  std::uint8_t m = 1;
  for (int n = 0; n < 256; n += 128) {
    for (int shift = 0; shift < 8; shift += 2) {
      for (int half = 0; half < 2; ++half) {
        const float dl = d * static_cast<float>(scales[static_cast<std::size_t>(is++)]);
        const std::uint8_t* ql = q + 16 * half;
        const std::uint8_t* hl = hm + 16 * half;
        for (int l = 0; l < 16; ++l) {
          const int v = ((ql[l] >> shift) & 3) - ((hl[l] & m) ? 0 : 4);
          *y++ = dl * static_cast<float>(v);
        }
      }
      m = static_cast<std::uint8_t>(m << 1);
    }
    q += 32;
  }
}

// The eight 6-bit scales and mins of Q4K and Q5K, packed in 12 bytes.
void scale_min_k4(int j, const std::uint8_t* q, std::uint8_t& sc, std::uint8_t& mn) {
  if (j < 4) {
    sc = q[j] & 63;
    mn = q[j + 4] & 63;
  } else {
    sc = static_cast<std::uint8_t>((q[j + 4] & 0x0F) | ((q[j - 4] >> 6) << 4));
    mn = static_cast<std::uint8_t>((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
  }
}

// Layout: d, dmin, scales[12], qs[128].
void q4_k(const std::uint8_t* b, float* y) {
  const float d = half_at(b);
  const float dmin = half_at(b + 2);
  const std::uint8_t* scales = b + 4;
  const std::uint8_t* q = b + 16;
  for (int is = 0; is < 8; is += 2) {
    std::uint8_t sc = 0, mn = 0;
    scale_min_k4(is, scales, sc, mn);
    const float d1 = d * static_cast<float>(sc);
    const float m1 = dmin * static_cast<float>(mn);
    scale_min_k4(is + 1, scales, sc, mn);
    const float d2 = d * static_cast<float>(sc);
    const float m2 = dmin * static_cast<float>(mn);
    for (int l = 0; l < 32; ++l) *y++ = d1 * static_cast<float>(q[l] & 0x0F) - m1;
    for (int l = 0; l < 32; ++l) *y++ = d2 * static_cast<float>(q[l] >> 4) - m2;
    q += 32;
  }
}

// Layout: d, dmin, scales[12], qh[32], qs[128].
void q5_k(const std::uint8_t* b, float* y) {
  const float d = half_at(b);
  const float dmin = half_at(b + 2);
  const std::uint8_t* scales = b + 4;
  const std::uint8_t* qh = b + 16;
  const std::uint8_t* ql = b + 48;
  std::uint8_t u1 = 1, u2 = 2;
  for (int is = 0; is < 8; is += 2) {
    std::uint8_t sc = 0, mn = 0;
    scale_min_k4(is, scales, sc, mn);
    const float d1 = d * static_cast<float>(sc);
    const float m1 = dmin * static_cast<float>(mn);
    scale_min_k4(is + 1, scales, sc, mn);
    const float d2 = d * static_cast<float>(sc);
    const float m2 = dmin * static_cast<float>(mn);
    for (int l = 0; l < 32; ++l) {
      *y++ = d1 * static_cast<float>((ql[l] & 0x0F) + ((qh[l] & u1) ? 16 : 0)) - m1;
    }
    for (int l = 0; l < 32; ++l) {
      *y++ = d2 * static_cast<float>((ql[l] >> 4) + ((qh[l] & u2) ? 16 : 0)) - m2;
    }
    ql += 32;
    u1 = static_cast<std::uint8_t>(u1 << 2);
    u2 = static_cast<std::uint8_t>(u2 << 2);
  }
}

// Layout: ql[128], qh[64], scales[16] (signed), d.
void q6_k(const std::uint8_t* b, float* y) {
  const std::uint8_t* ql = b;
  const std::uint8_t* qh = b + 128;
  const std::uint8_t* sc = b + 192;
  const float d = half_at(b + 208);
  for (int n = 0; n < 256; n += 128) {
    for (int l = 0; l < 32; ++l) {
      const int is = l / 16;
      const int q1 = ((ql[l] & 0x0F) | (((qh[l] >> 0) & 3) << 4)) - 32;
      const int q2 = ((ql[l + 32] & 0x0F) | (((qh[l] >> 2) & 3) << 4)) - 32;
      const int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
      const int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
      const auto scale = [&](int k) {
        return d * static_cast<float>(static_cast<std::int8_t>(sc[k]));
      };
      y[l] = scale(is) * static_cast<float>(q1);
      y[l + 32] = scale(is + 2) * static_cast<float>(q2);
      y[l + 64] = scale(is + 4) * static_cast<float>(q3);
      y[l + 96] = scale(is + 6) * static_cast<float>(q4);
    }
    y += 128;
    ql += 64;
    qh += 32;
    sc += 8;
  }
}

using BlockFn = void (*)(const std::uint8_t*, float*);

BlockFn block_fn(BlockFormat format) {
  switch (format) {
    case BlockFormat::Q4_0: return q4_0;
    case BlockFormat::Q4_1: return q4_1;
    case BlockFormat::Q5_0: return q5_0;
    case BlockFormat::Q5_1: return q5_1;
    case BlockFormat::Q8_0: return q8_0;
    case BlockFormat::Q2K: return q2_k;
    case BlockFormat::Q3K: return q3_k;
    case BlockFormat::Q4K: return q4_k;
    case BlockFormat::Q5K: return q5_k;
    case BlockFormat::Q6K: return q6_k;
  }
  return q8_0;
}

// Eight lanes of partial sums, which the vectoriser keeps in registers.
struct Lanes {
  float v[8] = {};
  float sum() const { return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7])); }
};

__attribute__((target_clones("avx2", "default"))) float dot_q8_0(const std::uint8_t* row,
                                                                 std::size_t blocks,
                                                                 const float* x) {
  // Scaled per lane and summed across lanes once, at the end.
  Lanes acc;
  for (std::size_t b = 0; b < blocks; ++b, row += 34, x += 32) {
    const auto* q = reinterpret_cast<const std::int8_t*>(row + 2);
    Lanes l;
    for (int i = 0; i < 32; i += 8) {
      for (int k = 0; k < 8; ++k) l.v[k] += static_cast<float>(q[i + k]) * x[i + k];
    }
    const float d = half_at(row);
    for (int k = 0; k < 8; ++k) acc.v[k] += d * l.v[k];
  }
  return acc.sum();
}

// Per sub-block of 32: d sc sum(q x) - dmin m sum(x).
__attribute__((target_clones("avx2", "default"))) float dot_q4_k(const std::uint8_t* row,
                                                                 std::size_t blocks,
                                                                 const float* x) {
  Lanes acc;
  for (std::size_t b = 0; b < blocks; ++b, row += 144) {
    const float d = half_at(row);
    const float dmin = half_at(row + 2);
    const std::uint8_t* q = row + 16;
    for (int is = 0; is < 8; is += 2, q += 32, x += 64) {
      Lanes lo, hi, xlo, xhi;
      for (int i = 0; i < 32; i += 8) {
        for (int k = 0; k < 8; ++k) {
          lo.v[k] += static_cast<float>(q[i + k] & 0x0F) * x[i + k];
          hi.v[k] += static_cast<float>(q[i + k] >> 4) * x[32 + i + k];
          xlo.v[k] += x[i + k];
          xhi.v[k] += x[32 + i + k];
        }
      }
      std::uint8_t sc = 0, mn = 0;
      scale_min_k4(is, row + 4, sc, mn);
      const float d1 = d * static_cast<float>(sc), m1 = dmin * static_cast<float>(mn);
      scale_min_k4(is + 1, row + 4, sc, mn);
      const float d2 = d * static_cast<float>(sc), m2 = dmin * static_cast<float>(mn);
      for (int k = 0; k < 8; ++k) {
        acc.v[k] += ((d1 * lo.v[k] - m1 * xlo.v[k]) + (d2 * hi.v[k] - m2 * xhi.v[k]));
      }
    }
  }
  return acc.sum();
}

float dot_dequantized(BlockFn fn, const BlockLayout& layout, const std::uint8_t* row,
                      std::size_t blocks, const float* x) {
  float buf[256];
  float total = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    fn(row + b * layout.block_bytes, buf);
    Lanes l;
    for (std::uint32_t i = 0; i < layout.block_elements; i += 8) {
      for (int k = 0; k < 8; ++k) l.v[k] += buf[i + k] * x[i + k];
    }
    total += l.sum();
    x += layout.block_elements;
  }
  return total;
}

}  // namespace

float dot_blocks(BlockFormat format, std::span<const std::uint8_t> row, const float* x) {
  const auto& layout = block_layout(format);
  const std::size_t blocks = row.size() / layout.block_bytes;
  switch (format) {
    case BlockFormat::Q8_0: return dot_q8_0(row.data(), blocks, x);
    case BlockFormat::Q4K: return dot_q4_k(row.data(), blocks, x);
    default: return dot_dequantized(block_fn(format), layout, row.data(), blocks, x);
  }
}

const BlockLayout& block_layout(BlockFormat format) {
  return kLayouts[static_cast<std::size_t>(format)];
}

std::optional<BlockFormat> block_format_named(std::string_view name) {
  for (std::size_t i = 0; i < kLayouts.size(); ++i) {
    if (kLayouts[i].name == name) return static_cast<BlockFormat>(i);
  }
  return std::nullopt;
}

bool dequantize_blocks(BlockFormat format, std::span<const std::uint8_t> blocks,
                       std::span<float> out) {
  const auto& layout = block_layout(format);
  if (blocks.size() % layout.block_bytes != 0) return false;
  const std::size_t n = blocks.size() / layout.block_bytes;
  if (out.size() != n * layout.block_elements) return false;
  const BlockFn fn = block_fn(format);
  for (std::size_t i = 0; i < n; ++i) {
    fn(blocks.data() + i * layout.block_bytes, out.data() + i * layout.block_elements);
  }
  return true;
}

}  // namespace tavro::kernels
