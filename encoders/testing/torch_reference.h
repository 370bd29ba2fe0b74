#pragma once

// Runs a python3-torch reference computation of torch_reference.py on named
// tensors and returns its named results (f64 on the host). The interpreter is
// Debian's /usr/bin/python3; a missing torch fails the test, never skips it.

#include <map>
#include <string>

#include <ATen/core/Tensor.h>

namespace tavro::encoders::testing {

std::map<std::string, at::Tensor> torch_reference(const std::string& op,
                                                  const std::map<std::string, at::Tensor>& inputs);

}  // namespace tavro::encoders::testing
