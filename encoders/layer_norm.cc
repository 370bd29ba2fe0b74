#include "encoders/layer_norm.h"

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "kernels/ops/ops.h"

namespace tavro::encoders {

namespace {

constexpr std::string_view kCollision =
    "LayerNorm::new: prefix `{}` carries BOTH `{}` and the legacy `{}` for its {} axis -- refusing "
    "the collision rather than guessing which is authoritative; drop one of the two tensors from "
    "the checkpoint (see ci/scripts/perf/convert_legacy_bert_checkpoint, which has the same "
    "output-name collision property)";

// Which of the modern and legacy names a legacy-layout prefix uses.
EncoderResult<std::string_view> legacy_name(const lora::ParamBuilder& scope,
                                            std::string_view modern, std::string_view legacy,
                                            std::string_view axis) {
  bool has_modern = scope.contains(modern), has_legacy = scope.contains(legacy);
  if (has_modern && has_legacy) {
    return encoder_config_error(
        fmt::format(fmt::runtime(kCollision), scope.prefix(), modern, legacy, axis));
  }
  if (!has_modern && has_legacy) return legacy;
  return modern;
}

// Whether a forward computes this parameter's gradient; a tracked
// non-variable is refused.
EncoderResult<bool> gradient_needed(const at::Tensor& t, std::string_view which) {
  switch (lora::training_role(t)) {
    case lora::TrainingRole::Variable: return true;
    case lora::TrainingRole::FrozenLeaf: return false;
    case lora::TrainingRole::Tracked: break;
  }
  return encoder_config_error(fmt::format(
      "LayerNorm: {0} is a TRACKED tensor (carries an Op) but is not a variable -- a LayerNorm "
      "affine parameter must be either a true frozen leaf or an explicitly trainable variable; a "
      "tracked non-variable {0} would silently lose its own gradient contribution",
      which));
}

}  // namespace

EncoderResult<LayerNorm> LayerNorm::create(std::uint64_t size, bool with_bias,
                                           const lora::ParamBuilder& scope, double eps) {
  auto n = static_cast<std::int64_t>(size);
  std::string prefix = scope.prefix();
  const auto& path = scope.path();
  if (!path.empty() && path.back() == "LayerNorm") {
    auto weight_name = legacy_name(scope, "weight", "gamma", "weight");
    if (!weight_name) return std::unexpected(weight_name.error());
    std::string_view bias_name = "bias";
    if (with_bias) {
      auto b = legacy_name(scope, "bias", "beta", "bias");
      if (!b) return std::unexpected(b.error());
      bias_name = *b;
    }
    auto weight = scope.get_with_init(*weight_name, {n}, lora::VariableInit::constant(1.0));
    if (!weight) {
      return encoder_config_error(fmt::format(
          "LayerNorm::new: failed to load the weight axis at prefix `{}` (tried modern `weight` "
          "and legacy `gamma`): {}",
          prefix, weight.error()));
    }
    std::optional<at::Tensor> bias;
    if (with_bias) {
      auto b = scope.get_with_init(bias_name, {n}, lora::VariableInit::constant(0.0));
      if (!b) {
        return encoder_config_error(fmt::format(
            "LayerNorm::new: failed to load the bias axis at prefix `{}` (tried modern `bias` and "
            "legacy `beta`): {}",
            prefix, b.error()));
      }
      bias = *b;
    }
    return LayerNorm(*weight, bias, eps);
  }
  auto weight = scope.get_with_init("weight", {n}, lora::VariableInit::constant(1.0));
  if (!weight) return encoder_tensor_error(weight.error());
  std::optional<at::Tensor> bias;
  if (with_bias) {
    auto b = scope.get_with_init("bias", {n}, lora::VariableInit::constant(0.0));
    if (!b) return encoder_tensor_error(b.error());
    bias = *b;
  }
  return LayerNorm(*weight, bias, eps);
}

EncoderResult<at::Tensor> LayerNorm::forward(const at::Tensor& x) const {
  std::string_view predicate = kernels::layer_norm_predicate(x, weight_, bias_);
  auto dgamma = gradient_needed(weight_, "weight");
  if (!dgamma) return std::unexpected(dgamma.error());
  bool dbeta = false;
  if (bias_) {
    auto got = gradient_needed(*bias_, "bias");
    if (!got) return std::unexpected(got.error());
    dbeta = *got;
  }
  static kernels::OpCounters& counters = kernels::op_counters("layer_norm_fused");
  bool holds = predicate == kernels::kDomainOk;
  // On the CPU the fused kernel is the bit-exact single-threaded reference,
  // several times slower than the library's layer norm, so it is not asked
  // for there; strict mode still refuses what it could not take.
  if (x.device().is_cpu() && (holds || !kernels::strict_admission())) return library(x);
  auto decision = kernels::admit(kernels::strict_admission(), kernels::kLayerNormEntry, predicate,
                                 holds, counters);
  if (!decision) return encoder_kernel_error(decision.error());
  if (*decision == kernels::Admission::Eager) return slow(x);
  auto y = bias_ ? kernels::apply_layer_norm_biased(x, weight_, *bias_, {eps_, *dgamma, dbeta})
                 : kernels::apply_layer_norm(x, weight_, {eps_, *dgamma});
  if (!y) return encoder_tensor_error(y.error());
  return *y;
}

EncoderResult<at::Tensor> LayerNorm::library(const at::Tensor& x) const {
  if (auto checked = check_dtypes(x); !checked) return std::unexpected(checked.error());
  return guard_encoder([&] {
    return at::layer_norm(x, {x.size(-1)}, weight_, bias_ ? *bias_ : at::Tensor(), eps_);
  });
}

EncoderResult<at::Tensor> LayerNorm::slow(const at::Tensor& x) const {
  if (auto checked = check_dtypes(x); !checked) return std::unexpected(checked.error());
  return guard_encoder([&] {
    at::ScalarType work = (x.scalar_type() == at::kBFloat16 || x.scalar_type() == at::kHalf)
                              ? at::kFloat
                              : x.scalar_type();
    auto h = static_cast<double>(x.size(-1));
    at::Tensor x32 = x.to(work);
    at::Tensor mean = x32.sum(-1, true) / h;
    at::Tensor xc = x32 - mean;
    at::Tensor var = (xc * xc).sum(-1, true) / h;
    at::Tensor r = 1.0 / at::sqrt(var + eps_);
    at::Tensor y = xc * r * weight_.to(work);
    if (bias_) y = y + bias_->to(work);
    return y.to(x.scalar_type());
  });
}

EncoderResult<void> LayerNorm::check_dtypes(const at::Tensor& x) const {
  if (x.scalar_type() != weight_.scalar_type()) {
    return encoder_config_error(fmt::format(
        "LayerNorm::slow: weight dtype {} does not match x dtype {} -- refusing rather than "
        "silently upcasting a mismatched-dtype weight into `internal_dtype` (mirrors only the "
        "MATCHING half of `fused_admission_predicate`'s "
        "`dtype_f32_bf16_or_f16_matching_between_x_and_weight` check -- slow() itself accepts any "
        "dtype `internal_dtype` handles, not just F32/BF16/F16)",
        lora::dtype_name(weight_.scalar_type()), lora::dtype_name(x.scalar_type())));
  }
  if (bias_ && bias_->scalar_type() != x.scalar_type()) {
    return encoder_config_error(fmt::format(
        "LayerNorm::slow: bias dtype {} does not match x dtype {} -- same domain-validity refusal "
        "as the weight check above",
        lora::dtype_name(bias_->scalar_type()), lora::dtype_name(x.scalar_type())));
  }
  return {};
}

}  // namespace tavro::encoders
