#include <cmath>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "kernels/ops/op_support.h"
#include "kernels/ops/ops.h"

namespace tavro::kernels {
namespace {

constexpr std::string_view kStep = "adamw_step";
constexpr std::string_view kMoment = "adamw_moment_update";
constexpr std::string_view kTheta = "adamw_theta_update";

struct MomentUpdate {
  double beta;
  bool square_grad;
};
struct ThetaUpdate {
  double decay;
  double scale_m;
  double scale_v;
  double eps;
  double lr;
};

void moment_update_cpu(at::Tensor& m, const at::Tensor& g, const MomentUpdate& op) {
  if (m.sizes() != g.sizes()) fail_shape_mismatch(kMoment, m.sizes(), g.sizes());
  if (m.scalar_type() != at::kFloat || g.scalar_type() != at::kFloat) {
    if (m.scalar_type() == g.scalar_type()) fail_unsupported_dtype(kMoment, m.scalar_type());
    fail_dtype_mismatch(kMoment, m.scalar_type(), g.scalar_type());
  }
  auto b = static_cast<float>(op.beta);
  auto c = static_cast<float>(1.0 - op.beta);
  float* mp = m.data_ptr<float>();
  const float* gp = g.data_ptr<float>();
  // "+ 0.0f" after each product matches the eager composition's affine steps,
  // which turn -0 into +0.
  for_each_element<2>(m.sizes(), {m.strides(), g.strides()}, [&](const auto& off) {
    float gv = gp[off[1]];
    if (op.square_grad) gv = gv * gv;
    mp[off[0]] = (b * mp[off[0]] + 0.0f) + (c * gv + 0.0f);
  });
  m.unsafeGetTensorImpl()->bump_version();
}

void theta_update_cpu(at::Tensor& theta, const at::Tensor& m, const at::Tensor& v,
                      const ThetaUpdate& op) {
  if (theta.sizes() != m.sizes()) fail_shape_mismatch(kTheta, theta.sizes(), m.sizes());
  if (theta.sizes() != v.sizes()) fail_shape_mismatch(kTheta, theta.sizes(), v.sizes());
  auto f32 = at::kFloat;
  if (theta.scalar_type() != f32 || m.scalar_type() != f32 || v.scalar_type() != f32) {
    if (theta.scalar_type() != m.scalar_type()) {
      fail_dtype_mismatch(kTheta, theta.scalar_type(), m.scalar_type());
    }
    if (theta.scalar_type() == v.scalar_type()) fail_unsupported_dtype(kTheta, theta.scalar_type());
    fail_dtype_mismatch(kTheta, theta.scalar_type(), v.scalar_type());
  }
  auto decay = static_cast<float>(op.decay);
  auto scale_m = static_cast<float>(op.scale_m);
  auto scale_v = static_cast<float>(op.scale_v);
  auto eps = static_cast<float>(op.eps);
  auto lr = static_cast<float>(op.lr);
  float* tp = theta.data_ptr<float>();
  const float* mp = m.data_ptr<float>();
  const float* vp = v.data_ptr<float>();
  for_each_element<3>(
      theta.sizes(), {theta.strides(), m.strides(), v.strides()}, [&](const auto& off) {
        float u = (mp[off[1]] * scale_m + 0.0f) / (std::sqrt(vp[off[2]] * scale_v + 0.0f) + eps);
        tp[off[0]] = (tp[off[0]] * decay + 0.0f) - (u * lr + 0.0f);
      });
  theta.unsafeGetTensorImpl()->bump_version();
}

// All four tensors dense f32 runs of one length: the whole update in one pass
// per element, spread over the thread pool. Each element's arithmetic is the
// three-pass composition's, in its order, so the bits are the same.
bool one_run(const at::Tensor& theta, const at::Tensor& m, const at::Tensor& v,
             const at::Tensor& g) {
  for (const at::Tensor* t : {&theta, &m, &v, &g})
    if (!t->is_contiguous() || t->scalar_type() != at::kFloat || t->sizes() != theta.sizes())
      return false;
  return true;
}

void adamw_one_pass_cpu(at::Tensor& theta, at::Tensor& m, at::Tensor& v, const at::Tensor& g,
                        double beta1, double beta2, const ThetaUpdate& op) {
  const auto b1 = static_cast<float>(beta1), c1 = static_cast<float>(1.0 - beta1);
  const auto b2 = static_cast<float>(beta2), c2 = static_cast<float>(1.0 - beta2);
  const auto decay = static_cast<float>(op.decay);
  const auto scale_m = static_cast<float>(op.scale_m);
  const auto scale_v = static_cast<float>(op.scale_v);
  const auto eps = static_cast<float>(op.eps);
  const auto lr = static_cast<float>(op.lr);
  float* tp = theta.data_ptr<float>();
  float* mp = m.data_ptr<float>();
  float* vp = v.data_ptr<float>();
  const float* gp = g.data_ptr<float>();
  at::parallel_for(0, theta.numel(), 1 << 15, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const float gv = gp[i];
      const float mv = (b1 * mp[i] + 0.0f) + (c1 * gv + 0.0f);
      const float vv = (b2 * vp[i] + 0.0f) + (c2 * (gv * gv) + 0.0f);
      mp[i] = mv;
      vp[i] = vv;
      const float u = (mv * scale_m + 0.0f) / (std::sqrt(vv * scale_v + 0.0f) + eps);
      tp[i] = (tp[i] * decay + 0.0f) - (u * lr + 0.0f);
    }
  });
  for (at::Tensor* t : {&theta, &m, &v}) t->unsafeGetTensorImpl()->bump_version();
}

