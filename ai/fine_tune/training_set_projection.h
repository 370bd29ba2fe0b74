#pragma once

// Which columns of its training-set table a gang rank trains on, with what
// the job asks of them: a fine-tune's own columns, source and task; a
// graph fine-tune's pair columns ("anchor", "positive", and "negative" when
// it draws hard negatives), its sources and sampling.

#include <optional>
#include <string>
#include <vector>

#include "ai/job/job_spec.h"

namespace tavro::fine_tune {

struct TrainingSetProjection {
  std::vector<std::string> columns;
  job::TrainingCommon common;
  std::optional<std::string> source;                       // fine_tune
  std::optional<job::ModelTask> task;                      // fine_tune
  std::optional<job::GraphFineTuneSources> graph_sources;  // graph_fine_tune
  std::optional<job::GraphSampleConfig> sample_config;     // graph_fine_tune
};

// None for a spec that trains on no training-set table.
std::optional<TrainingSetProjection> training_set_projection(const job::TrainingSpec& spec);

}  // namespace tavro::fine_tune
