// Exact (erf-based) GELU and GeGLU: forwards, backwards and admitted forwards.
#include <torch/csrc/autograd/custom_function.h>

#include "kernels/ops/cpu_rows.h"
#include "kernels/ops/op_support.h"
#include "kernels/ops/ops.h"

namespace tavro::kernels {
namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

constexpr std::string_view kGelu = "gelu_erf_fused";
constexpr std::string_view kGeluBwd = "gelu_erf_fused_bwd_dx";
constexpr std::string_view kGeglu = "geglu_fused";
constexpr std::string_view kGegluBwd = "geglu_fused_bwd_dwi_out";

void refuse_empty(std::string_view op, const at::Tensor& x) {
  if (x.numel() == 0) {
    fail(fmt::format(
        "{}: input has 0 elements — refused as a domain violation rather than treated as a "
        "degenerate no-op (this op's real call site never hands it an empty tensor, and a second "
        "'build an empty output' code path would carry maintenance cost with no live caller to "
        "exercise it).",
        op));
  }
}

at::Tensor gelu_cpu(const at::Tensor& x) {
  require_cpu(kGelu, x);
  refuse_empty(kGelu, x);
  require_contiguous(kGelu, x);
  if (x.scalar_type() != at::kFloat) fail_unsupported_dtype(kGelu, x.scalar_type());
  at::Tensor out = at::empty(x.sizes(), x.options());
  rows::gelu_erf(x.data_ptr<float>(), static_cast<std::size_t>(x.numel()), out.data_ptr<float>());
  return out;
}

at::Tensor gelu_bwd_cpu(const at::Tensor& x, const at::Tensor& g) {
  require_cpu(kGeluBwd, x);
  if (x.sizes() != g.sizes()) fail_shape_mismatch(kGeluBwd, x.sizes(), g.sizes());
  if (x.scalar_type() != g.scalar_type()) {
    fail_dtype_mismatch(kGeluBwd, x.scalar_type(), g.scalar_type());
  }
  refuse_empty(kGeluBwd, x);
  require_contiguous(kGeluBwd, x);
  require_contiguous(kGeluBwd, g);
  if (x.scalar_type() != at::kFloat) fail_unsupported_dtype(kGeluBwd, x.scalar_type());
  at::Tensor out = at::empty(x.sizes(), x.options());
  rows::gelu_erf_bwd_dx(x.data_ptr<float>(), g.data_ptr<float>(),
                        static_cast<std::size_t>(x.numel()), out.data_ptr<float>());
  return out;
}

struct GeluBwdFn : torch::autograd::Function<GeluBwdFn> {
  static at::Tensor forward(AutogradContext*, const at::Tensor& x, const at::Tensor& g) {
    return gelu_bwd_cpu(x, g);
  }
  static variable_list backward(AutogradContext*, variable_list) {
    fail_backward_not_supported(kGeluBwd);
  }
};

struct GeluFn : torch::autograd::Function<GeluFn> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& x) {
    ctx->save_for_backward({x});
    return gelu_cpu(x);
  }
  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    if (!ctx->needs_input_grad(0)) return {at::Tensor()};
    return {GeluBwdFn::apply(ctx->get_saved_variables()[0], grads[0].contiguous())};
  }
};

void check_geglu_input(std::string_view op, GeluVariant variant, const at::Tensor& wi) {
  if (variant == GeluVariant::Tanh) {
    fail(fmt::format(
        "{}: GeluVariant::Tanh is not implemented — a typed refusal, not a silently-wrong "
        "activation. ModernBERT (every call site of the fused operations passes the erf variant) "
        "uses GeluVariant::Erf; a caller that genuinely needs the tanh approximation must not "
        "construct this op with Tanh until it is implemented.",
        op));
  }
  if (wi.dim() == 0) {
    fail(fmt::format("{}: input must have rank >= 1 to define a last (gate+up packed) dimension",
                     op));
  }
  if (wi.size(-1) % 2 != 0) {
    fail(fmt::format(
        "{}: last dim {} is odd — wi_out must pack gate and up into two EQUAL halves (gate = "
        "wi_out[..,..last/2], up = wi_out[..,last/2..]); an odd width cannot split evenly. This "
        "is a structural domain violation, not a validated-coverage ceiling.",
        op, wi.size(-1)));
  }
}

at::Tensor geglu_cpu(const at::Tensor& wi, GeluVariant variant) {
  require_cpu(kGeglu, wi);
  check_geglu_input(kGeglu, variant, wi);
  std::int64_t h = wi.size(-1) / 2;
  std::vector<std::int64_t> out_dims = wi.sizes().vec();
  out_dims.back() = h;
  if (h == 0) return match_dtype_pair(kGeglu, wi.scalar_type(), wi.scalar_type(), out_dims);
  require_contiguous(kGeglu, wi);
  auto rows = static_cast<std::size_t>(wi.numel() / (2 * h));
  at::Tensor out = at::empty(out_dims, wi.options());
  dispatch_float_family(kGeglu, wi.scalar_type(), [&](auto tag) {
    using T = decltype(tag);
    rows::geglu<T>(run_of<T>(wi), rows, static_cast<std::size_t>(h), run_of_mut<T>(out));
  });
  return out;
}

