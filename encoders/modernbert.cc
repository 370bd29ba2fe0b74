#include "encoders/modernbert.h"

#include <cmath>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "encoders/pooling.h"
#include "encoders/weight_loading.h"
#include "kernels/admission.h"
#include "kernels/ops/ops.h"

namespace tavro::encoders {

namespace {

constexpr std::array<std::string_view, 4> kWeightPaths = {"attn.Wqkv", "attn.Wo", "mlp.Wi",
                                                          "mlp.Wo"};
constexpr std::int64_t kBlockMaxSeq = 4096;
constexpr std::int64_t kMemEfficientMaxSeq = 131072;

float inverse_sqrt(std::int64_t head_dim) {
  return 1.0f / std::sqrt(static_cast<float>(head_dim));
}

}  // namespace

// --- rotary tables ------------------------------------------------------

EncoderResult<std::shared_ptr<RopeTables>> RopeTables::create(std::uint64_t head_dim,
                                                              std::uint64_t positions,
                                                              at::Device device, double theta) {
  if (head_dim != 0 && positions > kMaxRopeTableElements / head_dim) {
    return encoder_config_error(fmt::format(
        "rotary tables of max_position_embeddings {} x head_dim {} exceed the limit of {} values; "
        "refused before any table is built",
        positions, head_dim, kMaxRopeTableElements));
  }
  if (head_dim % 2 != 0) {
    return encoder_tensor_error(
        fmt::format("rotary tables need an even head_dim, got {}", head_dim));
  }
  auto built = guard_encoder([&] {
    auto p = static_cast<std::int64_t>(positions);
    auto half = static_cast<std::int64_t>(head_dim / 2);
    at::Tensor j = at::arange(half, at::kDouble);
    at::Tensor inv = at::pow(theta, j * (-2.0 / static_cast<double>(head_dim)));
    at::Tensor angle = at::outer(at::arange(p, at::kDouble), inv);
    angle = at::cat({angle, angle}, -1);
    return std::pair{angle.cos().to(at::kFloat).to(device), angle.sin().to(at::kFloat).to(device)};
  });
  if (!built) return std::unexpected(built.error());
  return std::shared_ptr<RopeTables>(new RopeTables(built->first, built->second));
}

EncoderResult<std::pair<at::Tensor, at::Tensor>> RopeTables::tables(at::ScalarType dtype) {
  {
    std::lock_guard lock(table_mu_);
    if (table_entry_ && table_entry_->first.scalar_type() == dtype) return *table_entry_;
  }
  auto cast = guard_encoder([&] {
    return std::pair{cos_.to(dtype).unsqueeze(0).unsqueeze(0),
                     sin_.to(dtype).unsqueeze(0).unsqueeze(0)};
  });
  if (!cast) return std::unexpected(cast.error());
  std::lock_guard lock(table_mu_);
  table_entry_ = *cast;
  return *cast;
}

EncoderResult<at::Tensor> RopeTables::pack(at::ScalarType dtype) {
  {
    std::lock_guard lock(pack_mu_);
    if (pack_entry_ && pack_entry_->scalar_type() == dtype) return *pack_entry_;
  }
  auto t = tables(dtype);
  if (!t) return std::unexpected(t.error());
  auto packed = guard_encoder([&] { return at::stack({t->first, t->second}, 0); });
  if (!packed) return std::unexpected(packed.error());
  std::lock_guard lock(pack_mu_);
  pack_entry_ = *packed;
  return *packed;
}

EncoderResult<at::Tensor> RopeTables::rotate(const at::Tensor& x) {
  if (x.dim() != 4) {
    return encoder_tensor_error(
        fmt::format("rotary input must be [batch, heads, seq, head_dim], "
                    "got {}",
                    lora::dims_text(x.sizes())));
  }
  auto t = tables(x.scalar_type());
  if (!t) return std::unexpected(t.error());
  std::int64_t seq = x.size(2);
  auto cs = guard_encoder([&] {
    return std::pair{t->first.narrow(2, 0, seq), t->second.narrow(2, 0, seq)};
  });
  if (!cs) return std::unexpected(cs.error());
  auto y = kernels::rope_forward(x.contiguous(), cs->first, cs->second, false);
  if (!y) return encoder_tensor_error(y.error());
  return *y;
}

// --- flash decision and padded transport --------------------------------

EncoderResult<FlashDecision> decide_flash_admission(at::Device device, at::ScalarType dtype,
                                                    std::uint64_t head_dim,
                                                    const at::Tensor& mask) {
  using kernels::PredicateOutcome;
  if (kernels::op_disabled("attention_block_flash")) {
    return FlashDecision{
        FlashDeclined{"attention_block_flash_disabled", PredicateOutcome::CapabilityMiss}};
  }
  if (!device.is_cuda()) {
    return FlashDecision{FlashDeclined{"device_is_cuda", PredicateOutcome::CapabilityMiss}};
  }
  // No flash kernel is validated on any architecture in this build.
  (void)dtype;
  (void)head_dim;
  (void)mask;
  return FlashDecision{
      FlashDeclined{"arch_in_flash_validated_set", PredicateOutcome::CapabilityMiss}};
}

EncoderResult<FlashDecision> analyse_flash_mask(const at::Tensor& mask) {
  if (mask.dim() != 2) {
    return encoder_tensor_error(
        fmt::format("attention mask must be [batch, seq], got {}", lora::dims_text(mask.sizes())));
  }
  std::int64_t batch = mask.size(0), seq = mask.size(1);
  auto host = guard_encoder([&] {
    at::Tensor m = mask.to(at::kFloat);
    at::Tensor lengths = m.sum(1, true);
    at::Tensor positions =
        at::arange(seq, at::TensorOptions().dtype(at::kFloat).device(mask.device())).view({1, seq});
    at::Tensor prefix = (positions < lengths).to(at::kFloat);
    at::Tensor z = (m == prefix).to(at::kFloat).min().view({1});
    return at::cat({lengths.view({batch}), z}).to(at::kCPU).contiguous();
  });
  if (!host) return std::unexpected(host.error());
  const float* values = host->data_ptr<float>();
  if (values[batch] == 0.0f) {
    return FlashDecision{
        FlashDeclined{"mask_is_prefix_every_row", kernels::PredicateOutcome::DomainMiss}};
  }
  FlashHolds holds;
  holds.seq = static_cast<std::uint64_t>(seq);
  holds.dense = true;
  for (std::int64_t r = 0; r < batch; ++r) {
    float v = values[r];
    std::uint64_t n = (std::isnan(v) || v <= 0.0f) ? 0 : static_cast<std::uint64_t>(std::round(v));
    if (n == 0) {
      return FlashDecision{
          FlashDeclined{"every_row_length_ge_1", kernels::PredicateOutcome::DomainMiss}};
    }
    holds.dense = holds.dense && n == holds.seq;
    holds.lengths.push_back(n);
  }
  auto gather = unpad_gather_indices(holds.lengths, holds.seq, mask.device());
  if (!gather) return std::unexpected(gather.error());
  holds.gather = *gather;
  holds.total = static_cast<std::uint64_t>(gather->numel());
  return FlashDecision{std::move(holds)};
}

EncoderResult<at::Tensor> unpad_gather_indices(const std::vector<std::uint64_t>& lengths,
                                               std::uint64_t seq, at::Device device) {
  std::vector<std::int64_t> out;
  for (std::uint64_t r = 0; r < lengths.size(); ++r) {
    for (std::uint64_t i = 0; i < std::min(lengths[r], seq); ++i) {
      std::uint64_t v = r * seq + i;
      if (v > 0xFFFFFFFFu) {
        return encoder_config_error("unpad_gather_indices: row index overflows u32");
      }
      out.push_back(static_cast<std::int64_t>(v));
    }
  }
  return guard_encoder(
      [&] { return at::tensor(out, at::TensorOptions().dtype(at::kLong)).to(device); });
}

EncoderResult<at::Tensor> unpad_rows(const at::Tensor& x, const at::Tensor& gather) {
  return guard_encoder([&] {
    return x.reshape({x.size(0) * x.size(1), x.size(2)}).index_select(0, gather.to(at::kLong));
  });
}

EncoderResult<at::Tensor> repad_rows(const at::Tensor& x, const at::Tensor& gather,
                                     std::int64_t batch, std::int64_t seq) {
  return guard_encoder([&] {
    at::Tensor out = at::zeros({batch * seq, x.size(1)}, x.options());
    out.index_add_(0, gather.to(at::kLong), x);
    return out.view({batch, seq, x.size(1)});
  });
}

EncoderResult<at::Tensor> sliding_window_band(std::uint64_t n, std::uint64_t w, at::Device device) {
  return guard_encoder([&] {
    auto len = static_cast<std::int64_t>(n);
    at::Tensor i = at::arange(len, at::kLong);
    at::Tensor far = (i.view({len, 1}) - i.view({1, len})).abs() > static_cast<std::int64_t>(w);
    return (far.to(at::kFloat) * -10000.0).view({1, 1, len, len}).to(device);
  });
}

EncoderResult<at::Tensor> BandCache::get(std::uint64_t n, std::uint64_t w, at::Device device) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first != n) continue;
    entries_.splice(entries_.begin(), entries_, it);
    return entries_.front().second;
  }
  // Built under the lock, so one length is never built twice.
  auto band = sliding_window_band(n, w, device);
  if (!band) return std::unexpected(band.error());
  entries_.emplace_front(n, *band);
  if (entries_.size() > kCapacity) entries_.pop_back();
  return *band;
}

