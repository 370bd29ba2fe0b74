// Internal to kernels/ops/: the CPU reference row routines of the fused ops.
#pragma once

// Every routine is IEEE single precision with each operation rounded on its
// own: no fused multiply-add (the folder compiles with -ffp-contract=off),
// true square roots and divisions, sums in index order. 16-bit inputs are
// widened exactly and rounded once at the end unless a routine says otherwise.
// These promises are what lets the fused path stand in for its eager
// composition bit for bit. Callers guarantee the run lengths.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "kernels/half_float.h"

namespace tavro::kernels::rows {

struct RowStats {
  float mean;
  float rstd;
};

template <typename T>
RowStats row_stats(const typename T::Storage* x, std::size_t hidden, float eps) {
  float h = static_cast<float>(hidden);
  float sum = 0.0f;
  for (std::size_t j = 0; j < hidden; ++j) sum = sum + T::widen(x[j]);
  float mean = sum / h;
  float sq = 0.0f;
  for (std::size_t j = 0; j < hidden; ++j) {
    float d = T::widen(x[j]) - mean;
    sq = sq + d * d;
  }
  float var = sq / h;
  return {mean, 1.0f / std::sqrt(var + eps)};
}

// y = ((x - mean) * rstd) * gamma [+ beta]; beta may be null.
template <typename T>
void layer_norm(const typename T::Storage* x, const typename T::Storage* gamma,
                const typename T::Storage* beta, std::size_t rows, std::size_t hidden, float eps,
                typename T::Storage* out) {
  for (std::size_t r = 0; r < rows; ++r) {
    const auto* xr = x + r * hidden;
    RowStats s = row_stats<T>(xr, hidden, eps);
    for (std::size_t j = 0; j < hidden; ++j) {
      float y = ((T::widen(xr[j]) - s.mean) * s.rstd) * T::widen(gamma[j]);
      if (beta != nullptr) y = y + T::widen(beta[j]);
      out[r * hidden + j] = T::narrow(y);
    }
  }
}

template <typename T>
void layer_norm_dx(const typename T::Storage* x, const typename T::Storage* gamma,
                   const typename T::Storage* dy, std::size_t rows, std::size_t hidden, float eps,
                   typename T::Storage* out) {
  float h = static_cast<float>(hidden);
  for (std::size_t r = 0; r < rows; ++r) {
    const auto* xr = x + r * hidden;
    const auto* gr = dy + r * hidden;
    RowStats s = row_stats<T>(xr, hidden, eps);
    float sg = 0.0f, sgx = 0.0f;
    for (std::size_t j = 0; j < hidden; ++j) {
      float g = T::widen(gr[j]) * T::widen(gamma[j]);
      sg = sg + g;
      sgx = sgx + ((T::widen(xr[j]) - s.mean) * s.rstd) * g;
    }
    float mg = sg / h, mgx = sgx / h;
    for (std::size_t j = 0; j < hidden; ++j) {
      float xhat = (T::widen(xr[j]) - s.mean) * s.rstd;
      float dx = ((T::widen(gamma[j]) * T::widen(gr[j]) - mg) - xhat * mgx) * s.rstd;
      out[r * hidden + j] = T::narrow(dx);
    }
  }
}

template <typename T>
void layer_norm_dgamma(const typename T::Storage* x, const typename T::Storage* dy,
                       std::size_t rows, std::size_t hidden, float eps, float* acc,
                       typename T::Storage* out) {
  for (std::size_t j = 0; j < hidden; ++j) acc[j] = 0.0f;
  for (std::size_t r = 0; r < rows; ++r) {
    const auto* xr = x + r * hidden;
    RowStats s = row_stats<T>(xr, hidden, eps);
    for (std::size_t j = 0; j < hidden; ++j) {
      acc[j] = ((T::widen(xr[j]) - s.mean) * s.rstd) * T::widen(dy[r * hidden + j]) + acc[j];
    }
  }
  for (std::size_t j = 0; j < hidden; ++j) out[j] = T::narrow(acc[j]);
}

// Decomposes a row index over the scores' leading dimensions (last fastest;
// a zero dimension counts as 1) and recomposes it over the mask's, where a
// dimension of 1 contributes index 0.
inline std::size_t broadcast_row_index(std::size_t row, std::span<const std::int64_t> lead,
                                       std::span<const std::int64_t> mask_lead) {
  std::size_t out = 0, stride = 1;
  for (std::size_t k = lead.size(); k-- > 0;) {
    auto d = static_cast<std::size_t>(lead[k] == 0 ? 1 : lead[k]);
    std::size_t i = row % d;
    row /= d;
    auto md = static_cast<std::size_t>(mask_lead[k]);
    if (md != 1) out += i * stride;
    stride *= md == 0 ? 1 : md;
  }
  return out;
}

template <typename T>
void softmax(const typename T::Storage* scores, const typename T::Storage* mask, std::size_t rows,
             std::size_t n, float scale, std::span<const std::int64_t> lead,
             std::span<const std::int64_t> mask_lead, bool zero_fully_masked_rows, float* scratch,
             typename T::Storage* out) {
  constexpr bool kF32 = std::is_same_v<T, F32Type>;
  // 16-bit inputs scale by the scale as the dtype holds it.
  float scale_t = kF32 ? scale : T::widen(T::narrow(scale));
  for (std::size_t r = 0; r < rows; ++r) {
    const auto* sr = scores + r * n;
    const auto* mr = mask + broadcast_row_index(r, lead, mask_lead) * n;
    auto* orow = out + r * n;
    if (zero_fully_masked_rows) {
      float m = -std::numeric_limits<float>::infinity();
      for (std::size_t j = 0; j < n; ++j) {
        float v = T::widen(mr[j]);
        if (v > m) m = v;
      }
      if (m < 0.0f) {
        for (std::size_t j = 0; j < n; ++j) orow[j] = T::narrow(0.0f);
        continue;
      }
    }
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < n; ++j) {
      float z;
      if constexpr (kF32) {
        z = sr[j] * scale + mr[j];
      } else {
        float p = T::widen(T::narrow(T::widen(sr[j]) * scale_t));
        z = T::widen(T::narrow(p + T::widen(mr[j])));
      }
      scratch[j] = z;
      if (z > m) m = z;
    }
    float s = 0.0f;
    for (std::size_t j = 0; j < n; ++j) {
      scratch[j] = std::exp(scratch[j] - m);
      s = s + scratch[j];
    }
    for (std::size_t j = 0; j < n; ++j) orow[j] = T::narrow(scratch[j] / s);
  }
}

