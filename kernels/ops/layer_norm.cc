#include <torch/csrc/autograd/custom_function.h>

#include "kernels/ops/cpu_rows.h"
#include "kernels/ops/op_support.h"
#include "kernels/ops/ops.h"

namespace tavro::kernels {
namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

constexpr std::string_view kLayerNorm = "layer_norm_fused";
constexpr std::string_view kLayerNormBiased = "layer_norm_biased_fused";
constexpr std::string_view kBwdDx = "layer_norm_fused_bwd_dx";
constexpr std::string_view kBwdDgamma = "layer_norm_fused_bwd_dgamma";
// The kernels' validated ceiling; the caller's predicate applies it on the
// CPU too so both devices admit the same inputs.
constexpr std::int64_t kMaxHidden = 8192;

void require_rank(std::string_view op, const at::Tensor& x) {
  if (x.dim() == 0) {
    fail(fmt::format("{}: input must have rank >= 1 to define a last (hidden) dimension", op));
  }
}

std::int64_t check_param(std::string_view op, const at::Tensor& x, const at::Tensor& p) {
  require_rank(op, x);
  std::int64_t hidden = x.size(-1);
  if (p.dim() != 1 || p.size(0) != hidden) fail_shape_mismatch(op, x.sizes(), p.sizes());
  return hidden;
}

at::Tensor forward_cpu(std::string_view op, const at::Tensor& x, const at::Tensor& gamma,
                       const at::Tensor* beta, float eps) {
  require_cpu(op, x);
  std::int64_t hidden = check_param(op, x, gamma);
  if (beta != nullptr) {
    if (beta->dim() != 1 || beta->size(0) != hidden) {
      fail_shape_mismatch(op, x.sizes(), beta->sizes());
    }
    if (beta->scalar_type() != x.scalar_type()) {
      fail_dtype_mismatch(op, x.scalar_type(), beta->scalar_type());
    }
  }
  if (hidden == 0) return match_dtype_pair(op, x.scalar_type(), gamma.scalar_type(), x.sizes());
  require_contiguous(op, x);
  require_contiguous(op, gamma);
  if (beta != nullptr) require_contiguous(op, *beta);
  if (x.scalar_type() != gamma.scalar_type()) {
    fail_dtype_mismatch(op, x.scalar_type(), gamma.scalar_type());
  }
  auto rows = static_cast<std::size_t>(x.numel() / hidden);
  at::Tensor out = at::empty(x.sizes(), x.options());
  dispatch_float_family(op, x.scalar_type(), [&](auto tag) {
    using T = decltype(tag);
    rows::layer_norm<T>(run_of<T>(x), run_of<T>(gamma), beta ? run_of<T>(*beta) : nullptr, rows,
                        static_cast<std::size_t>(hidden), eps, run_of_mut<T>(out));
  });
  return out;
}

at::Tensor bwd_dx_cpu(const at::Tensor& x, const at::Tensor& gamma, const at::Tensor& dy,
                      float eps) {
  std::string_view op = kBwdDx;
  require_cpu(op, x);
  std::int64_t hidden = check_param(op, x, gamma);
  if (dy.sizes() != x.sizes()) fail_shape_mismatch(op, x.sizes(), dy.sizes());
  if (dy.scalar_type() != x.scalar_type())
    fail_dtype_mismatch(op, x.scalar_type(), dy.scalar_type());
  if (hidden == 0) return match_dtype_pair(op, x.scalar_type(), gamma.scalar_type(), x.sizes());
  require_contiguous(op, x);
  require_contiguous(op, gamma);
  require_contiguous(op, dy);
  if (x.scalar_type() != gamma.scalar_type()) {
    fail_dtype_mismatch(op, x.scalar_type(), gamma.scalar_type());
  }
  auto rows = static_cast<std::size_t>(x.numel() / hidden);
  at::Tensor out = at::empty(x.sizes(), x.options());
  dispatch_float_family(op, x.scalar_type(), [&](auto tag) {
    using T = decltype(tag);
    rows::layer_norm_dx<T>(run_of<T>(x), run_of<T>(gamma), run_of<T>(dy), rows,
                           static_cast<std::size_t>(hidden), eps, run_of_mut<T>(out));
  });
  return out;
}

at::Tensor bwd_dgamma_cpu(const at::Tensor& x, const at::Tensor& dy, float eps) {
  std::string_view op = kBwdDgamma;
  require_cpu(op, x);
  if (dy.sizes() != x.sizes()) fail_shape_mismatch(op, x.sizes(), dy.sizes());
  require_rank(op, x);
  std::int64_t hidden = x.size(-1);
  if (hidden == 0) return match_dtype_pair(op, x.scalar_type(), dy.scalar_type(), {0});
  require_contiguous(op, x);
  require_contiguous(op, dy);
  if (x.scalar_type() != dy.scalar_type())
    fail_dtype_mismatch(op, x.scalar_type(), dy.scalar_type());
  auto rows = static_cast<std::size_t>(x.numel() / hidden);
  at::Tensor out = at::empty({hidden}, x.options());
  std::vector<float> acc(static_cast<std::size_t>(hidden));
  dispatch_float_family(op, x.scalar_type(), [&](auto tag) {
    using T = decltype(tag);
    rows::layer_norm_dgamma<T>(run_of<T>(x), run_of<T>(dy), rows, static_cast<std::size_t>(hidden),
                               eps, acc.data(), run_of_mut<T>(out));
  });
  return out;
}

// The backward of a backward is refused: no second-order gradients.
struct BwdDxFn : torch::autograd::Function<BwdDxFn> {
  static at::Tensor forward(AutogradContext*, const at::Tensor& x, const at::Tensor& gamma,
                            const at::Tensor& dy, double eps) {
    return bwd_dx_cpu(x, gamma, dy, static_cast<float>(eps));
  }
  static variable_list backward(AutogradContext*, variable_list) {
    fail_backward_not_supported(kBwdDx);
  }
};

struct BwdDgammaFn : torch::autograd::Function<BwdDgammaFn> {
  static at::Tensor forward(AutogradContext*, const at::Tensor& x, const at::Tensor& dy,
                            double eps) {
    return bwd_dgamma_cpu(x, dy, static_cast<float>(eps));
  }
  static variable_list backward(AutogradContext*, variable_list) {
    fail_backward_not_supported(kBwdDgamma);
  }
};

struct LayerNormFn : torch::autograd::Function<LayerNormFn> {
  // The autograd machinery takes no undefined inputs: an unbiased call
  // passes an empty placeholder for beta and biased = false.
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& x, const at::Tensor& gamma,
                            const at::Tensor& beta, bool biased, double eps, bool dgamma_needed,
                            bool dbeta_needed) {
    at::Tensor out = forward_cpu(biased ? kLayerNormBiased : kLayerNorm, x, gamma,
                                 biased ? &beta : nullptr, static_cast<float>(eps));
    ctx->save_for_backward({x, gamma});
    ctx->saved_data["eps"] = eps;
    ctx->saved_data["dgamma"] = dgamma_needed;
    ctx->saved_data["dbeta"] = biased && dbeta_needed;
    ctx->saved_data["beta_dtype"] = biased ? beta.scalar_type() : x.scalar_type();
    return out;
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    auto saved = ctx->get_saved_variables();
    const at::Tensor& x = saved[0];
    const at::Tensor& gamma = saved[1];
    double eps = ctx->saved_data["eps"].toDouble();
    // The autograd engine may hand an expanded (stride-0) gradient; the
    // backward ops read one contiguous run.
    at::Tensor g = grads[0].contiguous();
    at::Tensor dx = BwdDxFn::apply(x, gamma, g, eps);
    at::Tensor dgamma;
    if (ctx->saved_data["dgamma"].toBool()) dgamma = BwdDgammaFn::apply(x, g, eps);
    at::Tensor dbeta;
    if (ctx->saved_data["dbeta"].toBool()) {
      std::vector<std::int64_t> axes;
      for (std::int64_t k = 0; k + 1 < g.dim(); ++k) axes.push_back(k);
      at::Tensor g32 = g.to(at::kFloat);
      dbeta = (axes.empty() ? g32 : g32.sum(axes)).to(ctx->saved_data["beta_dtype"].toScalarType());
    }
    return {dx, dgamma, dbeta, at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor()};
  }
};

