// Rotary embedding of packed qkv rows [total, 3, h, d] by token position:
// q and k heads rotated with the table row of position (token mod seq), v
// heads copied bit for bit. Dense batches (every sequence seq tokens) and
// ragged ones (one pre-gathered table row per token).
#include <torch/csrc/autograd/custom_function.h>

#include "kernels/ops/op_support.h"
#include "kernels/ops/ops.h"

namespace tavro::kernels {
namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

constexpr std::string_view kOp = "rope_positions_fused";

struct Geometry {
  std::int64_t total, h, d;
};

Geometry check_input(const at::Tensor& qkv, const at::Tensor& cos, const at::Tensor& sin,
                     std::uint64_t seq, bool ragged) {
  if (qkv.dim() != 4 || qkv.size(1) != 3) {
    fail(fmt::format("{}: qkv must be rank-4 [total, 3, h, d], got {}", kOp,
                     dims_text(qkv.sizes())));
  }
  if (cos.sizes() != sin.sizes()) fail_shape_mismatch(kOp, cos.sizes(), sin.sizes());
  if (cos.dim() == 0) {
    fail(fmt::format("{}: cos/sin must have rank >= 1 to define a last (head_dim) dimension", kOp));
  }
  std::int64_t total = qkv.size(0), h = qkv.size(2), d = qkv.size(3);
  if (cos.size(-1) != d) fail_shape_mismatch(kOp, qkv.sizes(), cos.sizes());
  auto count = static_cast<std::uint64_t>(cos.numel());
  auto utotal = static_cast<std::uint64_t>(total);
  if (ragged) {
    if (total == 0) {
      fail(fmt::format(
          "{}: ragged arm refuses total=0 (a deliberate delta from the dense arm's empty-batch "
          "acceptance) -- call the ragged entry point with a nonempty `lengths` covering at least "
          "one token rather than relying on this op to silently degenerate to an empty forward",
          kOp));
    }
    if (utotal != seq) {
      fail(fmt::format(
          "{}: ragged arm requires qkv's total rows (={}) to exactly equal the gathered table's "
          "row-total (={}) -- both must be derived from the SAME `lengths`, or qkv and the "
          "position table disagree on segmentation",
          kOp, total, seq));
    }
    if (count != seq * static_cast<std::uint64_t>(d)) {
      fail(fmt::format(
          "{}: ragged arm requires the pre-gathered table to cover EXACTLY total={} rows (cos/sin "
          "element count {}, expected {} * head_dim={} = {}) -- position degenerates to the row "
          "index in this arm, so the dense arm's period=1 shared-row allowance does not apply "
          "here",
          kOp, total, count, total, d, utotal * static_cast<std::uint64_t>(d)));
    }
  }
  if (d == 0) return {total, h, 0};
  if (d % 2 != 0) {
    fail(fmt::format("{}: head_dim={} must be even -- rotate-half splits it into two equal halves",
                     kOp, d));
  }
  if (count == 0 || count % static_cast<std::uint64_t>(d) != 0) {
    fail(fmt::format("{}: cos/sin element count {} is not a positive multiple of head_dim={}", kOp,
                     count, d));
  }
  if (!ragged) {
    std::uint64_t rows = count / static_cast<std::uint64_t>(d);
    if (rows != 1 && rows != seq) {
      fail(fmt::format(
          "{}: cos/sin table covers {} positions, expected exactly seq={} (or a single shared "
          "row, period=1) -- a table covering a different span would silently index the wrong "
          "position for a dense forward",
          kOp, rows, seq));
    }
    if (total != 0 && seq == 0) {
      fail(
          fmt::format("{}: seq=0 with a nonempty qkv (total={}) -- position = token % seq is "
                      "undefined",
                      kOp, total));
    }
    if (seq != 0 && utotal % seq != 0) {
      fail(fmt::format(
          "{}: total={} is not a multiple of seq={} -- this op's DENSE scope requires total == "
          "batch * seq for some integer batch, or `position = token % seq` silently wraps into a "
          "batch element that does not exist",
          kOp, total, seq));
    }
  }
  return {total, h, d};
}

template <typename T>
void rotate_tokens(const typename T::Storage* x, const typename T::Storage* cos,
                   const typename T::Storage* sin, float s, const Geometry& g, std::uint64_t seq,
                   std::size_t table_rows, typename T::Storage* out) {
  auto h = static_cast<std::size_t>(g.h), d = static_cast<std::size_t>(g.d);
  std::size_t half = d / 2;
  for (std::size_t t = 0; t < static_cast<std::size_t>(g.total); ++t) {
    std::size_t r = table_rows == 1 ? 0 : static_cast<std::size_t>(t % seq);
    for (std::size_t slot = 0; slot < 3; ++slot) {
      for (std::size_t head = 0; head < h; ++head) {
        std::size_t base = ((t * 3 + slot) * h + head) * d;
        if (slot == 2) {
          for (std::size_t j = 0; j < d; ++j) out[base + j] = x[base + j];
          continue;
        }
        for (std::size_t j = 0; j < d; ++j) {
          float xj = T::widen(x[base + j]);
          float rot = j < half ? -T::widen(x[base + j + half]) : T::widen(x[base + j - half]);
          float a = xj * T::widen(cos[r * d + j]);
          float b = (rot * T::widen(sin[r * d + j])) * s;
          out[base + j] = T::narrow(a + b);
        }
      }
    }
  }
}

at::Tensor rope_positions_cpu(const at::Tensor& qkv, const at::Tensor& cos, const at::Tensor& sin,
                              std::uint64_t seq, bool inverse, bool ragged) {
  require_cpu(kOp, qkv);
  Geometry g = check_input(qkv, cos, sin, seq, ragged);
  if (cos.scalar_type() != qkv.scalar_type()) {
    fail_dtype_mismatch(kOp, qkv.scalar_type(), cos.scalar_type());
  }
  if (sin.scalar_type() != qkv.scalar_type()) {
    fail_dtype_mismatch(kOp, qkv.scalar_type(), sin.scalar_type());
  }
  if (g.d == 0) return match_dtype_pair(kOp, qkv.scalar_type(), qkv.scalar_type(), qkv.sizes());
  require_contiguous(kOp, qkv);
  require_contiguous(kOp, cos);
  require_contiguous(kOp, sin);
  at::Tensor out = at::empty(qkv.sizes(), qkv.options());
  auto table_rows = static_cast<std::size_t>(cos.numel() / g.d);
  dispatch_float_family(kOp, qkv.scalar_type(), [&](auto tag) {
    using T = decltype(tag);
    rotate_tokens<T>(run_of<T>(qkv), run_of<T>(cos), run_of<T>(sin), inverse ? -1.0f : 1.0f, g, seq,
                     table_rows, run_of_mut<T>(out));
  });
  return out;
}

struct RopePositionsFn : torch::autograd::Function<RopePositionsFn> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& qkv, const at::Tensor& cos,
                            const at::Tensor& sin, std::int64_t seq, bool inverse, bool ragged) {
    ctx->save_for_backward({cos, sin});
    ctx->saved_data["seq"] = seq;
    ctx->saved_data["inverse"] = inverse;
    ctx->saved_data["ragged"] = ragged;
    return rope_positions_cpu(qkv, cos, sin, static_cast<std::uint64_t>(seq), inverse, ragged);
  }
  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    if (ctx->needs_input_grad(1) || ctx->needs_input_grad(2)) {
      fail(fmt::format(
          "{}: cos/sin gradient is not implemented -- every call site this op ships behind treats "
          "cos/sin as non-tracked leaf tables (see the module doc); a caller that makes the "
          "tables trainable needs a real gradient for them, not a silently missing one",
          kOp));
    }
    auto saved = ctx->get_saved_variables();
    at::Tensor dx = RopePositionsFn::apply(
        grads[0].contiguous(), saved[0], saved[1], ctx->saved_data["seq"].toInt(),
        !ctx->saved_data["inverse"].toBool(), ctx->saved_data["ragged"].toBool());
    return {dx, at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor()};
  }
};

}  // namespace

