#pragma once

// The trainer's handle on its gang. A rank never talks to a transport; it
// calls these operations at fixed points of every step, and every rank of a
// gang calls them in the same order for the same step (or the rounds do not
// line up). Tensors are never modified in storage: "in place" replaces the
// caller's handle. Refusals are FineTune errors unless a transport says
// otherwise.
//
// Implementations that bridge a blocking rank thread to asynchronous streams
// hold the runtime they block on themselves; the gang of one and the local
// gang need none, so the operations take no runtime argument.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "base/tavro_error.h"

namespace tavro::fine_tune {

class Collective {
 public:
  virtual ~Collective() = default;

  // Every rank's slice concatenated along dimension 0 in rank order; counts
  // holds one row count per rank, the same list on every rank. The caller's
  // own rows are its own tensor (gradients reach it); the others' are copies.
  [[nodiscard]] virtual Result<at::Tensor> all_gather(const at::Tensor& slice,
                                                      std::span<const std::uint64_t> counts) = 0;
  // Each tensor replaced by the elementwise sum over all ranks of the tensor
  // at its position, folded in rank order. An empty list is a valid round.
  [[nodiscard]] virtual Status all_reduce_sum(std::vector<at::Tensor>& tensors) = 0;
  // The numeric maximum of every rank's word (not a bitwise or).
  [[nodiscard]] virtual Result<std::uint32_t> all_reduce_max_flags(std::uint32_t flags) = 0;
  // Every rank's tensor replaced by the root's.
  [[nodiscard]] virtual Status broadcast(at::Tensor& tensor, std::uint32_t root) = 0;
  [[nodiscard]] virtual Status barrier() = 0;
  // Ends this rank's use of the gang's device exchange.
  [[nodiscard]] virtual Status close() = 0;
  virtual std::uint32_t rank() const = 0;
  virtual std::uint32_t world_size() const = 0;
  // Fixes the text this rank signs its rounds with, once per run.
  [[nodiscard]] virtual Status bind_agreement(std::string agreement) = 0;
};

// The pre-check every all_gather runs before any exchange; the total row
// count on success.
[[nodiscard]] Result<std::uint64_t> checked_gather_counts(std::uint32_t rank, std::uint32_t world,
                                                          const at::Tensor& slice,
                                                          std::span<const std::uint64_t> counts);

// The refusal of a root that is not a rank of the gang.
[[nodiscard]] Status check_broadcast_root(std::uint32_t root, std::uint32_t world);

// A rank's write-once agreement: the first bind stores, the same text again
// succeeds, another text is refused and the stored one stays. Safe against
// concurrent binders: exactly one text is ever stored.
class AgreementCell {
 public:
  [[nodiscard]] Status bind(std::string agreement);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
};

// The gang of one: every operation answers without an exchange.
class NoopCollective final : public Collective {
 public:
  Result<at::Tensor> all_gather(const at::Tensor& slice,
                                std::span<const std::uint64_t> counts) override;
  Status all_reduce_sum(std::vector<at::Tensor>& tensors) override;
  Result<std::uint32_t> all_reduce_max_flags(std::uint32_t flags) override;
  Status broadcast(at::Tensor& tensor, std::uint32_t root) override;
  Status barrier() override;
  Status close() override;
  std::uint32_t rank() const override { return 0; }
  std::uint32_t world_size() const override { return 1; }
  // Accepts and discards: there is no peer to agree with.
  Status bind_agreement(std::string agreement) override;
};

// The one shared gang of one a trainer uses when given no collective.
std::shared_ptr<Collective> shared_noop_collective();

}  // namespace tavro::fine_tune
