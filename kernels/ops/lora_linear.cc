// The low-rank residual linear: y = x w^T + bias + scale * ((drop(x) A) B^T)
// as one autograd node. The base product runs in x's dtype, the low-rank
// branch in f32, folded in by one scaled cast-add; the backward re-derives
// the dropout mask from its record instead of storing it.
#include <bit>
#include <cmath>

#include <torch/csrc/autograd/custom_function.h>

#include "kernels/kernel_error.h"
#include "kernels/ops/op_support.h"
#include "kernels/ops/ops.h"

namespace tavro::kernels {
namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

constexpr std::string_view kOp = "low_rank_residual_linear";

std::int64_t bias_rows(const LowRankResidualLinear& op) {
  if (!op.has_bias) return 0;
  return static_cast<std::int64_t>((op.out_features + op.rank - 1) / op.rank);
}

void validate(const at::Tensor& x, const at::Tensor& w, const at::Tensor& ab,
              const LowRankResidualLinear& op) {
  auto in = static_cast<std::int64_t>(op.in_features);
  auto out = static_cast<std::int64_t>(op.out_features);
  auto rank = static_cast<std::int64_t>(op.rank);
  if (x.dim() != 2 && x.dim() != 3)
    fail(fmt::format("{}: x must be rank 2 or 3, got rank {}", kOp, x.dim()));
  if (x.size(-1) != in)
    fail(fmt::format("{}: x's last dim {} != in_features {}", kOp, x.size(-1), in));
  if (w.dim() != 2 || w.size(0) != out || w.size(1) != in) {
    fail(fmt::format("{}: w must be [{}, {}], got {}", kOp, out, in, dims_text(w.sizes())));
  }
  std::int64_t g = bias_rows(op);
  if (ab.dim() != 2 || ab.size(0) != in + out + g || ab.size(1) != rank) {
    fail(fmt::format("{}: ab must be [{}, {}] ({} a {}-row bias block, has_bias={}), got {}", kOp,
                     in + out + g, rank, op.has_bias ? "expecting" : "not expecting", g,
                     op.has_bias, dims_text(ab.sizes())));
  }
  if (ab.scalar_type() != at::kFloat) fail_unsupported_dtype(kOp, ab.scalar_type());
  if (x.scalar_type() != w.scalar_type())
    fail_dtype_mismatch(kOp, x.scalar_type(), w.scalar_type());
  if (!is_float_family(x.scalar_type())) fail_unsupported_dtype(kOp, x.scalar_type());
  require_contiguous("low_rank_residual_linear(w)", w);
  require_contiguous("low_rank_residual_linear(ab)", ab);
}

DropoutFused dropout_record(const LowRankDropout& d) {
  auto op = make_dropout_op(d.seed, d.layer_id, d.forward_index, d.p);
  if (!op) fail(op.error().display());
  return *op;
}

at::Tensor unwrap(Result<at::Tensor> r) {
  if (!r) fail(r.error().display());
  return std::move(*r);
}

at::Tensor forward_cpu(const at::Tensor& x, const at::Tensor& w, const at::Tensor& ab,
                       const LowRankResidualLinear& op) {
  require_cpu(kOp, x);
  validate(x, w, ab, op);
  auto in = static_cast<std::int64_t>(op.in_features);
  auto out = static_cast<std::int64_t>(op.out_features);
  at::Tensor x2 = x.contiguous().reshape({-1, in});
  at::Tensor base = at::matmul(x2, w.t());
  if (op.has_bias) {
    at::Tensor bias =
        ab.reshape({-1}).narrow(0, (in + out) * static_cast<std::int64_t>(op.rank), out);
    base = base + bias.to(x.scalar_type());
  }
  at::Tensor x32 = x2.to(at::kFloat);
  if (op.dropout) x32 = unwrap(apply_dropout(x32, dropout_record(*op.dropout)));
  at::Tensor a = ab.narrow(0, 0, in), b = ab.narrow(0, in, out);
  at::Tensor v = at::matmul(at::matmul(x32, a), b.t());
  at::Tensor y = unwrap(scaled_cast_add(base.contiguous(), v, op.scale));
  std::vector<std::int64_t> dims = x.sizes().vec();
  dims.back() = out;
  return y.reshape(dims);
}

// The record crosses autograd as integers and doubles.
struct Packed {
  std::int64_t in, out, rank;
  double scale;
  bool dweight_needed, has_bias, dropout_on;
  std::int64_t seed, ids;
  double p;
};

LowRankResidualLinear unpack(const Packed& k) {
  LowRankResidualLinear op{std::nullopt,
                           static_cast<std::uint64_t>(k.in),
                           static_cast<std::uint64_t>(k.out),
                           static_cast<std::uint64_t>(k.rank),
                           static_cast<float>(k.scale),
                           k.dweight_needed,
                           k.has_bias};
  if (k.dropout_on) {
    auto ids = std::bit_cast<std::uint64_t>(k.ids);
    op.dropout =
        LowRankDropout{std::bit_cast<std::uint64_t>(k.seed), static_cast<std::uint32_t>(ids),
                       static_cast<std::uint32_t>(ids >> 32), static_cast<float>(k.p)};
  }
  return op;
}

struct LoraFn : torch::autograd::Function<LoraFn> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& x, const at::Tensor& w,
                            const at::Tensor& ab, std::int64_t in, std::int64_t out,
                            std::int64_t rank, double scale, bool dweight_needed, bool has_bias,
                            bool dropout_on, std::int64_t seed, std::int64_t ids, double p) {
    Packed k{in, out, rank, scale, dweight_needed, has_bias, dropout_on, seed, ids, p};
    at::Tensor y = forward_cpu(x, w, ab, unpack(k));
    ctx->save_for_backward({x, w, ab});
    ctx->saved_data["in"] = in;
    ctx->saved_data["out"] = out;
    ctx->saved_data["rank"] = rank;
    ctx->saved_data["scale"] = scale;
    ctx->saved_data["dweight"] = dweight_needed;
    ctx->saved_data["has_bias"] = has_bias;
    ctx->saved_data["dropout"] = dropout_on;
    ctx->saved_data["seed"] = seed;
    ctx->saved_data["ids"] = ids;
    ctx->saved_data["p"] = p;
    return y;
  }

  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    auto& d = ctx->saved_data;
    LowRankResidualLinear op =
        unpack({d["in"].toInt(), d["out"].toInt(), d["rank"].toInt(), d["scale"].toDouble(),
                d["dweight"].toBool(), d["has_bias"].toBool(), d["dropout"].toBool(),
                d["seed"].toInt(), d["ids"].toInt(), d["p"].toDouble()});
    auto saved = ctx->get_saved_variables();
    const at::Tensor &x = saved[0], &w = saved[1], &ab = saved[2];
    bool w_tracked = ctx->needs_input_grad(1);
    if (!op.dweight_needed && w_tracked) {
      fail(
          "low_rank_residual_linear: bwd called with dweight_needed=false but w is tracked (a "
          "trainable variable, or a tracked-but-not-variable intermediate) — the call site's "
          "frozen_weight_gate disagrees with the tensor it actually passed; refusing rather than "
          "silently dropping w's gradient (or panicking when the tensor library's own backward "
          "walk later visits w's tracked node with no gradient entry for it)");
    }
    auto in = static_cast<std::int64_t>(op.in_features);
    auto out = static_cast<std::int64_t>(op.out_features);
    at::Tensor g = grads[0].contiguous();
    at::Tensor gs;
    switch (g.scalar_type()) {
      case at::kBFloat16:
      case at::kHalf: gs = unwrap(cast_scale_forward(g, op.scale)); break;
      case at::kFloat: gs = g * op.scale; break;
      default: fail_unsupported_dtype(kOp, g.scalar_type());
    }
    gs = gs.reshape({-1, out});
    at::Tensor x2 = x.reshape({-1, in});
    at::Tensor x32 = x2.to(at::kFloat);
    std::optional<DropoutFused> drop;
    if (op.dropout) drop = dropout_record(*op.dropout);
    at::Tensor xd = drop ? unwrap(apply_dropout(x32.contiguous(), *drop)) : x32;
    at::Tensor a = ab.narrow(0, 0, in), b = ab.narrow(0, in, out);
    at::Tensor u = at::matmul(xd, a);
    at::Tensor db = at::matmul(gs.t(), u);
    at::Tensor t = at::matmul(gs, b);
    at::Tensor da = at::matmul(xd.t(), t);
    at::Tensor dxd = at::matmul(t, a.t());
    at::Tensor dxl = drop ? unwrap(apply_dropout(dxd.contiguous(), *drop)) : dxd;
    at::Tensor g2 = g.reshape({-1, out});
    at::Tensor dxb = at::matmul(g2, w);
    at::Tensor dx;
    switch (x.scalar_type()) {
      case at::kBFloat16:
      case at::kHalf: dx = unwrap(cast_add_forward(dxb.contiguous(), dxl.contiguous())); break;
      case at::kFloat: dx = dxb + dxl; break;
      default: fail_unsupported_dtype(kOp, x.scalar_type());
    }
    dx = dx.reshape(x.sizes());
    at::Tensor dw;
    if (op.dweight_needed && w_tracked) dw = at::matmul(g2.t(), x2);
    std::vector<at::Tensor> parts{da, db};
    if (op.has_bias) parts.push_back(at::zeros({bias_rows(op), ab.size(1)}, ab.options()));
    at::Tensor dab = at::cat(parts, 0);
    variable_list result{dx, dw, dab};
    result.resize(13);
    return result;
  }
};

}  // namespace

