#pragma once

// Which rows of a training window each rank reads at each step. Every rank
// of a gang, and every rank's stream pump, computes the step bound and its
// own ranges from the same numbers (rows, rank, world, batch), so the gang
// steps in lockstep without exchanging row assignments. That agreement is the
// contract: every product and sum goes through the one saturating helper
// below, so even a world times batch beyond 64 bits gives the pump and the
// trainer the same (empty) answer instead of two different wrapped ones.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/tavro_error.h"

namespace tavro::fine_tune {

// a + b and a * b, stopping at the largest unsigned 64-bit value.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

// Rows [start, end) of a single-partition scan; never negative.
struct TrainingWindow {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // An end below the start is raised to it.
  static TrainingWindow make(std::uint64_t start, std::uint64_t end);
  std::uint64_t rows() const { return end - start; }
  bool operator==(const TrainingWindow&) const = default;
};

// A rank's share of every global step: its own block of `batch` rows, the
// blocks of all ranks side by side (a gang of w ranks takes w x batch rows).
struct PartitionSpec {
  std::uint64_t rank = 0;
  std::uint64_t world = 1;
  std::uint64_t batch = 1;

  // world >= 1, rank < world, batch >= 1, checked in that order (FineTune).
  [[nodiscard]] static Result<PartitionSpec> for_gang(std::uint64_t rank, std::uint64_t world,
                                                      std::uint64_t batch);
  // Entry r: the rows rank r holds at `step` of `total` rows.
  std::vector<std::uint64_t> rows_per_rank(std::uint64_t total, std::uint64_t step) const;
  bool operator==(const PartitionSpec&) const = default;
};

// One reader of the whole window, `batch` rows a step, until a step is empty.
struct ValidationPass {
  std::uint64_t batch = 0;
  bool operator==(const ValidationPass&) const = default;
};

using StreamKind = std::variant<PartitionSpec, ValidationPass>;

// [lo, hi) of window indices; may be empty.
struct StepRange {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  bool empty() const { return lo == hi; }
  bool operator==(const StepRange&) const = default;
};

// The steps of a per-rank pass over `rows`; a validation pass has none (it
// ends at its first empty range).
std::optional<std::uint64_t> step_bound(const StreamKind& kind, std::uint64_t rows);
StepRange step_range(const StreamKind& kind, std::uint64_t rows, std::uint64_t step);

}  // namespace tavro::fine_tune