at::Tensor geglu_bwd_cpu(const at::Tensor& wi, const at::Tensor& dy, GeluVariant variant) {
  require_cpu(kGegluBwd, wi);
  check_geglu_input(kGegluBwd, variant, wi);
  std::int64_t h = wi.size(-1) / 2;
  std::vector<std::int64_t> out_dims = wi.sizes().vec();
  out_dims.back() = h;
  if (dy.sizes() != at::IntArrayRef(out_dims))
    fail_shape_mismatch(kGegluBwd, wi.sizes(), dy.sizes());
  if (dy.scalar_type() != wi.scalar_type()) {
    fail_dtype_mismatch(kGegluBwd, wi.scalar_type(), dy.scalar_type());
  }
  if (h == 0) return match_dtype_pair(kGegluBwd, wi.scalar_type(), wi.scalar_type(), wi.sizes());
  require_contiguous(kGegluBwd, wi);
  require_contiguous(kGegluBwd, dy);
  auto rows = static_cast<std::size_t>(wi.numel() / (2 * h));
  at::Tensor out = at::empty(wi.sizes(), wi.options());
  dispatch_float_family(kGegluBwd, wi.scalar_type(), [&](auto tag) {
    using T = decltype(tag);
    rows::geglu_bwd<T>(run_of<T>(wi), run_of<T>(dy), rows, static_cast<std::size_t>(h),
                       run_of_mut<T>(out));
  });
  return out;
}

struct GegluBwdFn : torch::autograd::Function<GegluBwdFn> {
  static at::Tensor forward(AutogradContext*, const at::Tensor& wi, const at::Tensor& dy,
                            std::int64_t variant) {
    return geglu_bwd_cpu(wi, dy, static_cast<GeluVariant>(variant));
  }
  static variable_list backward(AutogradContext*, variable_list) {
    fail_backward_not_supported(kGegluBwd);
  }
};

struct GegluFn : torch::autograd::Function<GegluFn> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& wi, std::int64_t variant) {
    ctx->save_for_backward({wi});
    ctx->saved_data["variant"] = variant;
    return geglu_cpu(wi, static_cast<GeluVariant>(variant));
  }
  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    at::Tensor wi = ctx->get_saved_variables()[0];
    return {GegluBwdFn::apply(wi, grads[0].contiguous(), ctx->saved_data["variant"].toInt()),
            at::Tensor()};
  }
};

}  // namespace

Result<at::Tensor> apply_gelu_erf(const at::Tensor& x) {
  return guarded([&] { return GeluFn::apply(x); });
}

Result<at::Tensor> apply_gelu_erf_bwd_dx(const at::Tensor& x, const at::Tensor& g) {
  return guarded([&] { return GeluBwdFn::apply(x, g); });
}

std::string_view gelu_erf_predicate(const at::Tensor& x) {
  if (!x.device().is_cpu()) return "device_is_cpu_or_cuda";
  // The CPU reference is f32 only; the 16-bit forms exist on devices.
  if (x.scalar_type() != at::kFloat) return "dtype_f32_only_on_cpu";
  if (!x.is_contiguous()) return "contiguous";
  if (x.numel() == 0) return "non_empty";
  return kDomainOk;
}

// On the CPU the fused GELU and GeGLU are the bit-exact references, several
// times slower than the tensor library's vectorised GELU, so they are no
// candidate there: a CPU input takes the eager composition without asking
// admission (nothing counted, nothing for strict mode to refuse). Device
// inputs walk the predicates and ask as before. The fused CPU paths stay
// reachable through apply_*.
Result<at::Tensor> gelu_erf_forward(const at::Tensor& x) {
  if (x.device().is_cpu()) return guarded([&] { return at::gelu(x); });
  static OpCounters& counters = op_counters("gelu_erf_fused");
  return admitted(
      kGeluErfEntry, counters, gelu_erf_predicate(x), [&] { return apply_gelu_erf(x); },
      [&] { return guarded([&] { return at::gelu(x); }); });
}

Result<at::Tensor> apply_geglu(const at::Tensor& wi_out, const GegluFused& op) {
  return guarded([&] { return GegluFn::apply(wi_out, static_cast<std::int64_t>(op.variant)); });
}

Result<at::Tensor> apply_geglu_bwd(const at::Tensor& wi_out, const at::Tensor& dy,
                                   const GegluFused& op) {
  return guarded(
      [&] { return GegluBwdFn::apply(wi_out, dy, static_cast<std::int64_t>(op.variant)); });
}

std::string_view geglu_predicate(const at::Tensor& wi_out) {
  if (!wi_out.device().is_cpu()) return "device_is_cpu_or_cuda";
  if (!is_float_family(wi_out.scalar_type())) return "dtype_f32_bf16_or_f16";
  if (!wi_out.is_contiguous()) return "wi_out_contiguous";
  if (wi_out.dim() == 0 || wi_out.size(-1) == 0 || wi_out.size(-1) % 2 != 0) {
    return "last_dim_nonzero_and_even";
  }
  return kDomainOk;
}

Result<at::Tensor> eager_geglu(const at::Tensor& wi_out) {
  return guarded([&] {
    auto halves = wi_out.chunk(2, -1);
    return at::gelu(halves[0]) * halves[1];
  });
}

Result<at::Tensor> geglu_forward(const at::Tensor& wi_out) {
  if (wi_out.device().is_cpu()) return eager_geglu(wi_out);
  static OpCounters& counters = op_counters("geglu_fused");
  return admitted(
      kGegluEntry, counters, geglu_predicate(wi_out),
      [&] { return apply_geglu(wi_out, {GeluVariant::Erf}); }, [&] { return eager_geglu(wi_out); });
}

}  // namespace tavro::kernels
