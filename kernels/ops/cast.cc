// Casts between the 16-bit floats and f32 with scaling and accumulation:
// cast_scale, cast_add and scaled_cast_add. The CPU forwards read any layout
// in logical order without a contiguous copy.
#include <torch/csrc/autograd/custom_function.h>

#include "kernels/ops/op_support.h"
#include "kernels/ops/ops.h"

namespace tavro::kernels {
namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

std::string_view cast_scale_name(at::ScalarType t) {
  return t == at::kHalf ? "cast_scale_f16_f32" : "cast_scale_bf16_f32";
}
std::string_view cast_add_name(at::ScalarType t) {
  return t == at::kHalf ? "cast_add_f16" : "cast_add_bf16";
}

template <typename T>
void cast_scale_rows(const at::Tensor& x, float s, at::Tensor& out) {
  const auto* xp = static_cast<const typename T::Storage*>(x.data_ptr());
  float* op = out.data_ptr<float>();
  std::int64_t i = 0;
  for_each_element<1>(x.sizes(), {x.strides()}, [&](const auto& off) {
    float p = T::widen(xp[off[0]]) * s;
    // The separate addition of +0 turns a -0 product into +0.
    op[i++] = p + 0.0f;
  });
}

at::Tensor cast_scale_cpu(const at::Tensor& x, at::ScalarType half, double scale) {
  std::string_view op = cast_scale_name(half);
  require_cpu(op, x);
  if (x.scalar_type() != half) fail_unsupported_dtype(op, x.scalar_type());
  at::Tensor out = at::empty(x.sizes(), x.options().dtype(at::kFloat));
  auto s = static_cast<float>(scale);
  if (half == at::kHalf) {
    cast_scale_rows<F16Type>(x, s, out);
  } else {
    cast_scale_rows<Bf16Type>(x, s, out);
  }
  return out;
}

template <typename T>
void cast_add_rows(const at::Tensor& a, const at::Tensor& b, at::Tensor& out) {
  const auto* ap = static_cast<const std::uint16_t*>(a.data_ptr());
  const float* bp = b.data_ptr<float>();
  auto* op = static_cast<std::uint16_t*>(out.data_ptr());
  std::int64_t i = 0;
  for_each_element<2>(a.sizes(), {a.strides(), b.strides()}, [&](const auto& off) {
    float r = T::widen(T::narrow(bp[off[1]]));
    op[i++] = T::narrow(T::widen(ap[off[0]]) + r);
  });
}

at::Tensor cast_add_cpu(const at::Tensor& a, const at::Tensor& b, at::ScalarType half) {
  std::string_view op = cast_add_name(half);
  require_cpu(op, a);
  if (a.sizes() != b.sizes()) fail_shape_mismatch(op, a.sizes(), b.sizes());
  if (a.scalar_type() != half) fail_unsupported_dtype(op, a.scalar_type());
  if (b.scalar_type() != at::kFloat) fail_unsupported_dtype(op, b.scalar_type());
  at::Tensor out = at::empty(a.sizes(), a.options());
  if (half == at::kHalf) {
    cast_add_rows<F16Type>(a, b, out);
  } else {
    cast_add_rows<Bf16Type>(a, b, out);
  }
  return out;
}

struct CastScaleFn : torch::autograd::Function<CastScaleFn> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& x, std::int64_t half,
                            double scale) {
    ctx->saved_data["scale"] = scale;
    ctx->saved_data["dtype"] = x.scalar_type();
    return cast_scale_cpu(x, static_cast<at::ScalarType>(half), scale);
  }
  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    at::Tensor g = grads[0] * ctx->saved_data["scale"].toDouble() + 0.0;
    return {g.to(ctx->saved_data["dtype"].toScalarType()), at::Tensor(), at::Tensor()};
  }
};

struct CastAddFn : torch::autograd::Function<CastAddFn> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& a, const at::Tensor& b,
                            std::int64_t half) {
    ctx->saved_data["b_dtype"] = b.scalar_type();
    return cast_add_cpu(a, b, static_cast<at::ScalarType>(half));
  }
  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    at::Tensor g = grads[0];
    auto b_dtype = ctx->saved_data["b_dtype"].toScalarType();
    return {g, g.scalar_type() == b_dtype ? g : g.to(b_dtype), at::Tensor()};
  }
};

template <typename A, typename X>
void scaled_cast_add_rows(const at::Tensor& acc, const at::Tensor& x, float s, at::Tensor& out) {
  const auto* ap = static_cast<const typename A::Storage*>(acc.data_ptr());
  const auto* xp = static_cast<const typename X::Storage*>(x.data_ptr());
  auto* op = static_cast<typename A::Storage*>(out.data_ptr());
  std::int64_t i = 0;
  for_each_element<2>(acc.sizes(), {acc.strides(), x.strides()}, [&](const auto& off) {
    float p = X::widen(xp[off[1]]) * s;
    op[i++] = A::narrow(A::widen(ap[off[0]]) + p);
  });
}

}  // namespace

Result<at::Tensor> apply_cast_scale(const at::Tensor& x, double scale) {
  return guarded([&] {
    at::ScalarType half = x.scalar_type() == at::kBFloat16 ? at::kBFloat16 : at::kHalf;
    return CastScaleFn::apply(x, static_cast<std::int64_t>(half), scale);
  });
}

Result<at::Tensor> apply_cast_add(const at::Tensor& a, const at::Tensor& b) {
  return guarded([&] {
    at::ScalarType half = a.scalar_type() == at::kBFloat16 ? at::kBFloat16 : at::kHalf;
    return CastAddFn::apply(a, b, static_cast<std::int64_t>(half));
  });
}

Result<at::Tensor> scaled_cast_add(const at::Tensor& acc, const at::Tensor& x, double scale) {
  return guarded([&] {
    constexpr std::string_view op = "scaled_cast_add";
    require_cpu(op, acc);
    if (acc.sizes() != x.sizes()) fail_shape_mismatch(op, acc.sizes(), x.sizes());
    at::ScalarType a = acc.scalar_type(), b = x.scalar_type();
    if (!is_float_family(a)) fail_unsupported_dtype(op, a);
    // The two mixed 16-bit pairs are refused.
    bool accepted = is_float_family(b) && (a == at::kFloat || b == at::kFloat || a == b);
    if (!accepted) fail_unsupported_dtype(op, b);
    at::Tensor out = at::empty(acc.sizes(), acc.options());
    auto s = static_cast<float>(scale);
    dispatch_float_family(op, a, [&](auto acc_tag) {
      dispatch_float_family(op, b, [&](auto x_tag) {
        scaled_cast_add_rows<decltype(acc_tag), decltype(x_tag)>(acc, x, s, out);
      });
    });
    return out;
  });
}

Result<at::Tensor> cast_scale_forward(const at::Tensor& x, double scale) {
  DtypeClass c = x.scalar_type() == at::kBFloat16 ? DtypeClass::Bf16 : DtypeClass::F16;
  if (admit_cast_boundary(kCastScaleEntry, c) == Admission::Fused) {
    return apply_cast_scale(x, scale);
  }
  return guarded([&] { return x.to(at::kFloat) * scale + 0.0; });
}

Result<at::Tensor> cast_add_forward(const at::Tensor& a, const at::Tensor& b) {
  DtypeClass c = a.scalar_type() == at::kBFloat16 ? DtypeClass::Bf16 : DtypeClass::F16;
  if (admit_cast_boundary(kCastAddEntry, c) == Admission::Fused) return apply_cast_add(a, b);
  return guarded([&] { return a + b.to(a.scalar_type()); });
}

}  // namespace tavro::kernels
