#pragma once

// The job status vocabulary and its SQL lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::catalog {

enum class JobStatus : std::uint8_t { Queued, Running, Completed, Failed, Cancelled };
std::string_view job_status_text(JobStatus s);
// The status of its exact stored name; none for any other text.
std::optional<JobStatus> parse_job_status(std::string_view text);
std::string terminal_sql_list();
std::string live_sql_list();

}  // namespace tavro::catalog
