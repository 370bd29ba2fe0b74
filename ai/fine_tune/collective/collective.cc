#include "ai/fine_tune/collective/collective.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tavro::fine_tune {

Result<std::uint64_t> checked_gather_counts(std::uint32_t rank, std::uint32_t world,
                                            const at::Tensor& slice,
                                            std::span<const std::uint64_t> counts) {
  if (counts.size() != world)
    return fail(TavroError::FineTune{fmt::format(
        "all_gather: counts has {} entries for a gang of {} ranks — every rank derives one count "
        "per rank from the partition rule",
        counts.size(), world)});
  if (slice.dim() == 0)
    return fail(TavroError::FineTune{fmt::format(
        "all_gather: rank {} passed a 0-dim tensor (shape {}) — a gather concatenates along dim "
        "0, so a scalar has no row count to check against the partition rule and cannot be a "
        "gather slice",
        rank, fmt::format("[{}]", fmt::join(slice.sizes(), ", ")))});
  if (rank >= counts.size())
    return fail(TavroError::FineTune{fmt::format(
        "all_gather: rank {} is not an index into a {}-entry counts vector — every arm's "
        "constructor guarantees rank < world before a collective ever runs, so this should be "
        "unreachable",
        rank, world)});
  const auto rows = static_cast<std::uint64_t>(slice.size(0));
  if (rows != counts[rank])
    return fail(TavroError::FineTune{fmt::format(
        "all_gather: rank {} holds {} rows but the partition rule says {} — the ranks disagree "
        "about the partition, so the gathered layout would not be the one the peers assume",
        rank, rows, counts[rank])});
  std::uint64_t total = 0;
  for (auto c : counts) total += c;
  return total;
}

Status check_broadcast_root(std::uint32_t root, std::uint32_t world) {
  if (root >= world)
    return fail(TavroError::FineTune{
        fmt::format("broadcast: root {} is not a rank of a gang of {}", root, world)});
  return {};
}

Status AgreementCell::bind(std::string agreement) {
  std::lock_guard lock(mu_);
  if (!text_) {
    text_ = std::move(agreement);
    return {};
  }
  if (*text_ == agreement) return {};
  return fail(TavroError::FineTune{fmt::format(
      "bind_agreement: this rank already signs its rounds with agreement {} and cannot be "
      "rebound to {} — one canonical layout per run",
      *text_, agreement)});
}

std::optional<std::string> AgreementCell::get() const {
  std::lock_guard lock(mu_);
  return text_;
}

Result<at::Tensor> NoopCollective::all_gather(const at::Tensor& slice,
                                              std::span<const std::uint64_t> counts) {
  if (auto total = checked_gather_counts(0, 1, slice, counts); !total)
    return fail(std::move(total.error()));
  return slice;
}

Status NoopCollective::all_reduce_sum(std::vector<at::Tensor>&) {
  return {};
}

Result<std::uint32_t> NoopCollective::all_reduce_max_flags(std::uint32_t flags) {
  return flags;
}

Status NoopCollective::broadcast(at::Tensor&, std::uint32_t root) {
  return check_broadcast_root(root, 1);
}

Status NoopCollective::barrier() {
  return {};
}

Status NoopCollective::close() {
  return {};
}

Status NoopCollective::bind_agreement(std::string) {
  return {};
}

std::shared_ptr<Collective> shared_noop_collective() {
  static const std::shared_ptr<Collective> noop = std::make_shared<NoopCollective>();
  return noop;
}

}  // namespace tavro::fine_tune
