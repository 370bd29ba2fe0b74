#include <torch/csrc/autograd/custom_function.h>

#include "kernels/ops/cpu_rows.h"
#include "kernels/ops/op_support.h"
#include "kernels/ops/ops.h"

namespace tavro::kernels {
namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

constexpr std::string_view kRope = "rope_fused";
constexpr std::int64_t kMaxHeadDim = 256;

struct RopeGeometry {
  std::int64_t d;
  std::int64_t t;
  std::int64_t rows;
};

RopeGeometry check_rope_input(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
  std::string_view op = kRope;
  if (x.dim() == 0) {
    fail(fmt::format("{}: input must have rank >= 1 to define a last (head_dim) dimension", op));
  }
  if (cos.sizes() != sin.sizes()) fail_shape_mismatch(op, cos.sizes(), sin.sizes());
  if (cos.dim() == 0) {
    fail(fmt::format("{}: cos/sin must have rank >= 1 to define a last (head_dim) dimension", op));
  }
  std::int64_t d = x.size(-1);
  if (cos.size(-1) != d) fail_shape_mismatch(op, x.sizes(), cos.sizes());
  if (d == 0) return {0, 0, 0};
  if (d % 2 != 0) {
    fail(fmt::format("{}: head_dim={} must be even — rotate-half splits it into two equal halves",
                     op, d));
  }
  std::int64_t c = cos.numel();
  if (c == 0 || c % d != 0) {
    fail(fmt::format("{}: cos/sin element count {} is not a positive multiple of head_dim={}", op,
                     c, d));
  }
  std::int64_t t = c / d;
  std::int64_t seq = x.dim() >= 2 ? x.size(-2) : 1;
  if (t != 1 && t != seq) fail_shape_mismatch(op, x.sizes(), cos.sizes());
  return {d, t, x.numel() / d};
}

at::Tensor rope_cpu(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                    bool inverse) {
  require_cpu(kRope, x);
  RopeGeometry g = check_rope_input(x, cos, sin);
  if (cos.scalar_type() != x.scalar_type()) {
    fail_dtype_mismatch(kRope, x.scalar_type(), cos.scalar_type());
  }
  if (sin.scalar_type() != x.scalar_type()) {
    fail_dtype_mismatch(kRope, x.scalar_type(), sin.scalar_type());
  }
  if (g.d == 0) return match_dtype_pair(kRope, x.scalar_type(), x.scalar_type(), x.sizes());
  require_contiguous(kRope, x);
  require_contiguous(kRope, cos);
  require_contiguous(kRope, sin);
  at::Tensor out = at::empty(x.sizes(), x.options());
  dispatch_float_family(kRope, x.scalar_type(), [&](auto tag) {
    using T = decltype(tag);
    rows::rope<T>(run_of<T>(x), run_of<T>(cos), run_of<T>(sin), inverse ? -1.0f : 1.0f,
                  static_cast<std::size_t>(g.rows), static_cast<std::size_t>(g.t),
                  static_cast<std::size_t>(g.d), run_of_mut<T>(out));
  });
  return out;
}

at::Tensor rotate_half(const at::Tensor& x) {
  auto halves = x.chunk(2, -1);
  return at::cat({-halves[1], halves[0]}, -1);
}

// The gradient of a table: the product summed over every row that used each
// table row, in the table's own shape.
at::Tensor table_grad(const at::Tensor& product, const at::Tensor& table) {
  std::int64_t d = table.size(-1);
  std::int64_t t = table.numel() / d;
  return product.reshape({-1, t, d}).sum(0).reshape(table.sizes());
}

struct RopeFn : torch::autograd::Function<RopeFn> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& x, const at::Tensor& cos,
                            const at::Tensor& sin, bool inverse) {
    ctx->save_for_backward({x, cos, sin});
    ctx->saved_data["inverse"] = inverse;
    return rope_cpu(x, cos, sin, inverse);
  }
  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    auto saved = ctx->get_saved_variables();
    bool inverse = ctx->saved_data["inverse"].toBool();
    at::Tensor dy = grads[0].contiguous();
    // The inverse rotation is the transpose of the forward one.
    at::Tensor dx = RopeFn::apply(dy, saved[1], saved[2], !inverse);
    at::Tensor dcos, dsin;
    if (ctx->needs_input_grad(1)) dcos = table_grad(saved[0] * dy, saved[1]);
    if (ctx->needs_input_grad(2)) {
      dsin = table_grad(rotate_half(saved[0]) * (inverse ? -1.0 : 1.0) * dy, saved[2]);
    }
    return {dx, dcos, dsin, at::Tensor()};
  }
};

}  // namespace

Result<at::Tensor> apply_rope(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                              bool inverse) {
  return guarded([&] { return RopeFn::apply(x, cos, sin, inverse); });
}

Result<at::Tensor> eager_rope(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                              bool inverse) {
  return guarded([&] {
    std::int64_t d = x.size(-1);
    at::Tensor c = cos.reshape({-1, d});
    at::Tensor s = sin.reshape({-1, d});
    return x * c + rotate_half(x) * (inverse ? -s : s);
  });
}

std::string_view rope_predicate(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
  if (!x.device().is_cpu()) return "device_is_cpu_or_cuda";
  if (!is_float_family(x.scalar_type()) || cos.scalar_type() != x.scalar_type() ||
      sin.scalar_type() != x.scalar_type()) {
    return "dtype_f32_bf16_or_f16_matching_between_x_cos_sin";
  }
  if (!cos.is_contiguous() || !sin.is_contiguous()) return "cos_sin_contiguous";
  if (x.dim() == 0 || x.size(-1) == 0 || x.size(-1) % 2 != 0) return "head_dim_even_and_nonzero";
  if (x.size(-1) > kMaxHeadDim) return "head_dim_within_kernel_max_head_dim";
  return kDomainOk;
}

Result<at::Tensor> rope_forward(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                                bool inverse) {
  static OpCounters& counters = op_counters("rope_fused");
  return admitted(
      kRopeEntry, counters, rope_predicate(x, cos, sin),
      [&] { return apply_rope(x, cos, sin, inverse); },
      [&] { return eager_rope(x, cos, sin, inverse); });
}

}  // namespace tavro::kernels
