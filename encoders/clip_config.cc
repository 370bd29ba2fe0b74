#include "encoders/clip_config.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace tavro::encoders {

namespace {

using json = nlohmann::json;

std::optional<std::uint64_t> unsigned_at(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::unexpected<EncoderError> missing(std::string_view key) {
  return encoder_config_error(fmt::format("OpenCLIP config missing '{}'", key));
}

// The blocks compute QuickGELU; the format reads an absent key as exact
// GELU, so only an explicit true matches the forward.
EncoderResult<void> require_quick_gelu(const json& model_cfg) {
  auto it = model_cfg.find("quick_gelu");
  if (it != model_cfg.end() && it->is_boolean() && it->get<bool>()) return {};
  const std::string value = it == model_cfg.end() ? std::string("absent") : it->dump();
  return encoder_config_error(
      fmt::format("OpenCLIP config model_cfg.quick_gelu = {} is unsupported: the OpenCLIP blocks "
                  "compute QuickGELU only",
                  value));
}

// Heads and width as the attention reshape needs them.
EncoderResult<void> check_heads(std::string_view tower, std::uint64_t width, std::uint64_t heads) {
  if (heads == 0) {
    return encoder_config_error(fmt::format(
        "OpenCLIP config model_cfg.{}.heads = 0 is unsupported: attention needs at least one head",
        tower));
  }
  if (width % heads != 0) {
    return encoder_config_error(
        fmt::format("OpenCLIP config model_cfg.{}.width = {} is not a multiple of heads = {}",
                    tower, width, heads));
  }
  return {};
}

std::optional<std::array<float, 3>> three_numbers(const json& doc, const char* pointer) {
  const json::json_pointer p(pointer);
  if (!doc.contains(p)) return std::nullopt;
  const json& v = doc.at(p);
  if (!v.is_array() || v.size() < 3) return std::nullopt;
  std::array<float, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!v[i].is_number()) return std::nullopt;
    out[i] = static_cast<float>(v[i].get<double>());
  }
  return out;
}

}  // namespace

EncoderResult<OpenClipVisionConfig> OpenClipVisionConfig::from_json(const json& doc) {
  if (!doc.is_object() || !doc.contains("model_cfg")) return missing("model_cfg");
  const json& model_cfg = doc["model_cfg"];
  if (!model_cfg.is_object() || !model_cfg.contains("vision_cfg"))
    return missing("model_cfg.vision_cfg");
  const json& vision = model_cfg["vision_cfg"];
  auto embed = unsigned_at(model_cfg, "embed_dim");
  if (!embed) return missing("model_cfg.embed_dim");
  if (auto q = require_quick_gelu(model_cfg); !q) return std::unexpected(q.error());

  OpenClipVisionConfig c;
  c.embed_dim = *embed;
  if (vision.is_object()) {
    c.width = unsigned_at(vision, "width").value_or(c.width);
    c.layers = unsigned_at(vision, "layers").value_or(c.layers);
    c.heads = unsigned_at(vision, "heads").value_or(c.width / 64);
    if (auto it = vision.find("mlp_ratio"); it != vision.end() && it->is_number())
      c.mlp_ratio = it->get<double>();
    c.image_size = unsigned_at(vision, "image_size").value_or(c.image_size);
    c.patch_size = unsigned_at(vision, "patch_size").value_or(c.patch_size);
    if (auto it = vision.find("global_average_pool"); it != vision.end() && it->is_boolean())
      c.global_average_pool = it->get<bool>();
  } else {
    c.heads = c.width / 64;
  }
  if (auto m = three_numbers(doc, "/preprocess_cfg/mean")) c.mean = *m;
  if (auto s = three_numbers(doc, "/preprocess_cfg/std")) c.std = *s;

  if (auto h = check_heads("vision_cfg", c.width, c.heads); !h) return std::unexpected(h.error());
  if (c.patch_size == 0) {
    return encoder_config_error(
        "OpenCLIP config model_cfg.vision_cfg.patch_size = 0 is unsupported: patches need a "
        "positive side");
  }
  if (c.image_size > kMaxOpenClipImageSize) {
    return encoder_config_error(
        fmt::format("OpenCLIP config model_cfg.vision_cfg.image_size = {} is above the largest "
                    "served image side {}",
                    c.image_size, kMaxOpenClipImageSize));
  }
  return c;
}

std::uint64_t OpenClipVisionConfig::mlp_hidden() const {
  const double product = static_cast<double>(width) * mlp_ratio;
  if (!(product > 0)) return 0;
  if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

std::uint64_t OpenClipVisionConfig::positions() const {
  const std::uint64_t g = image_size / patch_size;
  return g * g + 1;
}

EncoderResult<OpenClipTextConfig> OpenClipTextConfig::from_json(const json& doc) {
  if (!doc.is_object() || !doc.contains("model_cfg")) return missing("model_cfg");
  const json& model_cfg = doc["model_cfg"];
  if (!model_cfg.is_object() || !model_cfg.contains("text_cfg"))
    return missing("model_cfg.text_cfg");
  const json& text = model_cfg["text_cfg"];
  const json empty = json::object();
  const json& t = text.is_object() ? text : empty;
  auto embed = unsigned_at(model_cfg, "embed_dim");
  if (!embed) return missing("model_cfg.embed_dim");
  auto width = unsigned_at(t, "width");
  if (!width) return missing("model_cfg.text_cfg.width");
  auto layers = unsigned_at(t, "layers");
  if (!layers) return missing("model_cfg.text_cfg.layers");
  if (auto q = require_quick_gelu(model_cfg); !q) return std::unexpected(q.error());
  OpenClipTextConfig c;
  c.embed_dim = *embed;
  c.width = *width;
  c.layers = *layers;
  c.heads = unsigned_at(t, "heads").value_or(c.width / 64);
  c.context_length = unsigned_at(t, "context_length").value_or(c.context_length);
  c.vocab_size = unsigned_at(t, "vocab_size").value_or(c.vocab_size);
  if (auto h = check_heads("text_cfg", c.width, c.heads); !h) return std::unexpected(h.error());
  return c;
}

}  // namespace tavro::encoders
