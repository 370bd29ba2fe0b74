#include "db/config/model_task.h"

#include <array>

#include <fmt/format.h>

namespace tavro::config {

namespace {

constexpr std::array<std::string_view, 6> kNames = {
    "text_embedding", "image_embedding", "audio_embedding", "classification", "ner", "regression"};

}  // namespace

std::string_view as_str(ModelTask v) {
  return kNames[static_cast<std::size_t>(v)];
}

std::expected<ModelTask, std::string> parse_model_task(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == text) return static_cast<ModelTask>(i);
  return std::unexpected(fmt::format(
      "unknown model task '{}'; expected one of: text_embedding, image_embedding, audio_embedding, "
      "classification, ner, regression",
      text));
}

}  // namespace tavro::config
