#include <bit>
#include <cmath>

#include <torch/csrc/autograd/custom_function.h>

#include "kernels/kernel_error.h"
#include "kernels/ops/op_support.h"
#include "kernels/ops/ops.h"
#include "kernels/philox.h"

namespace tavro::kernels {
namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

constexpr std::string_view kDropout = "dropout_fused";

template <typename T>
void dropout_rows(const typename T::Storage* x, std::size_t n, const DropoutFused& op,
                  typename T::Storage* out) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t draw = dropout_draw(op.seed, op.layer_id, op.forward_index, i);
    // Dropped elements are +0 whatever x was, NaN included.
    out[i] = static_cast<std::uint64_t>(draw) < op.keep_threshold
                 ? T::narrow(T::widen(x[i]) * op.scale)
                 : T::narrow(0.0f);
  }
}

at::Tensor dropout_cpu(const at::Tensor& x, const DropoutFused& op) {
  require_cpu(kDropout, x);
  require_contiguous(kDropout, x);
  at::Tensor out = at::empty(x.sizes(), x.options());
  dispatch_float_family(kDropout, x.scalar_type(), [&](auto tag) {
    using T = decltype(tag);
    dropout_rows<T>(run_of<T>(x), static_cast<std::size_t>(x.numel()), op, run_of_mut<T>(out));
  });
  return out;
}

// The record travels through autograd as plain integers and a double.
struct DropoutFn : torch::autograd::Function<DropoutFn> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& x, std::int64_t seed,
                            std::int64_t keep_threshold, std::int64_t ids, double scale) {
    DropoutFused op = unpack(seed, keep_threshold, ids, scale);
    ctx->saved_data["seed"] = seed;
    ctx->saved_data["keep"] = keep_threshold;
    ctx->saved_data["ids"] = ids;
    ctx->saved_data["scale"] = scale;
    return dropout_cpu(x, op);
  }
  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    // The same record reproduces the forward's mask on the gradient.
    at::Tensor dx = DropoutFn::apply(
        grads[0].contiguous(), ctx->saved_data["seed"].toInt(), ctx->saved_data["keep"].toInt(),
        ctx->saved_data["ids"].toInt(), ctx->saved_data["scale"].toDouble());
    return {dx, at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor()};
  }
  static DropoutFused unpack(std::int64_t seed, std::int64_t keep, std::int64_t ids, double scale) {
    auto packed = std::bit_cast<std::uint64_t>(ids);
    return {std::bit_cast<std::uint64_t>(seed), std::bit_cast<std::uint64_t>(keep),
            static_cast<std::uint32_t>(packed), static_cast<std::uint32_t>(packed >> 32),
            static_cast<float>(scale)};
  }
};

}  // namespace

Result<DropoutFused> make_dropout_op(std::uint64_t seed, std::uint32_t layer_id,
                                     std::uint32_t forward_index, float p) {
  if (!std::isfinite(p) || p < 0.0f || p >= 1.0f) {
    return std::unexpected(TavroError(TavroError::Other{fmt::format(
        "dropout_fused: p must be finite and in [0.0, 1.0), got {}", format_f32_plain(p))}));
  }
  double q = 1.0 - static_cast<double>(p);
  double threshold = std::round(4294967296.0 * q);
  std::uint64_t keep = threshold >= 18446744073709551616.0 ? ~std::uint64_t{0}
                       : threshold > 0.0                   ? static_cast<std::uint64_t>(threshold)
                                                           : 0;
  return DropoutFused{seed, keep, layer_id, forward_index, static_cast<float>(1.0 / q)};
}

Result<at::Tensor> apply_dropout(const at::Tensor& x, const DropoutFused& op) {
  return guarded([&] {
    std::uint64_t ids = (static_cast<std::uint64_t>(op.forward_index) << 32) | op.layer_id;
    return DropoutFn::apply(x, std::bit_cast<std::int64_t>(op.seed),
                            std::bit_cast<std::int64_t>(op.keep_threshold),
                            std::bit_cast<std::int64_t>(ids), static_cast<double>(op.scale));
  });
}

}  // namespace tavro::kernels
