#pragma once

// Small tensor helpers the adapter layers and the encoder blocks share: the
// texts errors print for shapes and dtypes, the training role of a tensor,
// and the one place where the tensor library's exceptions become values.

#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>

#include "lora/lora_error.h"

namespace tavro::lora {

// "[2, 3]"; "[]" for a scalar.
std::string dims_text(at::IntArrayRef dims);
// Dtype names as error texts print them: F32, F16, BF16, F64, U8, I64 ...
std::string dtype_name(at::ScalarType t);

// How a tensor takes part in training.
enum class TrainingRole { Variable, FrozenLeaf, Tracked };
TrainingRole training_role(const at::Tensor& t);

// The library's message without the C++ backtrace it appends in debug
// builds.
std::string exception_text(const std::exception& e);

// Runs `body`; an exception of the tensor library becomes the tensor kind.
template <typename F>
auto guard_tensor(F&& body) -> LoraResult<decltype(body())> {
  try {
    return body();
  } catch (const std::exception& e) {
    return tensor_error(exception_text(e));
  }
}

}  // namespace tavro::lora
