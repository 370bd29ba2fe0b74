#include "lora/lora_linear.h"

#include <cmath>
#include <cstring>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "kernels/ops/ops.h"
#include "lora/tensor_util.h"

namespace tavro::lora {

namespace {

constexpr std::string_view kRankZero = "LoRA rank must be > 0";

bool is_floating(at::ScalarType t) {
  return t == at::kBFloat16 || t == at::kHalf || t == at::kFloat || t == at::kDouble;
}

bool fused_dtype(at::ScalarType t) {
  return t == at::kBFloat16 || t == at::kHalf || t == at::kFloat;
}

at::Tensor host_values(const std::vector<float>& values, at::IntArrayRef shape, at::Device device) {
  at::Tensor host = at::empty(shape, at::TensorOptions().dtype(at::kFloat));
  std::memcpy(host.data_ptr<float>(), values.data(), values.size() * sizeof(float));
  return device.is_cpu() ? host : host.to(device);
}

// Registers the pair under the builder's prefix; seeds it when this call
// registered it in `variables`.
LoraResult<std::pair<at::Tensor, at::Tensor>> register_pair(VarMap& variables,
                                                            const ParamBuilder& builder,
                                                            const LoraInit& init,
                                                            std::uint64_t in_features,
                                                            std::uint64_t out_features) {
  std::string name_a = builder.full_name("lora_a");
  std::string name_b = builder.full_name("lora_b");
  bool pre_existing = variables.contains(name_a) || variables.contains(name_b);
  auto rank = static_cast<std::int64_t>(init.rank);
  auto in = static_cast<std::int64_t>(in_features);
  auto out = static_cast<std::int64_t>(out_features);
  auto a = builder.get_with_init("lora_a", {rank, in}, VariableInit::constant(0.0));
  if (!a) return tensor_error(a.error());
  auto b = builder.get_with_init("lora_b", {out, rank}, VariableInit::constant(0.0));
  if (!b) return tensor_error(b.error());
  bool now_registered = variables.contains(name_a) && variables.contains(name_b);
  if (now_registered && pre_existing) {
    return config_error(fmt::format(
        "LoRA adapter key collision: `{}` / `{}` were already registered in this variable map "
        "before this site was built. Two sites cannot share an adapter key — the second would "
        "alias the first's variables instead of getting its own. Give each site a distinct "
        "parameter-builder prefix.",
        name_a, name_b));
  }
  if (now_registered) {
    std::vector<float> va, vb;
    if (init.gaussian) {
      va = gaussian_init_values(derive_param_seed(init.init_seed, name_a), init.rank * in_features);
      vb =
          gaussian_init_values(derive_param_seed(init.init_seed, name_b), out_features * init.rank);
    } else {
      va = uniform_init_values(derive_param_seed(init.init_seed, name_a), init.rank * in_features,
                               in_features);
      vb = zero_init_values(out_features * init.rank);
    }
    auto ta = guard_tensor([&] { return host_values(va, {rank, in}, builder.device()); });
    if (!ta) return std::unexpected(ta.error());
    auto tb = guard_tensor([&] { return host_values(vb, {out, rank}, builder.device()); });
    if (!tb) return std::unexpected(tb.error());
    if (auto s = set_seeded_var(variables, name_a, *ta); !s) return std::unexpected(s.error());
    if (auto s = set_seeded_var(variables, name_b, *tb); !s) return std::unexpected(s.error());
  }
  return std::pair{*a, *b};
}

LoraResult<void> finish_base(const FrozenBase& base, bool& weight_is_variable,
                             std::optional<at::Tensor>& pack, std::uint64_t out,
                             std::uint64_t rank) {
  auto variable = check_base_weight(base);
  if (!variable) return std::unexpected(variable.error());
  weight_is_variable = *variable;
  if (const PlainLinear* p = base.plain()) {
    auto got = frozen_bias_pack(p->bias, p->weight.scalar_type(), out, rank);
    if (!got) return std::unexpected(got.error());
    pack = std::move(*got);
  }
  return {};
}

}  // namespace

LoraResult<double> lora_scaling(std::uint64_t rank, bool use_rslora, double lora_alpha) {
  if (rank == 0) return config_error(std::string(kRankZero));
  auto r = static_cast<double>(rank);
  return use_rslora ? lora_alpha / std::sqrt(r) : lora_alpha / r;
}

LoraResult<LoraLinear> LoraLinear::create(FrozenBase base, const LoraInit& init, VarMap& variables,
                                          const ParamBuilder& builder) {
  if (init.rank == 0) return config_error(std::string(kRankZero));
  auto in = base.in_features();
  if (!in) return std::unexpected(in.error());
  auto out = base.out_features();
  if (!out) return std::unexpected(out.error());
  // Ranks arrive from job specs and adapter files, and the seeded values are
  // filled on the host: a rank beyond the base's own rank adds nothing and
  // could ask for terabytes.
  std::uint64_t bound = std::min(*in, *out);
  if (init.rank > bound) {
    return config_error(
        fmt::format("LoRA rank {} must not exceed min(in_features, out_features) = {} at `{}`",
                    init.rank, bound, builder.prefix()));
  }
  LoraLinear layer(std::move(base));
  layer.in_features_ = *in;
  layer.out_features_ = *out;
  layer.rank_ = init.rank;
  auto pair = register_pair(variables, builder, init, *in, *out);
  if (!pair) return std::unexpected(pair.error());
  layer.lora_a_ = pair->first;
  layer.lora_b_ = pair->second;
  if (init.dropout_configured) {
    float p = init.dropout;
    if (!(p >= 0.0f && p < 1.0f)) {
      return config_error(fmt::format("lora_dropout must be in [0.0, 1.0), got {}", p));
    }
    layer.dropout_ = p;
  }
  auto scaling = lora_scaling(init.rank, init.use_rslora, init.lora_alpha);
  if (!scaling) return std::unexpected(scaling.error());
  layer.scaling_ = *scaling;
  if (init.dropout_configured && init.dropout > 0.0f) {
    layer.stream_ = std::make_shared<DropoutStream>(init.dropout_seed, builder.path());
  }
  if (auto s =
          finish_base(layer.base_, layer.weight_is_variable_, layer.bias_pack_, *out, init.rank);
      !s) {
    return std::unexpected(s.error());
  }
  layer.training_ = true;
  layer.dropout_switch_ = true;
  return layer;
}

LoraResult<LoraLinear> LoraLinear::from_parts(FrozenBase base, at::Tensor lora_a, at::Tensor lora_b,
                                              bool use_rslora, double lora_alpha) {
  if (lora_a.dim() == 0) {
    return config_error(
        "LoraLinear::from_parts: lora_a has no dimensions, so its rank cannot be read");
  }
  auto rank = static_cast<std::uint64_t>(lora_a.size(0));
  auto scaling = lora_scaling(rank, use_rslora, lora_alpha);
  if (!scaling) return std::unexpected(scaling.error());
  auto in = base.in_features();
  if (!in) return std::unexpected(in.error());
  auto out = base.out_features();
  if (!out) return std::unexpected(out.error());
  LoraLinear layer(std::move(base));
  layer.rank_ = rank;
  layer.scaling_ = *scaling;
  layer.in_features_ = *in;
  layer.out_features_ = *out;
  layer.lora_a_ = std::move(lora_a);
  layer.lora_b_ = std::move(lora_b);
  if (auto s = finish_base(layer.base_, layer.weight_is_variable_, layer.bias_pack_, *out, rank);
      !s) {
    return std::unexpected(s.error());
  }
  layer.training_ = false;
  layer.dropout_switch_ = true;
  return layer;
}

std::optional<std::string_view> LoraLinear::admission_predicate(const at::Tensor& x) const {
  const PlainLinear* p = base_.plain();
  if (!p) return std::nullopt;
  if (p->bias && !bias_pack_) return "bias_is_frozen_leaf";
  if (lora_a_.scalar_type() != at::kFloat) return "lora_ab_dtype_f32";
  if (!x.device().is_cpu()) return "device_is_cpu_or_cuda";
  if (x.dim() != 2 && x.dim() != 3) return "x_rank_2_or_3";
  if (!p->weight.is_contiguous()) return "w_contiguous";
  if (p->weight.dim() == 0 || p->weight.size(0) < 1) return "out_features_ge_1";
  if (!fused_dtype(x.scalar_type()) || x.scalar_type() != p->weight.scalar_type()) {
    return "base_dtype_f32_bf16_or_f16_matched";
  }
  return kernels::kDomainOk;
}

LoraResult<at::Tensor> LoraLinear::forward(const at::Tensor& x) const {
  std::optional<DropoutDescriptor> descriptor;
  if (dropout_ && stream_ && training_ && dropout_switch_ && *dropout_ > 0.0f) {
    auto d = stream_->next(*dropout_);
    if (!d) return std::unexpected(d.error());
    descriptor = *d;
  }
  at::Tensor a = training_ ? lora_a_ : lora_a_.detach();
  at::Tensor b = training_ ? lora_b_ : lora_b_.detach();
  // A kept-quantized base has no fused form; on the CPU the fused form
  // measured slower than the eager composition, so neither asks admission.
  std::optional<std::string_view> predicate = admission_predicate(x);
  if (!predicate || x.device().is_cpu()) return eager_forward(x, a, b, descriptor);
  static kernels::OpCounters& counters = kernels::op_counters("lora_linear_fused");
  auto decision = kernels::admit(kernels::strict_admission(), kernels::kLowRankResidualLinearEntry,
                                 *predicate, *predicate == kernels::kDomainOk, counters);
  if (!decision) return std::unexpected(LoraError(LoraError::EpilogueAdmission{decision.error()}));
  if (*decision == kernels::Admission::Fused) return fused_forward(x, a, b, descriptor);
  return eager_forward(x, a, b, descriptor);
}

LoraResult<at::Tensor> LoraLinear::fused_forward(const at::Tensor& x, const at::Tensor& a,
                                                 const at::Tensor& b,
                                                 const std::optional<DropoutDescriptor>& d) const {
  auto pack = guard_tensor([&] {
    std::vector<at::Tensor> parts{a.t(), b};
    if (bias_pack_) parts.push_back(*bias_pack_);
    return at::cat(parts, 0).contiguous();
  });
  if (!pack) return std::unexpected(pack.error());
  std::optional<kernels::LowRankDropout> dropout;
  if (d) dropout = kernels::LowRankDropout{d->seed, d->layer_id, d->counter, d->p};
  auto op =
      kernels::make_low_rank_residual_linear(in_features_, out_features_, rank_, dropout,
                                             weight_is_variable_, static_cast<float>(scaling_));
  if (!op) return tensor_error(op.error().display());
  op->has_bias = bias_pack_.has_value();
  auto y = kernels::apply_low_rank_residual_linear(x, base_.plain()->weight, *pack, *op);
  if (!y) return tensor_error(y.error().display());
  return *y;
}

LoraResult<at::Tensor> LoraLinear::eager_forward(const at::Tensor& x, const at::Tensor& a,
                                                 const at::Tensor& b,
                                                 const std::optional<DropoutDescriptor>& d) const {
  auto y_base = base_.forward(x);
  if (!y_base) return std::unexpected(y_base.error());
  auto x_a =
      guard_tensor([&] { return x.scalar_type() == a.scalar_type() ? x : x.to(a.scalar_type()); });
  if (!x_a) return std::unexpected(x_a.error());
  at::Tensor x_d = *x_a;
  if (d) {
    auto op = kernels::make_dropout_op(d->seed, d->layer_id, d->counter, d->p);
    if (!op) return tensor_error(op.error().display());
    auto dropped = kernels::apply_dropout(x_d, *op);
    if (!dropped) return tensor_error(dropped.error().display());
    x_d = *dropped;
  }
  // The scaling is applied to the rank-wide product, a fraction of the work
  // of scaling the output.
  auto y_lora = guard_tensor([&] { return at::matmul(at::matmul(x_d, a.t()) * scaling_, b.t()); });
  if (!y_lora) return std::unexpected(y_lora.error());
  at::ScalarType tb = y_base->scalar_type(), tl = y_lora->scalar_type();
  if (!is_floating(tb) || !is_floating(tl)) {
    return config_error(fmt::format(
        "eager_epilogue: unsupported dtype pair ({}, {}) — both operands must be a floating dtype "
        "(F64/F32/F16/BF16)",
        dtype_name(tb), dtype_name(tl)));
  }
  at::ScalarType sum = (tb == at::kDouble || tl == at::kDouble) ? at::kDouble : at::kFloat;
  return guard_tensor([&] {
    // Both already in the sum's dtype: add into the plain base's output,
    // which nothing else holds (the product's backward keeps its inputs
    // only). A kept-quantized base's output belongs to its custom op.
    if (tb == sum && tl == sum && base_.plain() && !y_base->is_view()) {
      return y_base->add_(*y_lora);
    }
    return (y_base->to(sum) + y_lora->to(sum)).to(tb);
  });
}

LoraResult<void> LoraLinear::load_weights(const std::optional<at::Tensor>& saved_a,
                                          const std::optional<at::Tensor>& saved_b) {
  auto install = [](std::string_view name, const at::Tensor& saved,
                    at::Tensor& current) -> LoraResult<void> {
    if (saved.sizes() != current.sizes()) {
      return config_error(fmt::format("load_weights: saved {} has shape {}, this site holds {}",
                                      name, dims_text(saved.sizes()), dims_text(current.sizes())));
    }
    auto converted =
        guard_tensor([&] { return saved.to(current.device()).to(current.scalar_type()); });
    if (!converted) return std::unexpected(converted.error());
    if (training_role(current) == TrainingRole::Variable) {
      auto done = guard_tensor([&] {
        at::NoGradGuard no_grad;
        current.copy_(*converted);
        return true;
      });
      if (!done) return std::unexpected(done.error());
    } else {
      current = *converted;
    }
    return {};
  };
  if (saved_a) {
    if (auto s = install("lora_a", *saved_a, lora_a_); !s) return s;
  }
  if (saved_b) {
    if (auto s = install("lora_b", *saved_b, lora_b_); !s) return s;
  }
  return {};
}

std::optional<std::uint64_t> LoraLinear::dropout_position() const {
  if (!stream_) return std::nullopt;
  return stream_->position();
}

void LoraLinear::set_dropout_position(std::uint64_t counter) {
  if (stream_) stream_->set_position(counter);
}

LoraResult<at::Tensor> AdaptedLinear::forward(const at::Tensor& x) const {
  if (const LoraLinear* l = lora()) return l->forward(x);
  return std::get<FrozenBase>(slot_).forward(x);
}

const FrozenBase& AdaptedLinear::base() const {
  if (const LoraLinear* l = lora()) return l->base();
  return std::get<FrozenBase>(slot_);
}

LoraResult<TensorMap> AdaptedLinear::named_adapter_tensors(std::string_view prefix) const {
  TensorMap out;
  const LoraLinear* l = lora();
  if (!l) return out;
  auto copy = [](const at::Tensor& t) {
    return guard_tensor([&] { return t.detach().to(at::kCPU).clone(); });
  };
  auto a = copy(l->lora_a());
  if (!a) return std::unexpected(a.error());
  out.emplace(fmt::format("{}.lora_a", prefix), *a);
  auto b = copy(l->lora_b());
  if (!b) return std::unexpected(b.error());
  out.emplace(fmt::format("{}.lora_b", prefix), *b);
  return out;
}

std::vector<at::Tensor> AdaptedLinear::adapter_tensors() const {
  if (const LoraLinear* l = lora()) return {l->lora_a(), l->lora_b()};
  return {};
}

LoraResult<void> AdaptedLinear::load_adapter_tensors(const TensorMap& tensors,
                                                     std::string_view prefix) {
  LoraLinear* l = lora();
  if (!l) return {};
  auto find = [&](std::string_view local) -> std::optional<at::Tensor> {
    auto it = tensors.find(fmt::format("{}.{}", prefix, local));
    if (it == tensors.end()) return std::nullopt;
    return it->second;
  };
  return l->load_weights(find("lora_a"), find("lora_b"));
}

void AdaptedLinear::save_dropout_state(std::string_view prefix, CounterMap& counters) const {
  const LoraLinear* l = lora();
  if (!l) return;
  if (auto position = l->dropout_position()) {
    counters[fmt::format("{}.dropout", prefix)] = *position;
  }
}

void AdaptedLinear::restore_dropout_state(std::string_view prefix, const CounterMap& counters) {
  LoraLinear* l = lora();
  if (!l) return;
  auto it = counters.find(fmt::format("{}.dropout", prefix));
  if (it != counters.end()) l->set_dropout_position(it->second);
}

}  // namespace tavro::lora