std::size_t BandCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// --- load -------------------------------------------------------------

EncoderResult<ModernBertModel> ModernBertModel::load(
    const EncoderLoadOptions& options, const std::vector<std::filesystem::path>& files,
    const ModernBertConfig& config, at::Device device, std::shared_ptr<lora::VarMap> variables) {
  if (config.global_attn_every_n_layers == 0) {
    return encoder_config_error("global_attn_every_n_layers must be > 0 (1 = every layer global)");
  }
  if (config.num_attention_heads == 0 || config.hidden_size % config.num_attention_heads != 0) {
    return encoder_config_error(
        fmt::format("hidden_size ({}) must be divisible by num_attention_heads ({})",
                    config.hidden_size, config.num_attention_heads));
  }
  if (config.attention_dropout != 0.0) {
    return encoder_config_error(fmt::format(
        "attention_dropout must be 0.0 (this port implements no attention dropout), got {}",
        config.attention_dropout));
  }
  const std::uint64_t h = config.hidden_size;
  const std::uint64_t head_dim = h / config.num_attention_heads;
  // Sized from configuration alone: checked before anything is opened.
  auto global_rope = RopeTables::create(head_dim, config.max_position_embeddings, device,
                                        config.global_rope_theta);
  if (!global_rope) return std::unexpected(global_rope.error());
  auto local_rope =
      RopeTables::create(head_dim, config.max_position_embeddings, device, config.local_rope_theta);
  if (!local_rope) return std::unexpected(local_rope.error());
  auto opened = open_tower_sources(files, options.dtype, options.adapter_path, variables, device,
                                   "model", "embeddings.tok_embeddings.weight");
  if (!opened) return std::unexpected(opened.error());
  const lora::ParamBuilder& root = opened->checkpoint;
  const lora::ParamBuilder& adapters = opened->adapters;
  const std::string& prefix = opened->prefix;

  ModernBertModel m;
  m.hidden_size_ = h;
  m.max_positions_ = config.max_position_embeddings;
  m.pooling_ = options.pooling;
  auto tok = root.push("embeddings")
                 .push("tok_embeddings")
                 .get("weight",
                      {static_cast<std::int64_t>(config.vocab_size), static_cast<std::int64_t>(h)});
  if (!tok) return encoder_tensor_error(tok.error());
  m.tok_embeddings_ = *tok;
  auto emb_norm =
      LayerNorm::create(h, false, root.push("embeddings").push("norm"), config.layer_norm_eps);
  if (!emb_norm) return std::unexpected(emb_norm.error());
  m.embeddings_norm_ = std::move(*emb_norm);

  auto sources = layer_adapter_sources(adapters, "layer", config.num_hidden_layers);
  const std::uint64_t inter = config.intermediate_size;
  const std::array<std::pair<std::uint64_t, std::uint64_t>, 4> dims = {
      {{h, 3 * h}, {h, h}, {h, 2 * inter}, {inter, h}}};
  const std::uint64_t window = config.local_attention / 2;
  m.layers_.reserve(config.num_hidden_layers);
  for (std::uint64_t i = 0; i < config.num_hidden_layers; ++i) {
    lora::ParamBuilder layer_scope = root.push("layers").push(i);
    auto context = adapter_context_for_layer(sources, i, options.lora, variables);
    if (!context) return std::unexpected(context.error());
    std::vector<lora::AdaptedLinear> built;
    for (std::size_t s = 0; s < 4; ++s) {
      std::string full = fmt::format("{}layers.{}.{}", prefix, i, kWeightPaths[s]);
      auto linear = build_layer_linear(
          *context, options.weight_source, push_dotted(layer_scope, kWeightPaths[s]), full,
          kModuleNames[s], kModuleNames[s], dims[s].first, dims[s].second, false);
      if (!linear) return std::unexpected(linear.error());
      built.push_back(std::move(*linear));
    }
    std::optional<LayerNorm> attn_norm;
    if (i > 0) {
      auto n = LayerNorm::create(h, false, layer_scope.push("attn_norm"), config.layer_norm_eps);
      if (!n) return std::unexpected(n.error());
      attn_norm = std::move(*n);
    }
    auto mlp_norm =
        LayerNorm::create(h, false, layer_scope.push("mlp_norm"), config.layer_norm_eps);
    if (!mlp_norm) return std::unexpected(mlp_norm.error());
    bool local = i % config.global_attn_every_n_layers != 0;
    if (local) m.local_window_ = window;
    m.layers_.push_back(ModernBertLayer{
        {std::move(built[0]), std::move(built[1]), std::move(built[2]), std::move(built[3])},
        local ? std::optional<std::uint64_t>(window) : std::nullopt,
        local ? *local_rope : *global_rope,
        std::move(attn_norm),
        std::move(*mlp_norm),
        static_cast<std::int64_t>(config.num_attention_heads),
        static_cast<std::int64_t>(head_dim)});
  }
  auto final_norm = LayerNorm::create(h, false, root.push("final_norm"), config.layer_norm_eps);
  if (!final_norm) return std::unexpected(final_norm.error());
  m.final_norm_ = std::move(*final_norm);
  return m;
}