Result<RaggedRopeTables> gather_ragged_rope_table(const at::Tensor& cos_base,
                                                  const at::Tensor& sin_base,
                                                  const std::vector<std::uint64_t>& lengths) {
  return guarded([&] {
    if (cos_base.dim() == 0) {
      fail(fmt::format("{}: cos_base must have rank >= 1 to define a last (head_dim) dimension",
                       kOp));
    }
    std::int64_t d = cos_base.size(-1);
    if (d == 0) {
      fail(fmt::format(
          "{}: cos_base's last dimension (head_dim) is 0 -- the ragged gather has no columns to "
          "index",
          kOp));
    }
    if (sin_base.sizes() != cos_base.sizes()) {
      fail_shape_mismatch(kOp, cos_base.sizes(), sin_base.sizes());
    }
    std::int64_t period = cos_base.numel() / d;
    std::vector<std::int64_t> positions;
    std::uint64_t longest = 0;
    for (std::size_t k = 0; k < lengths.size(); ++k) {
      if (lengths[k] == 0) {
        fail(fmt::format(
            "{}: segment {} has length 0 -- every segment must be non-empty (a zero-length "
            "segment has no rows to rotate; unified with flash::cu_seqlens_from_lengths's "
            "identical refusal, see this fn's own doc)",
            kOp, k));
      }
      if (lengths[k] > 4294967296ull) {
        fail(fmt::format("{}: segment length {} exceeds this op's u32 row-position range", kOp,
                         lengths[k]));
      }
      longest = std::max(longest, lengths[k]);
    }
    if (!lengths.empty() && longest - 1 >= static_cast<std::uint64_t>(period)) {
      fail(fmt::format(
          "{}: a derived position ({}) exceeds cos_base's own period ({}) -- the base table does "
          "not cover every position `lengths` needs; the longest segment in `lengths` must be <= "
          "{}",
          kOp, longest - 1, period, period));
    }
    // Every length is at most the period here, so the positions fit memory
    // exactly as the gathered tables will.
    for (std::uint64_t len : lengths) {
      for (std::uint64_t p = 0; p < len; ++p) positions.push_back(static_cast<std::int64_t>(p));
    }
    at::Tensor index = at::tensor(positions, at::TensorOptions().dtype(at::kLong));
    auto total = static_cast<std::uint64_t>(positions.size());
    return RaggedRopeTables{cos_base.reshape({period, d}).index_select(0, index).contiguous(),
                            sin_base.reshape({period, d}).index_select(0, index).contiguous(),
                            total};
  });
}

Result<at::Tensor> apply_rope_positions(const at::Tensor& qkv, const at::Tensor& cos,
                                        const at::Tensor& sin, const RopePositionsFused& op) {
  return guarded([&] {
    if (op.seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(fmt::format("{}: seq={} does not fit a signed 64-bit count", kOp, op.seq));
    }
    return RopePositionsFn::apply(qkv, cos, sin, static_cast<std::int64_t>(op.seq), op.inverse,
                                  op.ragged);
  });
}

}  // namespace tavro::kernels
