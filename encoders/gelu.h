#pragma once

// The one exact GELU of the encoder towers, x * 0.5 * (1 + erf(x / sqrt 2)).
// On the CPU the library's own GELU always runs (the fused CPU form measured
// slower); elsewhere the kernel admission chooses.

#include <ATen/core/Tensor.h>

#include "encoders/encoder_error.h"

namespace tavro::encoders {

[[nodiscard]] EncoderResult<at::Tensor> gelu_erf_dispatch(const at::Tensor& x);

}  // namespace tavro::encoders
