#include "encoders/encoder_config.h"

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tavro::encoders {

namespace json = store::json;

namespace {

ConfigField count(std::string_view key, std::uint64_t& target, bool required) {
  return {key, required, [&target](const json::Value& v) -> json::Done {
            auto got = json::read_count(v);
            if (!got) return json::refuse(std::move(got.error()));
            target = *got;
            return {};
          }};
}

ConfigField real(std::string_view key, double& target) {
  return {key, false, [&target](const json::Value& v) -> json::Done {
            auto got = json::read_f64(v);
            if (!got) return json::refuse(std::move(got.error()));
            target = *got;
            return {};
          }};
}

ConfigField text_or_null(std::string_view key, std::optional<std::string>& target) {
  return {key, false, [&target](const json::Value& v) -> json::Done {
            if (v.is_null()) {
              target.reset();
              return {};
            }
            auto got = json::read_text(v);
            if (!got) return json::refuse(std::move(got.error()));
            target = std::move(*got);
            return {};
          }};
}

// A repeated key keeps its last value in the place of its first, as a JSON
// parse into a map would.
std::vector<json::Member> last_value_per_key(const std::vector<json::Member>& members) {
  std::vector<json::Member> out;
  for (const json::Member& m : members) {
    bool replaced = false;
    for (json::Member& kept : out) {
      if (kept.key == m.key) {
        kept.value = m.value;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(m);
  }
  return out;
}

}  // namespace

json::Done read_config(const json::Value& value, std::span<const ConfigField> fields,
                       std::string_view record) {
  if (value.kind == json::Value::Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const json::Member& m : last_value_per_key(value.members)) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != m.key) continue;
        if (auto r = fields[i].read(m.value); !r) return r;
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required) return json::refuse(json::missing_field(fields[i].key));
    }
    return {};
  }
  if (value.kind == json::Value::Kind::Array) {
    const auto& items = value.items;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= items.size()) {
        if (fields[i].required) {
          return json::refuse(json::invalid_length(
              items.size(), fmt::format("{} with {} elements", record, fields.size())));
        }
        return {};
      }
      if (auto r = fields[i].read(items[i]); !r) return r;
    }
    if (items.size() > fields.size()) {
      return json::refuse(json::invalid_length(items.size(), "fewer elements in array"));
    }
    return {};
  }
  return json::refuse(json::invalid_type(json::describe(value), record));
}

ConfigRead<BertConfig> BertConfig::from_json(json::Value value) {
  BertConfig c;
  const ConfigField fields[] = {
      count("hidden_size", c.hidden_size, true),
      count("num_hidden_layers", c.num_hidden_layers, true),
      count("num_attention_heads", c.num_attention_heads, true),
      count("intermediate_size", c.intermediate_size, true),
      count("vocab_size", c.vocab_size, true),
      count("max_position_embeddings", c.max_position_embeddings, true),
      count("type_vocab_size", c.type_vocab_size, false),
      real("layer_norm_eps", c.layer_norm_eps),
      text_or_null("model_type", c.model_type),
  };
  if (auto r = read_config(value, fields, "struct BertConfig"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return c;
}

ConfigRead<ModernBertConfig> ModernBertConfig::from_json(json::Value value) {
  ModernBertConfig c;
  const ConfigField fields[] = {
      count("hidden_size", c.hidden_size, true),
      count("num_hidden_layers", c.num_hidden_layers, true),
      count("num_attention_heads", c.num_attention_heads, true),
      count("intermediate_size", c.intermediate_size, true),
      count("vocab_size", c.vocab_size, true),
      count("max_position_embeddings", c.max_position_embeddings, true),
      real("layer_norm_eps", c.layer_norm_eps),
      real("global_rope_theta", c.global_rope_theta),
      real("local_rope_theta", c.local_rope_theta),
      count("local_attention", c.local_attention, false),
      count("global_attn_every_n_layers", c.global_attn_every_n_layers, false),
      real("attention_dropout", c.attention_dropout),
  };
  if (auto r = read_config(value, fields, "struct ModernBertConfig"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return c;
}

ConfigRead<DistilBertConfig> DistilBertConfig::from_json(json::Value value) {
  DistilBertConfig c;
  const ConfigField fields[] = {
      count("dim", c.dim, true),
      count("n_layers", c.n_layers, true),
      count("n_heads", c.n_heads, true),
      count("hidden_dim", c.hidden_dim, true),
      count("vocab_size", c.vocab_size, true),
      count("max_position_embeddings", c.max_position_embeddings, true),
      real("layer_norm_eps", c.layer_norm_eps),
  };
  if (auto r = read_config(value, fields, "struct DistilBertConfig"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return c;
}

ConfigRead<void> check_gelu_activation(const json::Value& config) {
  if (config.kind != json::Value::Kind::Object) return {};
  for (const json::Member& m : last_value_per_key(config.members)) {
    if (m.key != "hidden_act" && m.key != "activation" && m.key != "hidden_activation") continue;
    if (m.value.kind == json::Value::Kind::String && m.value.text == "gelu") continue;
    return std::unexpected(fmt::format(
        "config.json sets {} to {}, but this encoder implements only the exact \"gelu\"", m.key,
        json::describe(m.value)));
  }
  return {};
}

}  // namespace tavro::encoders
