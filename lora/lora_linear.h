#pragma once

// A low-rank adapter over a frozen base linear:
//   y = base(x) + scaling * ((dropout(x) lora_a^T) lora_b^T)
// with lora_a [rank, in_features] and lora_b [out_features, rank] in f32,
// dropout only while training. Off the CPU, the update runs through the
// fused kernel when admission allows (plain bases only); on the CPU, where
// the fused form measured slower, and for kept-quantized bases it runs as an
// eager composition without asking admission. Every linear site of a tower
// is an AdaptedLinear: the bare base, or a LoraLinear.
//
// Forwards of one layer may run concurrently: the only state they share is
// the dropout stream's atomic counter. The training flag and dropout switch
// are written between passes.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <ATen/core/Tensor.h>

#include "lora/frozen_base.h"
#include "lora/lora_error.h"
#include "lora/seeded.h"
#include "lora/var_store.h"

namespace tavro::lora {

// lora_alpha / rank, or lora_alpha / sqrt(rank) with rsLoRA.
[[nodiscard]] LoraResult<double> lora_scaling(std::uint64_t rank, bool use_rslora,
                                              double lora_alpha);

struct LoraInit {
  std::uint64_t rank = 0;
  bool use_rslora = false;
  bool gaussian = false;
  bool dropout_configured = false;
  double lora_alpha = 0.0;
  float dropout = 0.0f;
  std::uint64_t init_seed = 0;
  std::uint64_t dropout_seed = 0;
};

class LoraLinear {
 public:
  // Reads or creates lora_a and lora_b under `builder`: through a builder
  // over `variables` they are registered and seeded; through any other (an
  // adapter file) the stored values stand.
  [[nodiscard]] static LoraResult<LoraLinear> create(FrozenBase base, const LoraInit& init,
                                                     VarMap& variables,
                                                     const ParamBuilder& builder);
  // A layer restored from saved parts: no dropout, training off.
  [[nodiscard]] static LoraResult<LoraLinear> from_parts(FrozenBase base, at::Tensor lora_a,
                                                         at::Tensor lora_b, bool use_rslora,
                                                         double lora_alpha);

  [[nodiscard]] LoraResult<at::Tensor> forward(const at::Tensor& x) const;

  // The name of the first admission predicate that fails for x, or
  // "domain_ok"; a quantized base asks no admission and answers none.
  std::optional<std::string_view> admission_predicate(const at::Tensor& x) const;

  const FrozenBase& base() const { return base_; }
  const at::Tensor& lora_a() const { return lora_a_; }
  const at::Tensor& lora_b() const { return lora_b_; }
  double scaling() const { return scaling_; }
  std::uint64_t rank() const { return rank_; }
  std::uint64_t in_features() const { return in_features_; }
  std::uint64_t out_features() const { return out_features_; }
  const std::optional<at::Tensor>& bias_pack() const { return bias_pack_; }
  bool weight_is_variable() const { return weight_is_variable_; }

  bool training() const { return training_; }
  void set_training(bool on) { training_ = on; }
  bool dropout_switch() const { return dropout_switch_; }
  void set_dropout_switch(bool on) { dropout_switch_ = on; }

  // Saved tensors put in place: shapes must match; a variable is
  // overwritten in place, anything else replaced.
  [[nodiscard]] LoraResult<void> load_weights(const std::optional<at::Tensor>& saved_a,
                                              const std::optional<at::Tensor>& saved_b);
  std::optional<std::uint64_t> dropout_position() const;
  void set_dropout_position(std::uint64_t counter);
  const DropoutStream* dropout_stream() const { return stream_.get(); }

 private:
  LoraLinear(FrozenBase base) : base_(std::move(base)) {}
  LoraResult<at::Tensor> fused_forward(const at::Tensor& x, const at::Tensor& a,
                                       const at::Tensor& b,
                                       const std::optional<DropoutDescriptor>& d) const;
  LoraResult<at::Tensor> eager_forward(const at::Tensor& x, const at::Tensor& a,
                                       const at::Tensor& b,
                                       const std::optional<DropoutDescriptor>& d) const;

  FrozenBase base_;
  std::shared_ptr<DropoutStream> stream_;
  std::optional<float> dropout_;
  at::Tensor lora_a_;
  at::Tensor lora_b_;
  double scaling_ = 0.0;
  std::uint64_t in_features_ = 0;
  std::uint64_t out_features_ = 0;
  std::uint64_t rank_ = 0;
  std::optional<at::Tensor> bias_pack_;
  bool training_ = true;
  bool dropout_switch_ = true;
  bool weight_is_variable_ = false;
};

using TensorMap = std::map<std::string, at::Tensor>;
using CounterMap = std::map<std::string, std::uint64_t>;

class AdaptedLinear {
 public:
  AdaptedLinear(FrozenBase base) : slot_(std::move(base)) {}
  AdaptedLinear(LoraLinear lora) : slot_(std::move(lora)) {}

  [[nodiscard]] LoraResult<at::Tensor> forward(const at::Tensor& x) const;

  LoraLinear* lora() { return std::get_if<LoraLinear>(&slot_); }
  const LoraLinear* lora() const { return std::get_if<LoraLinear>(&slot_); }
  const FrozenBase& base() const;

  // Adapter tensors by name: "{prefix}.lora_a", "{prefix}.lora_b" (host
  // copies); nothing for a plain slot.
  [[nodiscard]] LoraResult<TensorMap> named_adapter_tensors(std::string_view prefix) const;
  // The layer's own tensors, for the trainable set.
  std::vector<at::Tensor> adapter_tensors() const;
  [[nodiscard]] LoraResult<void> load_adapter_tensors(const TensorMap& tensors,
                                                      std::string_view prefix);
  // "{prefix}.dropout": the layer's forward counter, for layers with a
  // dropout stream.
  void save_dropout_state(std::string_view prefix, CounterMap& counters) const;
  void restore_dropout_state(std::string_view prefix, const CounterMap& counters);

 private:
  std::variant<FrozenBase, LoraLinear> slot_;
};

}  // namespace tavro::lora