std::string_view predicate_walk(const at::Tensor& x, const at::Tensor& gamma,
                                const std::optional<at::Tensor>& beta) {
  if (!x.device().is_cpu()) return "device_is_cpu_or_cuda";
  if (!is_float_family(x.scalar_type()) || gamma.scalar_type() != x.scalar_type()) {
    return "dtype_f32_bf16_or_f16_matching_between_x_and_weight";
  }
  if (!x.is_contiguous()) return "x_contiguous";
  if (!gamma.is_contiguous()) return "weight_contiguous";
  if (x.dim() < 1) return "x_rank_at_least_1";
  if (gamma.dim() != 1 || gamma.size(0) != x.size(-1)) return "weight_rank1_matches_x_last_dim";
  if (x.size(-1) < 1 || x.size(-1) > kMaxHidden) return "hidden_within_kernel_max_hidden";
  if (beta) {
    if (beta->scalar_type() != x.scalar_type()) {
      return "dtype_f32_bf16_or_f16_matching_between_x_and_bias";
    }
    if (!beta->is_contiguous()) return "bias_contiguous";
    if (beta->dim() != 1 || beta->size(0) != x.size(-1)) return "bias_rank1_matches_x_last_dim";
  }
  return kDomainOk;
}

}  // namespace

Result<at::Tensor> apply_layer_norm(const at::Tensor& x, const at::Tensor& gamma,
                                    const LayerNormFused& op) {
  return guarded([&] {
    return LayerNormFn::apply(x, gamma, at::empty({0}, gamma.options()), false, op.eps,
                              op.dgamma_needed, false);
  });
}

