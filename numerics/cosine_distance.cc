#include "numerics/cosine_distance.h"

#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tavro::numerics {

float cosine_distance(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) {
    std::fprintf(stderr, "cosine_distance: length mismatch (%zu vs %zu)\n", a.size(), b.size());
    std::abort();
  }
  float aa = 0, ab = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    aa += a[i] * a[i];
    ab += a[i] * b[i];
    bb += b[i] * b[i];
  }
  return cosine_from_parts(ab, std::sqrt(aa), std::sqrt(bb));
}

namespace {

float self_dot(std::span<const float> a) {
  float aa = 0;
  for (float x : a) aa += x * x;
  return aa;
}

// Lane j sums rows[j]'s products in index order with a multiply and an add
// rounded apart, as the scalar loop does (no fused multiply-add: that
// would round once and change the bits).
__attribute__((target("avx2"))) void dots8(const float* q, const float* const* rows, std::size_t n,
                                           float* ab_out, float* bb_out) {
  __m256 ab = _mm256_setzero_ps(), bb = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Eight values of each of eight rows, transposed so that register t
    // holds value i + t of every row.
    __m256 r[8];
    for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(rows[j] + i);
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    const __m256 c[8] = {
        _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
        _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
        _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
        _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31),
    };
    for (int t = 0; t < 8; ++t) {
      ab = _mm256_add_ps(ab, _mm256_mul_ps(_mm256_set1_ps(q[i + t]), c[t]));
      bb = _mm256_add_ps(bb, _mm256_mul_ps(c[t], c[t]));
    }
  }
  for (; i < n; ++i) {
    const __m256 c = _mm256_setr_ps(rows[0][i], rows[1][i], rows[2][i], rows[3][i], rows[4][i],
                                    rows[5][i], rows[6][i], rows[7][i]);
    ab = _mm256_add_ps(ab, _mm256_mul_ps(_mm256_set1_ps(q[i]), c));
    bb = _mm256_add_ps(bb, _mm256_mul_ps(c, c));
  }
  _mm256_storeu_ps(ab_out, ab);
  _mm256_storeu_ps(bb_out, bb);
}

bool has_avx2() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}

}  // namespace

void cosine_distances(std::span<const float> query, std::span<const float* const> rows,
                      std::span<float> out) {
  const std::size_t n = query.size();
  std::size_t r = 0;
  if (has_avx2() && rows.size() >= 2) {
    const float norm_q = std::sqrt(self_dot(query));
    for (; r < rows.size(); r += 8) {
      // A short last group repeats its first row in the spare lanes.
      const float* group[8];
      for (std::size_t j = 0; j < 8; ++j) group[j] = rows[r + (r + j < rows.size() ? j : 0)];
      float ab[8], bb[8];
      dots8(query.data(), group, n, ab, bb);
      for (std::size_t j = 0; j < 8 && r + j < rows.size(); ++j)
        out[r + j] = cosine_from_parts(ab[j], norm_q, std::sqrt(bb[j]));
    }
    return;
  }
  for (; r < rows.size(); ++r) out[r] = cosine_distance(query, {rows[r], n});
}

}  // namespace tavro::numerics
