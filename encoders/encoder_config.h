#pragma once

// The configuration records of the three text towers, read from a
// checkpoint's parsed config.json. The readers check presence and JSON kinds
// only; the values themselves are the loaders' to judge. Keys a record does
// not name are ignored. Besides the object form each record reads the
// positional form, its fields in declared order.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/store/manifest/json_read.h"

namespace tavro::encoders {

template <typename T>
using ConfigRead = std::expected<T, std::string>;

// One key of a configuration record, in declared order.
struct ConfigField {
  std::string_view key;
  bool required;
  std::function<store::json::Done(const store::json::Value&)> read;
};

// The object form (unknown keys skipped, a repeated key read once with its
// last value, the first absent required field named) or the positional form
// (fields in order, trailing optional ones may be left off); anything else
// is the wrong type expecting `record` ("struct BertConfig").
store::json::Done read_config(const store::json::Value& value, std::span<const ConfigField> fields,
                              std::string_view record);

struct BertConfig {
  std::uint64_t hidden_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t max_position_embeddings = 0;
  std::uint64_t type_vocab_size = 2;
  double layer_norm_eps = 1e-12;
  std::optional<std::string> model_type;

  static ConfigRead<BertConfig> from_json(store::json::Value value);
};

struct ModernBertConfig {
  std::uint64_t hidden_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t max_position_embeddings = 0;
  double layer_norm_eps = 1e-5;
  double global_rope_theta = 160000.0;
  double local_rope_theta = 10000.0;
  std::uint64_t local_attention = 128;
  std::uint64_t global_attn_every_n_layers = 3;
  double attention_dropout = 0.0;

  static ConfigRead<ModernBertConfig> from_json(store::json::Value value);
};

struct DistilBertConfig {
  std::uint64_t dim = 0;
  std::uint64_t n_layers = 0;
  std::uint64_t n_heads = 0;
  std::uint64_t hidden_dim = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t max_position_embeddings = 0;
  double layer_norm_eps = 1e-12;

  static ConfigRead<DistilBertConfig> from_json(store::json::Value value);
};

// The towers implement the exact GELU only: a config.json naming another
// activation under `hidden_act`, `activation` or `hidden_activation` is
// refused with a text naming the key and its value.
ConfigRead<void> check_gelu_activation(const store::json::Value& config);

}  // namespace tavro::encoders