bool shares_storage(const at::Tensor& a, const at::Tensor& b) {
  return a.storage().is_alias_of(b.storage());
}

bool has_broadcast_dim(const at::Tensor& t) {
  for (std::int64_t k = 0; k < t.dim(); ++k) {
    if (t.size(k) > 1 && t.stride(k) == 0) return true;
  }
  return false;
}

// Refusals before any tensor is touched.
void check_step_args(const at::Tensor& theta, const at::Tensor& m, const at::Tensor& v,
                     const at::Tensor& g) {
  for (const at::Tensor* other : {&m, &v, &g}) {
    if (other->sizes() != theta.sizes()) fail_shape_mismatch(kStep, theta.sizes(), other->sizes());
    if (other->scalar_type() != theta.scalar_type()) {
      fail_dtype_mismatch(kStep, theta.scalar_type(), other->scalar_type());
    }
    if (other->device() != theta.device()) {
      fail(fmt::format("{}: device mismatch, lhs: {}, rhs: {}", kStep, theta.device().str(),
                       other->device().str()));
    }
  }
  const at::Tensor* all[] = {&theta, &m, &v, &g};
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      if (shares_storage(*all[i], *all[j])) {
        fail(
            "adamw_step_fused: theta/first_moment/second_moment/grad must not alias one another "
            "(two arguments share storage)");
      }
    }
  }
  if (theta.device().is_cpu()) {
    if (has_broadcast_dim(theta) || has_broadcast_dim(m) || has_broadcast_dim(v)) {
      fail(
          "adamw_step_fused: theta/first_moment/second_moment must have an injective layout (no "
          "stride-0/broadcast dimension) — a broadcast destination would overwrite the same "
          "storage slot multiple times per step in an order this op does not control");
    }
  } else {
    for (const at::Tensor* t : all) require_contiguous(kStep, *t);
  }
}

// base^t with an integer exponent by binary exponentiation, as the eager
// composition forms it.
double int_pow(double base, std::uint64_t t) {
  double result = 1.0, power = base;
  while (t != 0) {
    if (t & 1) result *= power;
    power *= power;
    t >>= 1;
  }
  return result;
}

Status check_t(std::uint64_t t) {
  if (t == 0) {
    return std::unexpected(TavroError(TavroError::Other{
        "adamw_step_fused_t: t must be >= 1 (the first step is t = 1; t = 0 makes scale_m and "
        "scale_v 1/(1-beta^0) = 1/0 = inf)"}));
  }
  return {};
}

Status check_t_range(std::uint64_t t) {
  if (t > 2147483647u) {
    return std::unexpected(TavroError(TavroError::Other{
        fmt::format("adamw_step_fused_t: t={} overflows i32::powi's exponent", t)}));
  }
  return {};
}

