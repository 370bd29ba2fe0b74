#include "encoders/gelu.h"

#include <ATen/ATen.h>

#include "kernels/ops/ops.h"

namespace tavro::encoders {

EncoderResult<at::Tensor> gelu_erf_dispatch(const at::Tensor& x) {
  if (x.device().is_cpu()) return guard_encoder([&] { return at::gelu(x); });
  static kernels::OpCounters& counters = kernels::op_counters("gelu_erf_fused");
  std::string_view predicate = kernels::gelu_erf_predicate(x);
  auto decision = kernels::admit(kernels::strict_admission(), kernels::kGeluErfEntry, predicate,
                                 predicate == kernels::kDomainOk, counters);
  if (!decision) return encoder_kernel_error(decision.error());
  if (*decision == kernels::Admission::Fused) {
    auto y = kernels::apply_gelu_erf(x);
    if (!y) return encoder_tensor_error(y.error());
    return *y;
  }
  return guard_encoder([&] { return at::gelu(x); });
}

}  // namespace tavro::encoders