Result<at::Tensor> apply_layer_norm_biased(const at::Tensor& x, const at::Tensor& gamma,
                                           const at::Tensor& beta, const LayerNormBiasedFused& op) {
  return guarded([&] {
    return LayerNormFn::apply(x, gamma, beta, true, op.eps, op.dgamma_needed, op.dbeta_needed);
  });
}

Result<at::Tensor> apply_layer_norm_bwd_dx(const at::Tensor& x, const at::Tensor& gamma,
                                           const at::Tensor& dy, double eps) {
  return guarded([&] { return BwdDxFn::apply(x, gamma, dy, eps); });
}

Result<at::Tensor> apply_layer_norm_bwd_dgamma(const at::Tensor& x, const at::Tensor& dy,
                                               double eps) {
  return guarded([&] { return BwdDgammaFn::apply(x, dy, eps); });
}

Result<at::Tensor> eager_layer_norm(const at::Tensor& x, const at::Tensor& gamma,
                                    const std::optional<at::Tensor>& beta, double eps) {
  return guarded([&] {
    at::Tensor x32 = x.to(at::kFloat);
    at::Tensor centred = x32 - x32.mean(-1, true);
    at::Tensor var = (centred * centred).mean(-1, true);
    at::Tensor y = centred * (var + static_cast<float>(eps)).rsqrt() * gamma.to(at::kFloat);
    if (beta) y = y + beta->to(at::kFloat);
    return y.to(x.scalar_type());
  });
}

std::string_view layer_norm_predicate(const at::Tensor& x, const at::Tensor& gamma,
                                      const std::optional<at::Tensor>& beta) {
  return predicate_walk(x, gamma, beta);
}

Result<at::Tensor> layer_norm_forward(const at::Tensor& x, const at::Tensor& gamma,
                                      const std::optional<at::Tensor>& beta, double eps) {
  static OpCounters& counters = op_counters("layer_norm_fused");
  return admitted(
      kLayerNormEntry, counters, predicate_walk(x, gamma, beta),
      [&]() -> Result<at::Tensor> {
        if (beta) {
          return apply_layer_norm_biased(x, gamma, *beta,
                                         {eps, gamma.requires_grad(), beta->requires_grad()});
        }
        return apply_layer_norm(x, gamma, {eps, gamma.requires_grad()});
      },
      [&] { return eager_layer_norm(x, gamma, beta, eps); });
}

}  // namespace tavro::kernels
