#pragma once

// The records of the job road: how a job runs, what a submission carries,
// the admission view of a gang rank, the fleet rows a gang is assembled from,
// the training-set identity of a job and the outcomes of its assembly, and
// the queue counts of the worker gauges. Every write of the road is guarded
// in the database; these records only carry its inputs and its answers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/catalog/backend/backend_result.h"
#include "db/catalog/backend/catalog_time.h"
#include "db/catalog/backend/rows.h"

namespace tavro::catalog {

// Queued: a worker loop claims the job. Inline: the submitting process runs it.
enum class JobExecution : std::uint8_t { Queued, Inline };
std::string_view job_execution_text(JobExecution e);

// The longest idempotency key accepted, in bytes of its UTF-8 text.
inline constexpr std::size_t kMaxIdempotencyKeyBytes = 256;

struct JobSubmission {
  std::string job_id;
  std::string kind;
  JobExecution execution = JobExecution::Queued;
  std::string spec;
  std::optional<std::string> model_ref;
  std::optional<std::string> output_model_id;
  std::optional<std::string> model_source;
  std::int32_t priority = 0;
  // Absent or empty: never de-duplicated.
  std::optional<std::string> idempotency_key;
};

// What the admission of a gang rank reads of its job. The tenant is data for
// the caller to compare, not a filter.
struct ClaimState {
  std::string status;
  std::optional<std::string> claimed_by;
  std::int32_t attempts = 0;
  std::string spec;
  std::optional<std::uint32_t>
      world_size;  // none when the job's request document does not say it readably
  std::optional<std::string> tenant_id;
  std::optional<std::string> training_set_ref;
  std::optional<std::string> training_set_location;
  std::optional<Duration> lease_remaining;  // none without a live, readable lease

  [[nodiscard]] static BResult<ClaimState> decode(const CatalogRow& row);
};

// A live instance of this result root whose worker claims the job's kind.
struct GangCandidate {
  std::string instance_id;
  std::string peer_addr;  // validated host:port
};

struct TrainingSetIdentityPair {
  std::string training_set_ref;
  std::string training_set_location;
};

enum class TrainingSetBinding : std::uint8_t { Recorded, AlreadyRecorded, NotRecorded };

// How one training-set assembly ended; the order is the worker's.
enum class AssemblyOutcome : std::uint8_t {
  Refuted,
  AllRootDivergent,
  Unavailable,
  StoreUnavailable,
  ShortListed,
  NoBody,
  Drain,
  Cancelled,
  Success,
};
std::string_view assembly_outcome_name(AssemblyOutcome o);

struct JobKindStatusCount {
  std::string kind;
  std::string status;
  std::int64_t n = 0;
  auto operator<=>(const JobKindStatusCount&) const = default;
  [[nodiscard]] static BResult<JobKindStatusCount> decode(const CatalogRow& row);
};

// The two columns a running attempt may write to its own row.
enum class ClaimedJobColumn : std::uint8_t { Ranks, AccelerationReport };

}  // namespace tavro::catalog
