#pragma once

// Internal to ai/job: the readers and writers of the records nested in a job
// job spec. A writer writes one value where the writer stands (after a
// key or an element); a reader reads one value with the reader's rules.

#include "ai/job/graph_requests.h"
#include "ai/job/spec_json.h"
#include "ai/job/training_config.h"
#include "db/config/model_task.h"

namespace tavro::job::detail {

Read<TrainingCommon> read_training_common(SpecReader& r, const Value& v);
Read<FineTuneConfig> read_fine_tune_config(SpecReader& r, const Value& v);
Read<GraphFineTuneSources> read_graph_fine_tune_sources(SpecReader& r, const Value& v);
Read<GraphSampleConfig> read_graph_sample_config(SpecReader& r, const Value& v);
Read<ContextPredictorTrainConfig> read_context_predictor_config(SpecReader& r, const Value& v);
Read<PropagateRequest> read_propagate_request(SpecReader& r, const Value& v);
Read<StructureRequest> read_structure_request(SpecReader& r, const Value& v);
Read<AsofJoinSpec> read_asof_join_spec(SpecReader& r, const Value& v);

void write_training_common(store::JsonWriter& w, const TrainingCommon& c);
void write_fine_tune_config(store::JsonWriter& w, const FineTuneConfig& c);
void write_graph_fine_tune_sources(store::JsonWriter& w, const GraphFineTuneSources& s);
void write_graph_sample_config(store::JsonWriter& w, const GraphSampleConfig& c);
void write_context_predictor_config(store::JsonWriter& w, const ContextPredictorTrainConfig& c);
void write_propagate_request(store::JsonWriter& w, const PropagateRequest& q);
void write_structure_request(store::JsonWriter& w, const StructureRequest& q);
void write_asof_join_spec(store::JsonWriter& w, const AsofJoinSpec& s);

// A model task by its stored name.
inline Read<config::ModelTask> read_task(const Value& v) {
  auto name = text(v);
  if (!name) return refuse(name.error());
  auto task = config::parse_model_task(*name);
  if (!task) return refuse(task.error());
  return *task;
}

// A list of 64-bit floats, integers accepted.
inline Read<std::vector<double>> f64_list(SpecReader& r, const Value& v) {
  return r.list<double>(v, f64);
}
inline Read<std::vector<std::string>> text_list(SpecReader& r, const Value& v) {
  return r.list<std::string>(v, text);
}

}  // namespace tavro::job::detail
