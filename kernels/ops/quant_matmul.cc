// y = x W^T for a block-quantized W on the CPU, and the autograd op that
// sends the input's gradient back through the frozen weight.
//
// Two paths by batch size. A few rows (the GEMV of one token or a handful)
// stream the weight once: each output row's blocks are dotted with every
// input row straight from their block form, so the cost is reading them.
// For the formats with integer products (Q8_0, Q4K) the input rows are
// quantised to int8 once, block by block, and the products are taken in
// integers on the best instruction set the processor has; the result then
// carries the input's rounding as well (bounded in kernels/quant_dot.h).
// More rows amortise a dense panel: a slice of output rows is dequantised
// into f32 and multiplied by the BLAS, bounding the transient to the panel.
#include <torch/csrc/autograd/custom_function.h>

#include <ATen/Parallel.h>

#include <memory>

#include "kernels/ops/op_support.h"
#include "kernels/ops/ops.h"
#include "kernels/quant_dot.h"

namespace tavro::kernels {
namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

constexpr std::string_view kOp = "quant_matmul_grad";

// Up to this many input rows take the streaming path; from three on a
// dequantised panel through the BLAS costs less (measured at 768 x 3072).
constexpr std::int64_t kStreamRows = 2;
// Floats one dequantised panel may hold (32 MiB).
constexpr std::int64_t kPanelFloats = std::int64_t{1} << 23;

// Output rows one streaming task works through between input rows.
constexpr std::int64_t kRowsInCache = 16;
// Weight bytes that keep one thread of a streaming product busy. The pool's
// fork and join wait on every thread it wakes, and on a busy machine one of
// them may wait milliseconds for a core, so a weight of a few MiB spread over
// every thread ran over 100 times slower than on one; a few threads already
// draw the memory's bandwidth.
constexpr std::size_t kStreamBytesPerThread = std::size_t{512} << 10;

// Calls f over contiguous ranges of [0, rows), on as many threads as the
// weight's size keeps busy. Each range but the last is a whole number of
// cache lines of f32 outputs, so no two threads write into one line.
template <typename F>
void stream_rows(std::int64_t rows, std::size_t row_bytes, const F& f) {
  const std::size_t bytes = static_cast<std::size_t>(rows) * row_bytes;
  std::int64_t threads = static_cast<std::int64_t>(
      std::min<std::size_t>((bytes + kStreamBytesPerThread - 1) / kStreamBytesPerThread,
                            static_cast<std::size_t>(std::max(at::get_num_threads(), 1))));
  if (at::in_parallel_region()) threads = 1;
  constexpr std::int64_t kLine = 16;
  const std::int64_t chunk = ((rows + threads - 1) / threads + kLine - 1) / kLine * kLine;
  threads = (rows + chunk - 1) / chunk;
  if (threads <= 1) {
    f(0, rows);
    return;
  }
#pragma omp parallel for num_threads(threads) schedule(static, 1)
  for (std::int64_t t = 0; t < threads; ++t) f(t * chunk, std::min(rows, (t + 1) * chunk));
}

void dequantize_rows(const QuantizedWeight& w, std::int64_t first, std::int64_t count, float* out) {
  const auto row_bytes = static_cast<std::size_t>(w.row_bytes());
  const auto row_elements = static_cast<std::size_t>(w.row_elements());
  at::parallel_for(0, count, 16, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      std::span<const std::uint8_t> bytes(
          w.blocks.data() + static_cast<std::size_t>(first + r) * row_bytes, row_bytes);
      (void)dequantize_blocks(
          w.format, bytes,
          std::span(out + static_cast<std::size_t>(r) * row_elements, row_elements));
    }
  });
}

// The record's fields are open: one not built by make_quantized_weight must
// still never send a read past its blocks.
void check_blocks(const QuantizedWeight& w) {
  const auto& layout = block_layout(w.format);
  if (w.shape.empty() || w.row_elements() % layout.block_elements != 0 ||
      static_cast<unsigned __int128>(w.rows()) * w.row_bytes() != w.blocks.size()) {
    fail(fmt::format("{}: a {} weight of shape {} does not hold {} bytes", kOp, layout.name,
                     shape_text(w.shape), w.blocks.size()));
  }
}

