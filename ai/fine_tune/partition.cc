#include "ai/fine_tune/partition.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace tavro::fine_tune {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

StepRange clamped(std::uint64_t lo, std::uint64_t hi, std::uint64_t rows) {
  lo = std::min(rows, lo);
  hi = std::max(lo, std::min(rows, hi));
  return {lo, hi};
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? kMax : out;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

TrainingWindow TrainingWindow::make(std::uint64_t start, std::uint64_t end) {
  return {start, std::max(start, end)};
}

Result<PartitionSpec> PartitionSpec::for_gang(std::uint64_t rank, std::uint64_t world,
                                              std::uint64_t batch) {
  if (world == 0)
    return fail(TavroError::FineTune{
        fmt::format("PartitionSpec::for_gang: world must be >= 1, got {}", world)});
  if (rank >= world)
    return fail(TavroError::FineTune{
        fmt::format("PartitionSpec::for_gang: rank {} must be < world {}", rank, world)});
  if (batch == 0)
    return fail(TavroError::FineTune{"PartitionSpec::for_gang: batch must be >= 1, got 0"});
  return PartitionSpec{rank, world, batch};
}

std::vector<std::uint64_t> PartitionSpec::rows_per_rank(std::uint64_t total,
                                                        std::uint64_t step) const {
  std::vector<std::uint64_t> out;
  out.reserve(world);
  for (std::uint64_t r = 0; r < world; ++r) {
    auto range = step_range(PartitionSpec{r, world, batch}, total, step);
    out.push_back(range.hi - range.lo);
  }
  return out;
}

std::optional<std::uint64_t> step_bound(const StreamKind& kind, std::uint64_t rows) {
  const auto* p = std::get_if<PartitionSpec>(&kind);
  if (!p) return std::nullopt;
  if (p->world == 0 || p->batch == 0 || rows == 0) return 0;
  const std::uint64_t stride = saturating_mul(p->world, p->batch);
  return rows / stride + (rows % stride != 0 ? 1 : 0);
}

StepRange step_range(const StreamKind& kind, std::uint64_t rows, std::uint64_t step) {
  if (const auto* p = std::get_if<PartitionSpec>(&kind)) {
    if (p->world == 0 || p->batch == 0) return {};
    const std::uint64_t base = saturating_mul(step, saturating_mul(p->world, p->batch));
    return clamped(saturating_add(base, saturating_mul(p->rank, p->batch)),
                   saturating_add(base, saturating_mul(saturating_add(p->rank, 1), p->batch)),
                   rows);
  }
  const auto& v = std::get<ValidationPass>(kind);
  if (v.batch == 0) return {};
  return clamped(saturating_mul(step, v.batch), saturating_mul(saturating_add(step, 1), v.batch),
                 rows);
}

}  // namespace tavro::fine_tune
