#include <cmath>

#include <torch/csrc/autograd/custom_function.h>

#include "kernels/ops/cpu_rows.h"
#include "kernels/ops/op_support.h"
#include "kernels/ops/ops.h"

namespace tavro::kernels {
namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

constexpr std::string_view kSoftmax = "softmax_last_dim_fused";
constexpr std::string_view kBwd = "softmax_last_dim_fused_bwd_dscores";
constexpr std::string_view kAdmissionCheck = "softmax_last_dim_fused_admission_check";
constexpr std::int64_t kMaxRank = 4;
constexpr std::int64_t kMaxLastDim = 4096;

void require_rank(std::string_view op, const at::Tensor& t) {
  if (t.dim() == 0) {
    fail(fmt::format("{}: input must have rank >= 1 to define a last (reduction) dimension", op));
  }
}

// Per-axis broadcast of the mask over the scores' leading dimensions; no
// implicit rank extension.
void check_mask_broadcast(std::string_view op, const at::Tensor& scores, const at::Tensor& mask) {
  if (scores.dim() != mask.dim()) fail_shape_mismatch(op, scores.sizes(), mask.sizes());
  require_rank(op, scores);
  std::int64_t r = scores.dim();
  if (mask.size(r - 1) != scores.size(r - 1)) fail_shape_mismatch(op, scores.sizes(), mask.sizes());
  for (std::int64_t k = 0; k + 1 < r; ++k) {
    if (mask.size(k) != 1 && mask.size(k) != scores.size(k)) {
      fail_shape_mismatch(op, scores.sizes(), mask.sizes());
    }
  }
}

at::Tensor softmax_cpu(const at::Tensor& scores, const at::Tensor& mask, float scale,
                       bool zero_rows) {
  std::string_view op = kSoftmax;
  require_cpu(op, scores);
  check_mask_broadcast(op, scores, mask);
  std::int64_t n = scores.size(-1);
  if (n == 0) return match_dtype_pair(op, scores.scalar_type(), mask.scalar_type(), scores.sizes());
  require_contiguous(op, scores);
  require_contiguous(op, mask);
  if (scores.scalar_type() != mask.scalar_type()) {
    fail_dtype_mismatch(op, scores.scalar_type(), mask.scalar_type());
  }
  auto rows = static_cast<std::size_t>(scores.numel() / n);
  at::Tensor out = at::empty(scores.sizes(), scores.options());
  auto lead = scores.sizes().slice(0, scores.dim() - 1);
  auto mask_lead = mask.sizes().slice(0, mask.dim() - 1);
  std::vector<float> scratch(static_cast<std::size_t>(n));
  dispatch_float_family(op, scores.scalar_type(), [&](auto tag) {
    using T = decltype(tag);
    rows::softmax<T>(run_of<T>(scores), run_of<T>(mask), rows, static_cast<std::size_t>(n), scale,
                     {lead.data(), lead.size()}, {mask_lead.data(), mask_lead.size()}, zero_rows,
                     scratch.data(), run_of_mut<T>(out));
  });
  return out;
}

at::Tensor bwd_cpu(const at::Tensor& y, const at::Tensor& dy) {
  std::string_view op = kBwd;
  require_cpu(op, y);
  if (y.sizes() != dy.sizes()) fail_shape_mismatch(op, y.sizes(), dy.sizes());
  require_rank(op, y);
  std::int64_t n = y.size(-1);
  if (n == 0) return match_dtype_pair(op, y.scalar_type(), dy.scalar_type(), y.sizes());
  require_contiguous(op, y);
  require_contiguous(op, dy);
  if (y.scalar_type() != dy.scalar_type())
    fail_dtype_mismatch(op, y.scalar_type(), dy.scalar_type());
  auto rows = static_cast<std::size_t>(y.numel() / n);
  at::Tensor out = at::empty(y.sizes(), y.options());
  dispatch_float_family(op, y.scalar_type(), [&](auto tag) {
    using T = decltype(tag);
    rows::softmax_bwd_dscores<T>(run_of<T>(y), run_of<T>(dy), rows, static_cast<std::size_t>(n),
                                 run_of_mut<T>(out));
  });
  return out;
}

struct BwdFn : torch::autograd::Function<BwdFn> {
  static at::Tensor forward(AutogradContext*, const at::Tensor& y, const at::Tensor& dy) {
    return bwd_cpu(y, dy);
  }
  static variable_list backward(AutogradContext*, variable_list) {
    fail_backward_not_supported(kBwd);
  }
};

struct SoftmaxFn : torch::autograd::Function<SoftmaxFn> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& scores, const at::Tensor& mask,
                            double scale, bool zero_rows) {
    at::Tensor y = softmax_cpu(scores, mask, static_cast<float>(scale), zero_rows);
    ctx->save_for_backward({y});
    ctx->saved_data["scale"] = scale;
    ctx->saved_data["mask_sizes"] = mask.sizes().vec();
    return y;
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    at::Tensor y = ctx->get_saved_variables()[0];
    at::Tensor dz = BwdFn::apply(y, grads[0].contiguous());
    at::Tensor dmask;
    if (ctx->needs_input_grad(1)) {
      auto mask_sizes = ctx->saved_data["mask_sizes"].toIntVector();
      dmask = dz;
      for (std::int64_t k = 0; k < dz.dim(); ++k) {
        if (dz.size(k) != 1 && mask_sizes[static_cast<std::size_t>(k)] == 1) {
          dmask = dmask.sum(k, true);
        }
      }
      dmask = dmask.reshape(mask_sizes);
    }
    double scale = ctx->saved_data["scale"].toDouble();
    at::Tensor dscores = scale == 1.0 ? dz : dz * scale;
    return {dscores, dmask, at::Tensor(), at::Tensor()};
  }
};