Result<LowRankResidualLinear> make_low_rank_residual_linear(std::uint64_t in_features,
                                                            std::uint64_t out_features,
                                                            std::uint64_t rank,
                                                            std::optional<LowRankDropout> dropout,
                                                            bool dweight_needed, float scale) {
  auto err = [](std::string text) -> Result<LowRankResidualLinear> {
    return std::unexpected(TavroError(TavroError::Other{std::move(text)}));
  };
  if (!std::isfinite(scale)) {
    return err(fmt::format("low_rank_residual_linear: scale must be finite, got {}",
                           format_f32_plain(scale)));
  }
  if (in_features == 0 || out_features == 0 || rank == 0) {
    return err(
        fmt::format("low_rank_residual_linear: in_features/out_features/rank must all be >= 1, got "
                    "in_features={} out_features={} rank={}",
                    in_features, out_features, rank));
  }
  if (dropout && (!std::isfinite(dropout->p) || dropout->p < 0.0f || dropout->p >= 1.0f)) {
    return err(
        fmt::format("low_rank_residual_linear: dropout.p must be finite and in [0.0, 1.0), got {}",
                    format_f32_plain(dropout->p)));
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (in_features > kMax || out_features > kMax || rank > kMax) {
    return err("low_rank_residual_linear: sizes must fit a signed 64-bit count");
  }
  return LowRankResidualLinear{dropout, in_features,    out_features, rank,
                               scale,   dweight_needed, false};
}

Result<at::Tensor> apply_low_rank_residual_linear(const at::Tensor& x, const at::Tensor& w,
                                                  const at::Tensor& ab,
                                                  const LowRankResidualLinear& op) {
  return guarded([&] {
    std::int64_t seed = 0, ids = 0;
    double p = 0;
    if (op.dropout) {
      seed = std::bit_cast<std::int64_t>(op.dropout->seed);
      ids = std::bit_cast<std::int64_t>(
          (static_cast<std::uint64_t>(op.dropout->forward_index) << 32) | op.dropout->layer_id);
      p = op.dropout->p;
    }
    return LoraFn::apply(x, w, ab, static_cast<std::int64_t>(op.in_features),
                         static_cast<std::int64_t>(op.out_features),
                         static_cast<std::int64_t>(op.rank), static_cast<double>(op.scale),
                         op.dweight_needed, op.has_bias, op.dropout.has_value(), seed, ids, p);
  });
}

}  // namespace tavro::kernels