void check_weight(const QuantizedWeight& w) {
  if (w.shape.size() != 2) {
    fail(fmt::format("{}: weight must be rank 2 [out_features, in_features], got {}", kOp,
                     shape_text(w.shape)));
  }
  check_blocks(w);
}

at::Tensor quant_matmul_cpu(const at::Tensor& x, const QuantizedWeight& w) {
  check_weight(w);
  require_cpu(kOp, x);
  if (x.scalar_type() != at::kFloat) fail_unsupported_dtype(kOp, x.scalar_type());
  const auto out_f = static_cast<std::int64_t>(w.shape[0]);
  const auto in_f = static_cast<std::int64_t>(w.shape[1]);
  if (x.dim() == 0 || x.size(-1) != in_f) {
    fail(fmt::format("{}: x's last dim must equal the weight's in_features ({}); x shape {}", kOp,
                     in_f, dims_text(x.sizes())));
  }
  std::vector<std::int64_t> out_dims(x.sizes().begin(), x.sizes().end());
  out_dims.back() = out_f;
  const at::Tensor x2 = x.reshape({-1, in_f}).contiguous();
  const std::int64_t rows = x2.size(0);
  at::Tensor y = at::zeros({rows, out_f}, x.options());
  if (rows == 0 || out_f == 0 || in_f == 0) return y.reshape(out_dims);

  const float* xs = x2.data_ptr<float>();
  float* ys = y.data_ptr<float>();
  if (rows <= kStreamRows && has_int8_dot(w.format)) {
    const auto row_bytes = static_cast<std::size_t>(w.row_bytes());
    std::vector<QuantizedInput> inputs;
    for (std::int64_t r = 0; r < rows; ++r) {
      auto q = quantize_input(w.format, std::span(xs + r * in_f, static_cast<std::size_t>(in_f)));
      if (!q) fail(fmt::format("{}: the input rows do not quantise for the weight", kOp));
      inputs.push_back(std::move(*q));
    }
    const DotIsa isa = best_dot_isa();
    stream_rows(out_f, row_bytes, [&](std::int64_t begin, std::int64_t end) {
      // A few output rows at a time, so the second input row finds their
      // blocks still in the first level of cache.
      for (std::int64_t o = begin; o < end; o += kRowsInCache) {
        const std::int64_t count = std::min(kRowsInCache, end - o);
        std::span<const std::uint8_t> bytes(
            w.blocks.data() + static_cast<std::size_t>(o) * row_bytes,
            static_cast<std::size_t>(count) * row_bytes);
        for (std::int64_t r = 0; r < rows; ++r) {
          dot_quantized_rows(isa, bytes, inputs[static_cast<std::size_t>(r)],
                             std::span(ys + r * out_f + o, static_cast<std::size_t>(count)));
        }
      }
    });
    return y.reshape(out_dims);
  }
  if (rows <= kStreamRows) {
    const auto row_bytes = static_cast<std::size_t>(w.row_bytes());
    stream_rows(out_f, row_bytes, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t o = begin; o < end; ++o) {
        std::span<const std::uint8_t> bytes(
            w.blocks.data() + static_cast<std::size_t>(o) * row_bytes, row_bytes);
        for (std::int64_t r = 0; r < rows; ++r) {
          ys[r * out_f + o] = dot_blocks(w.format, bytes, xs + r * in_f);
        }
      }
    });
    return y.reshape(out_dims);
  }
  const std::int64_t panel = std::clamp<std::int64_t>(kPanelFloats / in_f, 1, out_f);
  at::Tensor dense = at::empty({panel, in_f}, x.options());
  for (std::int64_t first = 0; first < out_f; first += panel) {
    const std::int64_t count = std::min(panel, out_f - first);
    at::Tensor slice = dense.narrow(0, 0, count);
    dequantize_rows(w, first, count, slice.data_ptr<float>());
    y.narrow(1, first, count).copy_(at::mm(x2, slice.t()));
  }
  return y.reshape(out_dims);
}

