#pragma once

// What a model is run for. The snake_case names are the task's text form
// wherever a task is configured or stored (configuration, job specs,
// manifests, catalog rows); they match exactly, case-sensitive.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tavro::config {

enum class ModelTask : std::uint8_t {
  TextEmbedding,
  ImageEmbedding,
  AudioEmbedding,
  Classification,
  Ner,
  Regression
};

// "text_embedding", "image_embedding", "audio_embedding", "classification",
// "ner", "regression".
std::string_view as_str(ModelTask v);

// The task a whole text names, else "unknown model task '{}'; expected one
// of: text_embedding, image_embedding, audio_embedding, classification, ner,
// regression" quoting the text as given.
std::expected<ModelTask, std::string> parse_model_task(std::string_view text);

}  // namespace tavro::config