std::string_view predicate_walk(const at::Tensor& scores, const at::Tensor& mask, double divisor) {
  if (!scores.device().is_cpu()) return "device_is_cpu_or_cuda";
  if (!is_float_family(scores.scalar_type()) || mask.scalar_type() != scores.scalar_type()) {
    return "dtype_f32_bf16_or_f16_matching_between_scores_and_mask";
  }
  if (!scores.is_contiguous()) return "scores_contiguous";
  if (!mask.is_contiguous()) return "mask_contiguous";
  if (scores.dim() < 1 || scores.dim() > kMaxRank) return "rank_within_kernel_max_rank";
  if (scores.size(-1) < 1 || scores.size(-1) > kMaxLastDim) {
    return "last_dim_within_kernel_max_last_dim";
  }
  try {
    check_mask_broadcast(kAdmissionCheck, scores, mask);
  } catch (const OpFailure&) {
    return "mask_broadcast_class";
  }
  float scale = static_cast<float>(1.0 / divisor);
  if (!std::isfinite(scale) || !(scale > 0.0f)) return "scale_finite_positive";
  return kDomainOk;
}

}  // namespace

std::expected<SoftmaxLastDimFused, KernelError> SoftmaxLastDimFused::with_scale(
    float scale, bool zero_fully_masked_rows) {
  if (!std::isfinite(scale) || !(scale > 0.0f)) {
    return std::unexpected(KernelError(KernelError::InvalidScale{scale}));
  }
  return SoftmaxLastDimFused{scale, zero_fully_masked_rows};
}

Result<at::Tensor> apply_softmax_scaled(const at::Tensor& scores, const at::Tensor& mask,
                                        const SoftmaxLastDimFused& op) {
  return guarded([&] {
    return SoftmaxFn::apply(scores, mask, static_cast<double>(op.scale), op.zero_fully_masked_rows);
  });
}

Result<at::Tensor> apply_softmax(const at::Tensor& scores, const at::Tensor& mask,
                                 bool zero_fully_masked_rows) {
  return apply_softmax_scaled(scores, mask, {1.0f, zero_fully_masked_rows});
}

Result<at::Tensor> apply_softmax_bwd_dscores(const at::Tensor& y, const at::Tensor& dy) {
  return guarded([&] { return BwdFn::apply(y, dy); });
}

Result<at::Tensor> eager_softmax(const at::Tensor& scores, const at::Tensor& mask, double divisor,
                                 bool zero_fully_masked_rows) {
  return guarded([&] {
    at::Tensor z = (scores * (1.0 / divisor) + mask).to(at::kFloat);
    at::Tensor e = (z - std::get<0>(z.max(-1, true))).exp();
    at::Tensor p = e / e.sum(-1, true);
    if (zero_fully_masked_rows) {
      at::Tensor masked_out = std::get<0>(mask.to(at::kFloat).max(-1, true)) < 0;
      p = p.masked_fill(masked_out, 0.0);
    }
    return p.to(scores.scalar_type());
  });
}

std::string_view softmax_predicate(const at::Tensor& scores, const at::Tensor& mask,
                                   double divisor) {
  return predicate_walk(scores, mask, divisor);
}

Result<at::Tensor> softmax_forward(const at::Tensor& scores, const at::Tensor& mask, double divisor,
                                   bool zero_fully_masked_rows) {
  static OpCounters& counters = op_counters("softmax_last_dim_fused");
  return admitted(
      kSoftmaxEntry, counters, predicate_walk(scores, mask, divisor),
      [&]() -> Result<at::Tensor> {
        auto op = SoftmaxLastDimFused::with_scale(static_cast<float>(1.0 / divisor),
                                                  zero_fully_masked_rows);
        if (!op) return std::unexpected(TavroError(TavroError::Other{op.error().display()}));
        return apply_softmax_scaled(scores, mask, *op);
      },
      [&] { return eager_softmax(scores, mask, divisor, zero_fully_masked_rows); });
}

}  // namespace tavro::kernels