at::Tensor dequantize_cpu(const QuantizedWeight& w) {
  check_blocks(w);
  std::vector<std::int64_t> dims(w.shape.begin(), w.shape.end());
  at::Tensor dense = at::empty(dims, at::TensorOptions().dtype(at::kFloat));
  dequantize_rows(w, 0, static_cast<std::int64_t>(w.rows()), dense.data_ptr<float>());
  return dense;
}

at::Tensor input_grad(const QuantizedWeight& weight, const at::Tensor& grad_res) {
  require_cpu(kOp, grad_res);
  const at::Tensor w = dequantize_cpu(weight);
  if (w.dim() != 2) {
    fail(fmt::format("{}: weight must be rank 2 [out_features, in_features], got {}", kOp,
                     dims_text(w.sizes())));
  }
  const std::int64_t out_f = w.size(0), in_f = w.size(1);
  if (grad_res.dim() == 0) {
    fail(fmt::format("{}: grad_res must have rank >= 1, got shape {}", kOp,
                     dims_text(grad_res.sizes())));
  }
  if (grad_res.size(-1) != out_f) {
    fail(fmt::format(
        "{}: grad_res's last dim ({}) must equal W's out_features ({}); grad_res shape {}, W "
        "shape [{}, {}]",
        kOp, grad_res.size(-1), out_f, dims_text(grad_res.sizes()), out_f, in_f));
  }
  const at::Tensor g = grad_res.reshape({-1, out_f}).to(at::kFloat);
  std::vector<std::int64_t> dims(grad_res.sizes().begin(), grad_res.sizes().end());
  dims.back() = in_f;
  return at::mm(g, w).reshape(dims).to(grad_res.scalar_type());
}

// The weight rides through autograd as a byte tensor over its blocks whose
// deleter holds the shared handle, so the graph node keeps it alive without
// a copy.
at::Tensor weight_handle(const std::shared_ptr<const QuantizedWeight>& weight) {
  auto* keep = new std::shared_ptr<const QuantizedWeight>(weight);
  return at::from_blob(
      const_cast<std::uint8_t*>(weight->blocks.data()),
      {static_cast<std::int64_t>(weight->blocks.size())}, [keep](void*) { delete keep; },
      at::TensorOptions().dtype(at::kByte));
}

struct QuantMatmulGradFn : torch::autograd::Function<QuantMatmulGradFn> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& x, const at::Tensor& handle,
                            const std::shared_ptr<const QuantizedWeight>& weight) {
    ctx->saved_data["weight"] = handle;
    ctx->saved_data["holder"] = reinterpret_cast<std::int64_t>(weight.get());
    return quant_matmul_cpu(x, *weight);
  }
  static variable_list backward(AutogradContext* ctx, variable_list grads) {
    // The handle tensor in saved_data keeps the weight alive, so the raw
    // pointer recorded beside it is valid for as long as the node is.
    const auto* weight =
        reinterpret_cast<const QuantizedWeight*>(ctx->saved_data["holder"].toInt());
    return {input_grad(*weight, grads[0]), at::Tensor(), at::Tensor()};
  }
};

}  // namespace

Result<at::Tensor> quantized_matmul(const at::Tensor& x, const QuantizedWeight& weight) {
  return guarded([&] { return quant_matmul_cpu(x, weight); });
}

Result<at::Tensor> dequantize_weight(const QuantizedWeight& weight) {
  return guarded([&] { return dequantize_cpu(weight); });
}

Result<at::Tensor> quant_matmul_input_grad(const QuantizedWeight& weight,
                                           const at::Tensor& grad_res) {
  return guarded([&] { return input_grad(weight, grad_res); });
}

Result<at::Tensor> apply_quant_matmul_grad(const at::Tensor& x, const QuantMatmulGrad& op) {
  if (!op.weight) {
    return std::unexpected(TavroError(TavroError::Other{fmt::format("{}: no weight", kOp)}));
  }
  return guarded([&] { return QuantMatmulGradFn::apply(x, weight_handle(op.weight), op.weight); });
}

}  // namespace tavro::kernels
