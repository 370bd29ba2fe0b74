#pragma once

// Two reductions that turn many vectors into one per group: a text
// encoder's per-token hidden states into one unit-length sentence embedding
// per row (the sentence-transformers pooling modes), and the rows of a value
// matrix into a fixed number of segments by sum, mean or maximum.

#include <cstdint>

#include <ATen/core/Tensor.h>

#include "encoders/encoder_error.h"

namespace tavro::encoders {

// hidden [batch, seq, width], mask [batch, seq] (1 real, 0 padding; any
// numeric dtype) -> [batch, width] in hidden's dtype, rows of unit L2 length
// (a pooled row of zeros stays zero).
[[nodiscard]] EncoderResult<at::Tensor> pool_sentence_embedding(const at::Tensor& hidden,
                                                                const at::Tensor& mask,
                                                                PoolingMode mode);

enum class SegmentReduce : std::uint8_t { Sum = 0, Mean = 1, Max = 2 };

// values [rows, width], ids [rows] (each below `segments`) -> [segments,
// width]; a segment without rows gives zeros. Sum keeps the values' dtype;
// Mean needs f32 values. Max reduces in place per segment, so its memory is
// that of the output.
[[nodiscard]] EncoderResult<at::Tensor> segment_aggregate(const at::Tensor& values,
                                                          const at::Tensor& ids,
                                                          std::uint64_t segments,
                                                          SegmentReduce reduce);

}  // namespace tavro::encoders