EncoderResult<ModernBertModel> ModernBertModel::load_dir(
    const EncoderLoadOptions& options, const std::filesystem::path& checkpoint_dir,
    const std::vector<std::filesystem::path>& files, at::Device device,
    std::shared_ptr<lora::VarMap> variables) {
  auto config = read_family_config<ModernBertConfig>(checkpoint_dir, "ModernBERT");
  if (!config) return std::unexpected(config.error());
  return load(options, files, *config, device, std::move(variables));
}

// --- forward ----------------------------------------------------------

EncoderResult<at::Tensor> ModernBertModel::attention(ModernBertLayer& layer, const at::Tensor& qkv,
                                                     const at::Tensor& additive,
                                                     const std::optional<at::Tensor>& band,
                                                     const std::optional<CastMasks>& masks,
                                                     const FlashDeclined& flash,
                                                     AttentionTrace& trace) {
  static kernels::CascadeCounters& flash_counters =
      kernels::flash_counters("attention_block_flash");
  static kernels::CascadeCounters& mem_counters =
      kernels::flash_counters("mem_efficient_attention");
  static kernels::OpCounters& block_counters = kernels::op_counters("attention_block_fused");
  std::int64_t batch = qkv.size(0), seq = qkv.size(1);
  bool local = layer.window.has_value();
  auto flash_decision =
      kernels::admit_cascade(kernels::strict_admission(), kernels::kAttentionBlockFlashEntry,
                             flash.reason, flash.outcome, true, flash_counters);
  if (!flash_decision) return encoder_kernel_error(flash_decision.error());
  if (*flash_decision == kernels::Admission::Fused) {
    return encoder_config_error(fmt::format(
        "attention_block_flash dispatched Fused but flash itself is Declined(outcome={}, "
        "reason={}) -- admit_cascade and FlashDecision disagree",
        static_cast<int>(flash.outcome), flash.reason));
  }
  CascadeStep mem = mem_efficient_predicates(qkv, seq, false);
  trace.mem_efficient_reason = mem.reason;
  auto mem_decision =
      kernels::admit_cascade(kernels::strict_admission(), kernels::kMemEfficientAttentionEntry,
                             mem.reason, mem.outcome, true, mem_counters);
  if (!mem_decision) return encoder_kernel_error(mem_decision.error());
  if (*mem_decision == kernels::Admission::Fused) {
    trace.path = AttentionPath::MemEfficient;
    auto pack = layer.rope->pack(qkv.scalar_type());
    if (!pack) return std::unexpected(pack.error());
    std::function<at::Tensor()> provider = [&] { return *pack; };
    return mem_efficient_attention_apply(qkv, batch, seq, layer.num_heads, layer.head_dim, additive,
                                         &provider, layer.window, true);
  }
  if (local && !band) {
    return encoder_config_error("local-attention layer reached without a sliding-window band");
  }
  if (!masks) {
    return encoder_config_error(
        "attention fell through to the block/eager arm without the per-forward fused masks -- the "
        "caller builds them once per forward whenever memeff will not handle it "
        "(mem_efficient_attention_predicate declined here too); a direct caller must supply them "
        "on this path");
  }
  PredicateResult block =
      attention_block_predicates(qkv, seq, layer.head_dim, masks->mask, local, masks->local_mask);
  trace.block_reason = block.reason;
  RotarySource rotary = [&](const at::Tensor& x) { return layer.rope->rotate(x); };
  // The fused block is not asked for on the CPU, where the eager forms
  // measured faster (see attention.h).
  if (qkv.device().is_cpu()) {
    if (auto refused = refuse_block_on_cpu_if_strict(block, block_counters); !refused) {
      return std::unexpected(refused.error());
    }
  } else {
    auto decision = kernels::admit(kernels::strict_admission(), kernels::kAttentionBlockEntry,
                                   block.reason, block.passed, block_counters);
    if (!decision) return encoder_kernel_error(decision.error());
    if (*decision == kernels::Admission::Fused) {
      trace.path = AttentionPath::Block;
      auto pack = layer.rope->pack(qkv.scalar_type());
      if (!pack) return std::unexpected(pack.error());
      if (local && !masks->local_mask) {
        return encoder_config_error("local-attention layer reached without a combined fused mask");
      }
      const at::Tensor& mask = local ? *masks->local_mask : masks->mask;
      auto op = kernels::attention_block_scale(inverse_sqrt(layer.head_dim), true, true);
      if (!op) return encoder_tensor_error(op.error());
      auto packed = guard_encoder([&] {
        return qkv.reshape({batch, seq, 3, layer.num_heads, layer.head_dim});
      });
      if (!packed) return std::unexpected(packed.error());
      auto y = kernels::apply_attention_block(*packed, *pack, mask, *op);
      if (!y) return encoder_tensor_error(y.error());
      return *y;
    }
  }
  trace.path = AttentionPath::Eager;
  return eager_attention(qkv, batch, seq, layer.num_heads, layer.head_dim, additive, band, &rotary,
                         local, 1);
}