ThetaUpdate theta_record(std::uint64_t t, const AdamwHyper& h) {
  return {1.0 - h.weight_decay * h.lr, 1.0 / (1.0 - int_pow(h.beta1, t)),
          1.0 / (1.0 - int_pow(h.beta2, t)), h.eps, h.lr};
}

}  // namespace

Status adamw_step_fused(at::Tensor& theta, at::Tensor& first_moment, at::Tensor& second_moment,
                        const at::Tensor& grad, std::uint64_t t, const AdamwHyper& hyper) {
  if (auto ok = check_t(t); !ok) return ok;
  auto checked = guarded([&] {
    require_cpu("adamw_step_fused", theta);
    check_step_args(theta, first_moment, second_moment, grad);
    return true;
  });
  if (!checked) return std::unexpected(checked.error());
  if (auto ok = check_t_range(t); !ok) return ok;
  auto done = guarded([&] {
    if (one_run(theta, first_moment, second_moment, grad)) {
      adamw_one_pass_cpu(theta, first_moment, second_moment, grad, hyper.beta1, hyper.beta2,
                         theta_record(t, hyper));
      return true;
    }
    moment_update_cpu(first_moment, grad, {hyper.beta1, false});
    moment_update_cpu(second_moment, grad, {hyper.beta2, true});
    theta_update_cpu(theta, first_moment, second_moment, theta_record(t, hyper));
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

Status adamw_step_eager(at::Tensor& theta, at::Tensor& first_moment, at::Tensor& second_moment,
                        const at::Tensor& grad, std::uint64_t t, const AdamwHyper& hyper) {
  if (auto ok = check_t(t); !ok) return ok;
  if (auto ok = check_t_range(t); !ok) return ok;
  auto done = guarded([&] {
    at::NoGradGuard no_grad;
    ThetaUpdate r = theta_record(t, hyper);
    auto f = [](double v) { return static_cast<float>(v); };
    // Separate products and additions only: a fused multiply-add would
    // round differently from the fused op.
    first_moment.copy_(first_moment.mul(f(hyper.beta1)).add(0.0f) +
                       grad.mul(f(1.0 - hyper.beta1)).add(0.0f));
    second_moment.copy_(second_moment.mul(f(hyper.beta2)).add(0.0f) +
                        grad.mul(grad).mul(f(1.0 - hyper.beta2)).add(0.0f));
    at::Tensor u = first_moment.mul(f(r.scale_m)).add(0.0f) /
                   (second_moment.mul(f(r.scale_v)).add(0.0f).sqrt() + f(r.eps));
    theta.copy_(theta.mul(f(r.decay)).add(0.0f) - u.mul(f(r.lr)).add(0.0f));
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

std::string_view adamw_predicate(const at::Tensor& theta, const at::Tensor& first_moment,
                                 const at::Tensor& second_moment, const at::Tensor& grad) {
  const at::Tensor* all[] = {&theta, &first_moment, &second_moment, &grad};
  if (!theta.device().is_cpu()) return "device_is_cpu_or_cuda";
  for (const at::Tensor* t : all) {
    if (t->device() != theta.device()) return "theta_moments_grad_share_one_device";
  }
  for (const at::Tensor* t : all) {
    if (t->scalar_type() != at::kFloat) return "dtype_f32";
  }
  for (const at::Tensor* t : all) {
    if (!t->is_contiguous()) return "theta_moments_grad_all_contiguous";
  }
  for (const at::Tensor* t : all) {
    if (t->sizes() != theta.sizes()) return "theta_moments_grad_share_one_shape";
  }
  return kDomainOk;
}

Status adamw_step(at::Tensor& theta, at::Tensor& first_moment, at::Tensor& second_moment,
                  const at::Tensor& grad, std::uint64_t t, const AdamwHyper& hyper) {
  static OpCounters& counters = op_counters("adamw_step_fused");
  return admitted(
      kAdamwStepEntry, counters, adamw_predicate(theta, first_moment, second_moment, grad),
      [&] { return adamw_step_fused(theta, first_moment, second_moment, grad, t, hyper); },
      [&] { return adamw_step_eager(theta, first_moment, second_moment, grad, t, hyper); });
}

}  // namespace tavro::kernels
