#include "encoders/distilbert.h"

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "encoders/pooling.h"
#include "encoders/weight_loading.h"

namespace tavro::encoders {

namespace {

// Where each slot's weights live under the layer scope.
constexpr std::array<std::string_view, 6> kCheckpointNames = {
    "attention.q_lin",   "attention.k_lin", "attention.v_lin",
    "attention.out_lin", "ffn.lin1",        "ffn.lin2"};

}  // namespace

EncoderResult<DistilBertModel> DistilBertModel::load(
    const EncoderLoadOptions& options, const std::vector<std::filesystem::path>& files,
    const DistilBertConfig& config, at::Device device, std::shared_ptr<lora::VarMap> variables) {
  if (config.n_heads == 0 || config.dim % config.n_heads != 0) {
    return encoder_config_error(fmt::format(
        "hidden_size {} not divisible by num_attention_heads {}", config.dim, config.n_heads));
  }
  auto opened = open_tower_sources(files, options.dtype, options.adapter_path, variables, device,
                                   "distilbert", std::nullopt);
  if (!opened) return std::unexpected(opened.error());
  const lora::ParamBuilder& root = opened->checkpoint;
  const lora::ParamBuilder& adapters = opened->adapters;
  const std::uint64_t d = config.dim;
  const auto width = static_cast<std::int64_t>(d);

  DistilBertModel m;
  m.dim_ = d;
  m.max_positions_ = config.max_position_embeddings;
  m.pooling_ = options.pooling;
  lora::ParamBuilder emb = root.push("embeddings");
  auto word = emb.push("word_embeddings")
                  .get("weight", {static_cast<std::int64_t>(config.vocab_size), width});
  if (!word) return encoder_tensor_error(word.error());
  auto pos = emb.push("position_embeddings")
                 .get("weight", {static_cast<std::int64_t>(config.max_position_embeddings), width});
  if (!pos) return encoder_tensor_error(pos.error());
  auto norm = LayerNorm::create(d, true, emb.push("LayerNorm"), config.layer_norm_eps);
  if (!norm) return std::unexpected(norm.error());
  m.word_embeddings_ = *word;
  m.position_embeddings_ = *pos;
  m.embedding_norm_ = std::move(*norm);

  auto sources = layer_adapter_sources(adapters, "layer", config.n_layers);
  const std::array<std::pair<std::uint64_t, std::uint64_t>, 6> dims = {
      {{d, d}, {d, d}, {d, d}, {d, d}, {d, config.hidden_dim}, {config.hidden_dim, d}}};
  m.layers_.reserve(config.n_layers);
  for (std::uint64_t i = 0; i < config.n_layers; ++i) {
    std::string layer_path = fmt::format("transformer.layer.{}", i);
    lora::ParamBuilder layer_scope = root.push(layer_path);
    auto context = adapter_context_for_layer(sources, i, options.lora, variables);
    if (!context) return std::unexpected(context.error());
    std::vector<lora::AdaptedLinear> built;
    for (std::size_t s = 0; s < 6; ++s) {
      auto linear = build_layer_linear(
          *context, options.weight_source, push_dotted(layer_scope, kCheckpointNames[s]),
          fmt::format("distilbert.{}.{}", layer_path, kCheckpointNames[s]), kModuleNames[s],
          kModuleNames[s], dims[s].first, dims[s].second);
      if (!linear) return std::unexpected(linear.error());
      built.push_back(std::move(*linear));
    }
    auto sa = LayerNorm::create(d, true, layer_scope.push("sa_layer_norm"), config.layer_norm_eps);
    if (!sa) return std::unexpected(sa.error());
    auto out_norm =
        LayerNorm::create(d, true, layer_scope.push("output_layer_norm"), config.layer_norm_eps);
    if (!out_norm) return std::unexpected(out_norm.error());
    m.layers_.push_back(
        PostNormLayer{{std::move(built[0]), std::move(built[1]), std::move(built[2]),
                       std::move(built[3]), std::move(built[4]), std::move(built[5])},
                      std::move(*sa),
                      std::move(*out_norm),
                      static_cast<std::int64_t>(config.n_heads),
                      static_cast<std::int64_t>(d / config.n_heads)});
  }
  return m;
}

EncoderResult<DistilBertModel> DistilBertModel::load_dir(
    const EncoderLoadOptions& options, const std::filesystem::path& checkpoint_dir,
    const std::vector<std::filesystem::path>& files, at::Device device,
    std::shared_ptr<lora::VarMap> variables) {
  auto config = read_family_config<DistilBertConfig>(checkpoint_dir, "DistilBERT");
  if (!config) return std::unexpected(config.error());
  return load(options, files, *config, device, std::move(variables));
}

EncoderResult<at::Tensor> DistilBertModel::forward(const at::Tensor& ids, const at::Tensor& mask,
                                                   std::vector<AttentionTrace>* traces) {
  auto seq = text_sequence_length(ids, max_positions_);
  if (!seq) return std::unexpected(seq.error());
  auto embedded = guard_encoder([&] {
    return at::embedding(word_embeddings_, ids.to(at::kLong)) +
           position_embeddings_.narrow(0, 0, *seq).unsqueeze(0);
  });
  if (!embedded) return std::unexpected(embedded.error());
  return run_post_norm_layers(layers_, *embedding_norm_, *embedded, mask, traces);
}

EncoderResult<at::Tensor> DistilBertModel::embed(const at::Tensor& ids, const at::Tensor& mask) {
  auto h = forward(ids, mask);
  if (!h) return std::unexpected(h.error());
  return pool_sentence_embedding(*h, mask, pooling_);
}

std::vector<NamedSlot> DistilBertModel::slots() {
  return layer_slots(layers_, kModuleNames);
}

}  // namespace tavro::encoders
