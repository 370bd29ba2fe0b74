#include "encoders/bert.h"

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "encoders/pooling.h"
#include "encoders/weight_loading.h"

namespace tavro::encoders {

namespace {

// Checkpoint-relative names of a layer's six linears, in walk order; target
// matching runs on these, the adapter keys on the module names.
constexpr std::array<std::string_view, 6> kCheckpointNames = {
    "attention.self.query",   "attention.self.key", "attention.self.value",
    "attention.output.dense", "intermediate.dense", "output.dense"};

EncoderResult<at::Tensor> embedding_table(const lora::ParamBuilder& scope, std::string_view name,
                                          std::uint64_t rows, std::uint64_t width) {
  auto t = scope.push(name).get(
      "weight", {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(width)});
  if (!t) return encoder_tensor_error(t.error());
  return *t;
}

}  // namespace

EncoderResult<BertModel> BertModel::load(const EncoderLoadOptions& options,
                                         const std::vector<std::filesystem::path>& files,
                                         const BertConfig& config, at::Device device,
                                         std::shared_ptr<lora::VarMap> variables) {
  if (config.num_attention_heads == 0 || config.hidden_size % config.num_attention_heads != 0) {
    return encoder_config_error(
        fmt::format("BERT hidden_size {} is not a multiple of num_attention_heads {}",
                    config.hidden_size, config.num_attention_heads));
  }
  auto opened = open_tower_sources(files, options.dtype, options.adapter_path, variables, device,
                                   "bert", "embeddings.word_embeddings.weight");
  if (!opened) return std::unexpected(opened.error());
  const lora::ParamBuilder& root = opened->checkpoint;
  const lora::ParamBuilder& adapters = opened->adapters;
  const std::string& prefix = opened->prefix;
  BertModel m;
  m.hidden_size_ = config.hidden_size;
  m.max_positions_ = config.max_position_embeddings;
  m.pooling_ = options.pooling;
  const std::uint64_t h = config.hidden_size;
  lora::ParamBuilder emb = root.push("embeddings");
  auto word = embedding_table(emb, "word_embeddings", config.vocab_size, h);
  if (!word) return std::unexpected(word.error());
  auto pos = embedding_table(emb, "position_embeddings", config.max_position_embeddings, h);
  if (!pos) return std::unexpected(pos.error());
  auto type = embedding_table(emb, "token_type_embeddings", config.type_vocab_size, h);
  if (!type) return std::unexpected(type.error());
  auto norm = LayerNorm::create(h, true, emb.push("LayerNorm"), config.layer_norm_eps);
  if (!norm) return std::unexpected(norm.error());
  m.word_embeddings_ = *word;
  m.position_embeddings_ = *pos;
  m.token_type_embeddings_ = *type;
  m.embedding_norm_ = std::move(*norm);

  auto sources = layer_adapter_sources(adapters, "layer", config.num_hidden_layers);
  const std::array<std::pair<std::uint64_t, std::uint64_t>, 6> dims = {
      {{h, h},
       {h, h},
       {h, h},
       {h, h},
       {h, config.intermediate_size},
       {config.intermediate_size, h}}};
  for (std::uint64_t i = 0; i < config.num_hidden_layers; ++i) {
    lora::ParamBuilder layer_scope = root.push("encoder").push("layer").push(i);
    auto context = adapter_context_for_layer(sources, i, options.lora, variables);
    if (!context) return std::unexpected(context.error());
    std::vector<lora::AdaptedLinear> built;
    std::optional<LayerNorm> attention_norm;
    for (std::size_t s = 0; s < 6; ++s) {
      auto [in, out] = dims[s];
      std::string_view name = kCheckpointNames[s];
      auto linear = build_layer_linear(
          *context, options.weight_source, push_dotted(layer_scope, name),
          fmt::format("{}encoder.layer.{}.{}", prefix, i, name), kModuleNames[s], name, in, out);
      if (!linear) return std::unexpected(linear.error());
      built.push_back(std::move(*linear));
      if (s == 3) {
        auto n = LayerNorm::create(h, true, push_dotted(layer_scope, "attention.output.LayerNorm"),
                                   config.layer_norm_eps);
        if (!n) return std::unexpected(n.error());
        attention_norm = std::move(*n);
      }
    }
    auto output_norm = LayerNorm::create(h, true, push_dotted(layer_scope, "output.LayerNorm"),
                                         config.layer_norm_eps);
    if (!output_norm) return std::unexpected(output_norm.error());
    m.layers_.push_back(
        PostNormLayer{{std::move(built[0]), std::move(built[1]), std::move(built[2]),
                       std::move(built[3]), std::move(built[4]), std::move(built[5])},
                      std::move(*attention_norm),
                      std::move(*output_norm),
                      static_cast<std::int64_t>(config.num_attention_heads),
                      static_cast<std::int64_t>(h / config.num_attention_heads)});
  }
  return m;
}

EncoderResult<BertModel> BertModel::load_dir(const EncoderLoadOptions& options,
                                             const std::filesystem::path& checkpoint_dir,
                                             const std::vector<std::filesystem::path>& files,
                                             at::Device device,
                                             std::shared_ptr<lora::VarMap> variables) {
  auto config = read_family_config<BertConfig>(checkpoint_dir, "BERT");
  if (!config) return std::unexpected(config.error());
  return load(options, files, *config, device, std::move(variables));
}

EncoderResult<at::Tensor> BertModel::forward(const at::Tensor& ids, const at::Tensor& mask,
                                             std::vector<AttentionTrace>* traces) {
  auto seq = text_sequence_length(ids, max_positions_);
  if (!seq) return std::unexpected(seq.error());
  auto embedded = guard_encoder([&] {
    at::Tensor x = at::embedding(word_embeddings_, ids.to(at::kLong)) + token_type_embeddings_[0];
    return x + position_embeddings_.narrow(0, 0, *seq).unsqueeze(0);
  });
  if (!embedded) return std::unexpected(embedded.error());
  return run_post_norm_layers(layers_, *embedding_norm_, *embedded, mask, traces);
}

EncoderResult<at::Tensor> BertModel::encode(const at::Tensor& ids, const at::Tensor& mask) {
  auto h = forward(ids, mask);
  if (!h) return std::unexpected(h.error());
  return pool_sentence_embedding(*h, mask, pooling_);
}

std::vector<NamedSlot> BertModel::slots() {
  return layer_slots(layers_, kModuleNames);
}

}  // namespace tavro::encoders
