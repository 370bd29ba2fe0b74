#pragma once

// Conversions of jobs: the job service's answers about job and worker rows.

#include "db/catalog/repo/fleet_rows.h"
#include "db/catalog/repo/job_row.h"
#include "tavro/v1/job.pb.h"
#include "wire/convert/conversions.h"

namespace tavro::wire {

// ---- Job rows ---------------------------------------------------------------
// Rows done and total as recorded (unset when not), the phase or the empty
// text.
v1::job::JobProgress progress_to_wire(const catalog::JobRow& row);
// The row's status with its progress and, for a completed job, its result;
// the output model of a training job is the recorded one, else the name the
// job will publish under. Internal "job '{}' recorded an unparseable result:
// {}" when the stored result cannot be read.
WireResult<v1::job::JobStatusResponse> job_status_to_wire(const catalog::JobRow& row);
// Absent texts as the empty text.
v1::job::JobSummary job_summary_to_wire(const catalog::JobRow& row);
v1::job::WorkerInfo worker_to_wire(const catalog::WorkerRow& row);

}  // namespace tavro::wire
