#include <utility>

#include "wire/convert/conversions.h"
#include "wire/convert/wire_fields.h"

namespace tavro::wire {

using detail::invalid;

WireResult<job::CachePolicy> cache_policy_from_wire(int cache) {
  switch (cache) {
    case 0:
    case 2: return job::CachePolicy::Bypass;
    case 1: return job::CachePolicy::Use;
    default: return std::unexpected(invalid("unknown cache policy"));
  }
}

WireResult<config::ModelTask> task_from_wire(int task) {
  if (task < 1 || task > 6) return std::unexpected(invalid("task must be specified"));
  return static_cast<config::ModelTask>(task - 1);
}

int task_to_wire(config::ModelTask task) {
  return static_cast<int>(task) + 1;
}

WireResult<job::Modality> modality_from_wire(int modality) {
  if (modality < 1 || modality > 3) return std::unexpected(invalid("modality must be specified"));
  return static_cast<job::Modality>(modality - 1);
}

std::optional<job::Modality> embedding_modality_of_task(config::ModelTask task) {
  switch (task) {
    case config::ModelTask::TextEmbedding: return job::Modality::Text;
    case config::ModelTask::ImageEmbedding: return job::Modality::Image;
    case config::ModelTask::AudioEmbedding: return job::Modality::Audio;
    default: return std::nullopt;
  }
}

WireResult<QueryInput> inference_input_from_wire(WireQueryInput input, job::Modality modality) {
  if (!input.text && !input.data)
    return std::unexpected(invalid("input (text or data) is required"));
  const bool text_modality = modality == job::Modality::Text;
  if (input.text) {
    if (!text_modality)
      return std::unexpected(invalid("IMAGE/AUDIO modality requires data input, got text"));
    if (input.text->empty()) return std::unexpected(invalid("text is required"));
    return QueryInput{
        std::variant<std::string, std::string>(std::in_place_index<0>, std::move(*input.text))};
  }
  if (text_modality) return std::unexpected(invalid("TEXT modality requires text input, got data"));
  if (input.data->empty()) return std::unexpected(invalid("data is required"));
  return QueryInput{
      std::variant<std::string, std::string>(std::in_place_index<1>, std::move(*input.data))};
}

}  // namespace tavro::wire