EncoderResult<at::Tensor> ModernBertModel::forward(const at::Tensor& ids, const at::Tensor& mask,
                                                   std::vector<AttentionTrace>* traces) {
  auto text_seq = text_sequence_length(ids, max_positions_);
  if (!text_seq) return std::unexpected(text_seq.error());
  std::int64_t batch = ids.size(0), seq = *text_seq;
  if (mask.dim() != 2 || mask.size(0) != batch || mask.size(1) != seq) {
    std::int64_t m0 = mask.dim() > 0 ? mask.size(0) : 0, m1 = mask.dim() > 1 ? mask.size(1) : 0;
    return encoder_config_error(fmt::format(
        "mask shape [{}, {}] does not match input_ids shape [{}, {}] -- a shape mismatch here "
        "would otherwise silently gather/scatter the wrong rows on the padded-transport arm "
        "(unpad_rows/repad_rows) and return a confident-wrong [batch, seq, hidden] tensor, never "
        "a caught error",
        m0, m1, batch, seq));
  }
  auto embedded = guard_encoder([&] { return at::embedding(tok_embeddings_, ids.to(at::kLong)); });
  if (!embedded) return std::unexpected(embedded.error());
  auto x = embeddings_norm_->forward(*embedded);
  if (!x) return std::unexpected(x.error());
  std::uint64_t head_dim = layers_.empty() ? 0 : static_cast<std::uint64_t>(layers_[0].head_dim);
  auto decision = decide_flash_admission(ids.device(), x->scalar_type(), head_dim, mask);
  if (!decision) return std::unexpected(decision.error());
  const auto* declined = std::get_if<FlashDeclined>(&*decision);
  if (!declined) {
    // Only a device with a validated flash kernel holds; this build has none.
    return encoder_config_error("attention_block_flash: no flash kernel in this build");
  }
  auto additive = additive_key_mask(mask, at::kFloat);
  if (!additive) return std::unexpected(additive.error());
  bool mem_serves_all = !kernels::op_disabled("mem_efficient_attention") && seq > kBlockMaxSeq &&
                        seq <= kMemEfficientMaxSeq &&
                        ((ids.device().is_cuda() &&
                          (x->scalar_type() == at::kFloat || x->scalar_type() == at::kBFloat16 ||
                           x->scalar_type() == at::kHalf)) ||
                         (ids.device().is_cpu() && x->scalar_type() == at::kFloat));
  std::optional<at::Tensor> band;
  std::optional<CastMasks> masks;
  if (!mem_serves_all) {
    if (local_window_) {
      auto b = bands_->get(static_cast<std::uint64_t>(seq), *local_window_, ids.device());
      if (!b) return std::unexpected(b.error());
      band = *b;
    }
    auto cast = cast_attention_masks(*additive, band, x->scalar_type());
    if (!cast) return std::unexpected(cast.error());
    masks = std::move(*cast);
  }
  if (traces) traces->clear();
  for (ModernBertLayer& layer : layers_) {
    at::Tensor n = *x;
    if (layer.attn_norm) {
      auto normed = layer.attn_norm->forward(*x);
      if (!normed) return std::unexpected(normed.error());
      n = *normed;
    }
    auto qkv = layer.linears[0].forward(n);
    if (!qkv) return encoder_lora_error(std::move(qkv.error()));
    AttentionTrace trace;
    auto context = attention(layer, *qkv, *additive, band, masks, *declined, trace);
    if (!context) return std::unexpected(context.error());
    if (traces) traces->push_back(trace);
    auto a = layer.linears[1].forward(*context);
    if (!a) return encoder_lora_error(std::move(a.error()));
    at::Tensor attended = *a + *x;
    auto m = layer.mlp_norm.forward(attended);
    if (!m) return std::unexpected(m.error());
    auto u = layer.linears[2].forward(*m);
    if (!u) return encoder_lora_error(std::move(u.error()));
    auto g = kernels::geglu_forward(*u);
    if (!g) return encoder_tensor_error(g.error());
    auto f = layer.linears[3].forward(*g);
    if (!f) return encoder_lora_error(std::move(f.error()));
    x = *f + attended;
  }
  return final_norm_->forward(*x);
}

EncoderResult<at::Tensor> ModernBertModel::embed(const at::Tensor& ids, const at::Tensor& mask) {
  auto h = forward(ids, mask);
  if (!h) return std::unexpected(h.error());
  return pool_sentence_embedding(*h, mask, pooling_);
}

std::vector<NamedSlot> ModernBertModel::slots() {
  return layer_slots(layers_, kModuleNames);
}

}  // namespace tavro::encoders