template <typename T>
void softmax_bwd_dscores(const typename T::Storage* y, const typename T::Storage* dy,
                         std::size_t rows, std::size_t n, typename T::Storage* out) {
  for (std::size_t r = 0; r < rows; ++r) {
    const auto* yr = y + r * n;
    const auto* gr = dy + r * n;
    float d = 0.0f;
    for (std::size_t j = 0; j < n; ++j) d = d + T::widen(yr[j]) * T::widen(gr[j]);
    for (std::size_t j = 0; j < n; ++j) {
      out[r * n + j] = T::narrow((T::widen(gr[j]) - d) * T::widen(yr[j]));
    }
  }
}

// The single-precision values nearest 1/sqrt(2) and 1/sqrt(2*pi).
inline constexpr float kFracOneSqrt2 = 0.70710677f;
inline constexpr float kFracOneSqrt2Pi = 0.3989423f;

inline float phi_f32(float x) {
  return (std::erf(x * kFracOneSqrt2) + 1.0f) * 0.5f;
}

inline void gelu_erf(const float* x, std::size_t n, float* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * phi_f32(x[i]);
}

inline float gelu_erf_grad(float x) {
  float c = phi_f32(x);
  float e = std::exp((x * -0.5f) * x);
  return (e * kFracOneSqrt2Pi) * x + c;
}

inline void gelu_erf_bwd_dx(const float* x, const float* g, std::size_t n, float* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = g[i] * gelu_erf_grad(x[i]);
}

// wi_out rows hold [gate | up], 2h values; y = up * (gate * phi(gate)).
template <typename T>
void geglu(const typename T::Storage* wi, std::size_t rows, std::size_t h,
           typename T::Storage* out) {
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < h; ++j) {
      float x = T::widen(wi[r * 2 * h + j]);
      float u = T::widen(wi[r * 2 * h + h + j]);
      // 16-bit dtypes round the gated value before the second product.
      float g = T::widen(T::narrow(x * phi_f32(x)));
      out[r * h + j] = T::narrow(u * g);
    }
  }
}

template <typename T>
void geglu_bwd(const typename T::Storage* wi, const typename T::Storage* dy, std::size_t rows,
               std::size_t h, typename T::Storage* out) {
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < h; ++j) {
      float x = T::widen(wi[r * 2 * h + j]);
      float u = T::widen(wi[r * 2 * h + h + j]);
      float g = T::widen(dy[r * h + j]);
      float c = phi_f32(x);
      float e = std::exp((x * -0.5f) * x);
      float s = (e * kFracOneSqrt2Pi) * x + c;
      out[r * 2 * h + j] = T::narrow((u * g) * s);
      out[r * 2 * h + h + j] = T::narrow((c * x) * g);
    }
  }
}

// Rotate-half rotary embedding; row r uses table row r mod t_rows, sign -1
// applies the inverse rotation.
template <typename T>
void rope(const typename T::Storage* x, const typename T::Storage* cos,
          const typename T::Storage* sin, float sign, std::size_t rows, std::size_t t_rows,
          std::size_t d, typename T::Storage* out) {
  std::size_t half = d / 2;
  for (std::size_t r = 0; r < rows; ++r) {
    const auto* xr = x + r * d;
    std::size_t t = r % t_rows;
    for (std::size_t j = 0; j < d; ++j) {
      float rot = j < half ? -T::widen(xr[j + half]) : T::widen(xr[j - half]);
      float y =
          (rot * T::widen(sin[t * d + j])) * sign + T::widen(xr[j]) * T::widen(cos[t * d + j]);
      out[r * d + j] = T::narrow(y);
    }
  }
}

}  // namespace tavro::kernels::rows
