// The job service's answers about job and worker rows.

#include <fmt/format.h>

#include "wire/convert/job_records.h"

namespace tavro::wire {

namespace pb = v1::job;

pb::JobProgress progress_to_wire(const catalog::JobRow& row) {
  pb::JobProgress out;
  if (row.progress_rows_done)
    out.set_rows_done(static_cast<std::uint64_t>(*row.progress_rows_done));
  if (row.progress_rows_total)
    out.set_rows_total(static_cast<std::uint64_t>(*row.progress_rows_total));
  out.set_phase(row.progress_phase.value_or(""));
  return out;
}

namespace {

// The model a training job publishes: the recorded one, else the name its
// kind gives; empty for the other kinds.
std::string output_model_id(const catalog::JobRow& row) {
  if (row.output_model_id) return *row.output_model_id;
  if (row.kind == "fine_tune" || row.kind == "graph_fine_tune")
    return fmt::format("tavro:fine-tuned:{}", row.job_id);
  return {};
}

}  // namespace

WireResult<pb::JobStatusResponse> job_status_to_wire(const catalog::JobRow& row) {
  pb::JobStatusResponse out;
  out.set_status(row.status);
  out.set_kind(row.kind);
  *out.mutable_progress() = progress_to_wire(row);
  out.set_error(row.error.value_or(""));
  out.set_output_model_id(output_model_id(row));
  if (row.acceleration_report) out.set_acceleration_report(*row.acceleration_report);
  if (row.status != "completed" && row.partial_result) {
    // The table the job is writing, or was when it failed: what a caller
    // needs to find what a killed build left.
    out.mutable_table()->set_table(*row.partial_result);
  } else if (row.status == "completed" && row.result) {
    auto result = job::JobResult::from_json(*row.result);
    if (!result)
      return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL,
                                          fmt::format("job '{}' recorded an unparseable result: {}",
                                                      row.job_id, result.error().display())));
    if (const auto* model = std::get_if<job::ModelResult>(&result->value)) {
      auto* m = out.mutable_model();
      m->set_model_id(model->model_id);
      m->set_artifact_path(model->artifact_path);
      if (model->metrics) m->set_metrics(*model->metrics);
      *m->mutable_cache_outcome() = cache_outcome_to_wire(model->cache_outcome);
    } else {
      const auto& table = std::get<job::TableResult>(result->value);
      auto* t = out.mutable_table();
      t->set_table(table.table);
      *t->mutable_cache_outcome() = cache_outcome_to_wire(table.cache_outcome);
    }
  }
  return out;
}

pb::JobSummary job_summary_to_wire(const catalog::JobRow& row) {
  pb::JobSummary out;
  out.set_job_id(row.job_id);
  out.set_kind(row.kind);
  out.set_status(row.status);
  out.set_model_ref(row.model_ref.value_or(""));
  out.set_output_model_id(row.output_model_id.value_or(""));
  out.set_created_at(row.created_at);
  out.set_error(row.error.value_or(""));
  out.set_claimed_by(row.claimed_by.value_or(""));
  if (row.ranks)
    for (const auto& r : *row.ranks) out.add_ranks(r);
  return out;
}

pb::WorkerInfo worker_to_wire(const catalog::WorkerRow& row) {
  pb::WorkerInfo out;
  out.set_instance_id(row.instance_id);
  out.set_label(row.label.value_or(""));
  out.set_host(row.host.value_or(""));
  out.set_kinds(row.kinds);
  out.set_started_at(row.started_at);
  out.set_last_seen_at(row.last_seen_at);
  out.set_state(row.state);
  for (const auto& d : row.devices) {
    auto* device = out.add_devices();
    device->set_kind(d.kind);
    device->set_ordinal(d.ordinal);
  }
  return out;
}

}  // namespace tavro::wire
