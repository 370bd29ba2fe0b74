#include "encoders/pooling.h"

#include <limits>

#include <ATen/ATen.h>
#include <fmt/format.h>

namespace tavro::encoders {

namespace {

constexpr double kF32Max = std::numeric_limits<float>::max();

at::Tensor expand_attention_mask(const at::Tensor& mask, const at::Tensor& hidden) {
  return mask.to(at::kFloat).unsqueeze(-1).expand(hidden.sizes());
}

}  // namespace

EncoderResult<at::Tensor> pool_sentence_embedding(const at::Tensor& hidden, const at::Tensor& mask,
                                                  PoolingMode mode) {
  return guard_encoder([&] {
    at::ScalarType dtype = hidden.scalar_type();
    at::Tensor pooled;
    switch (mode) {
      case PoolingMode::Mean: {
        at::Tensor m = expand_attention_mask(mask, hidden);
        at::Tensor summed = (hidden * m.to(dtype)).sum(1);
        at::Tensor counts = m.sum(1).clamp(1.0, kF32Max).to(dtype);
        pooled = summed / counts;
        break;
      }
      case PoolingMode::Cls: pooled = hidden.select(1, 0); break;
      case PoolingMode::Max: {
        at::Tensor keep = mask.to(at::kByte).unsqueeze(-1).expand(hidden.sizes());
        double fill_value = dtype == at::kHalf ? -65504.0 : -1e30;
        at::Tensor fill =
            at::full(hidden.sizes(), fill_value, hidden.options().dtype(at::kFloat)).to(dtype);
        pooled = at::where(keep != 0, hidden, fill).amax(1);
        break;
      }
      case PoolingMode::WeightedMean: {
        at::Tensor w = at::arange(1, hidden.size(1) + 1, hidden.options().dtype(at::kFloat))
                           .reshape({1, hidden.size(1), 1});
        at::Tensor wm = expand_attention_mask(mask, hidden) * w;
        at::Tensor summed = (hidden * wm.to(dtype)).sum(1);
        at::Tensor denominator = wm.sum(1).clamp(1.0, kF32Max).to(dtype);
        pooled = summed / denominator;
        break;
      }
    }
    double eps = pooled.scalar_type() == at::kHalf ? 1e-4 : 1e-12;
    at::Tensor norm = (pooled * pooled).sum(-1, true).sqrt().clamp(eps, kF32Max);
    return pooled / norm;
  });
}

EncoderResult<at::Tensor> segment_aggregate(const at::Tensor& values, const at::Tensor& ids,
                                            std::uint64_t segments, SegmentReduce reduce) {
  if (values.dim() != 2 || ids.dim() != 1) {
    return encoder_tensor_error(fmt::format(
        "segment_aggregate: values must be [rows, width] and segment_ids [rows], got {} and {}",
        lora::dims_text(values.sizes()), lora::dims_text(ids.sizes())));
  }
  if (ids.size(0) != values.size(0)) {
    return encoder_config_error(
        fmt::format("segment_aggregate: segment_ids length {} must equal values rows {}",
                    ids.size(0), values.size(0)));
  }
  if (segments > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return encoder_config_error(
        fmt::format("segment_aggregate: {} segments cannot be held", segments));
  }
  auto s = static_cast<std::int64_t>(segments);
  std::int64_t rows = values.size(0), width = values.size(1);
  if (rows == 0) return guard_encoder([&] { return at::zeros({s, width}, values.options()); });
  auto index = guard_encoder([&] { return ids.to(at::kLong); });
  if (!index) return std::unexpected(index.error());
  // An id at or beyond the segment count would write outside the output.
  auto extremes = guard_encoder([&] {
    return std::pair{index->min().item<std::int64_t>(), index->max().item<std::int64_t>()};
  });
  if (!extremes) return std::unexpected(extremes.error());
  for (std::int64_t id : {extremes->first, extremes->second}) {
    if (id < 0 || id >= s) {
      return encoder_config_error(fmt::format(
          "segment_aggregate: segment id {} is not below the segment count {}", id, segments));
    }
  }
  return guard_encoder([&] {
    switch (reduce) {
      case SegmentReduce::Sum:
        return at::zeros({s, width}, values.options()).index_add_(0, *index, values);
      case SegmentReduce::Mean: {
        TORCH_CHECK(values.scalar_type() == at::kFloat,
                    "segment_aggregate: the mean needs F32 values, got ", values.scalar_type());
        at::Tensor sums = at::zeros({s, width}, values.options()).index_add_(0, *index, values);
        at::Tensor counts = at::zeros({s, 1}, values.options())
                                .index_add_(0, *index, at::ones({rows, 1}, values.options()));
        return sums / counts.clamp_min(1.0);
      }
      case SegmentReduce::Max: break;
    }
    // Segments without rows keep the zeros they start with.
    return at::zeros({s, width}, values.options())
        .scatter_reduce(0, index->unsqueeze(1).expand({rows, width}), values, "amax", false);
  });
}

}  // namespace tavro::encoders
