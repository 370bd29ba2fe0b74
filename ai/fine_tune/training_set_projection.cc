#include "ai/fine_tune/training_set_projection.h"

namespace tavro::fine_tune {

std::optional<TrainingSetProjection> training_set_projection(const job::TrainingSpec& spec) {
  if (const auto* f = std::get_if<job::FineTune>(&spec.value)) {
    TrainingSetProjection p;
    p.columns = f->columns;
    p.common = f->common;
    p.source = f->source;
    p.task = f->task;
    return p;
  }
  if (const auto* g = std::get_if<job::GraphFineTune>(&spec.value)) {
    TrainingSetProjection p;
    p.columns = {"anchor", "positive"};
    if (g->sample_config.hard_negatives != 0) p.columns.push_back("negative");
    p.common = g->common;
    p.graph_sources = g->sources;
    p.sample_config = g->sample_config;
    return p;
  }
  return std::nullopt;
}

}  // namespace tavro::fine_tune
