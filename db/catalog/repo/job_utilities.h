#pragma once

// Small pure pieces shared by the job repositories and their callers: the
// error a waiter on a finished job returns, the gang world size of a spec,
// the retry delay after a failed training-set assembly, and the SET fragment
// that swaps an acceleration report only while it holds an expected value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/catalog/repo/job_row.h"

namespace tavro::catalog {

// A failed job: FineTune with its error text ("job failed" when none); a
// cancelled one: JobCancelled. Any other status, known or not: none.
std::optional<TavroError> job_outcome_error(const JobRow& job);

// "world_size" at the top of a job's request document (its `spec` column),
// else inside "common"; 1 when neither is there (or the document is no
// object); none for a document that is not JSON or a value that is not an
// integer in 0..=4294967295.
std::optional<std::uint32_t> spec_world_size(std::string_view spec);

// 2 << n seconds below 8 failures, 300 from then on.
std::uint64_t assembly_backoff_secs(std::uint32_t failures);

// "acceleration_report = CASE WHEN acceleration_report = $a THEN $b ELSE
// acceleration_report END"
std::string acceleration_report_cas_clause(std::size_t a, std::size_t b);

// The key under which a model artifact is looked up and recorded.
struct ArtifactKey {
  std::string first;
  std::string second;
  std::uint32_t value = 0;
  static ArtifactKey make(std::string_view first, std::string_view second, std::uint32_t value) {
    return {std::string(first), std::string(second), value};
  }
  bool operator==(const ArtifactKey&) const = default;
};

}  // namespace tavro::catalog
