#pragma once

// The operators' view of a loaded model (InferenceBackend), how it is
// obtained (InferenceContext), and the two ways a forward can fail
// (ForwardError). An operator reads the model's width and head settings,
// costs its rows, then per chunk calls prepare (outside any admission),
// admit_forward (waits for one of the device's forward permits) and
// forward, holding the ForwardPermit until forward returns.
//
// Out of memory is told apart by type, never by reading an error's text:
// the device (or, on the CPU, the allocator installed by
// install_typed_cpu_oom) reports an allocation failure as
// c10::OutOfMemoryError, which the forward turns into
// ForwardError::OutOfMemory so the caller can halve its chunk. Every other
// failure is ForwardError::Failed, whatever its text says.

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <variant>
#include <vector>

#include "ai/inference/model_cache.h"
#include "base/tenant_id.h"

namespace tavro::inference {

struct ForwardError {
  struct Failed {
    TavroError error;
  };
  struct OutOfMemory {
    std::string text;  // the device's error, as displayed
  };
  std::variant<Failed, OutOfMemory> value;

  bool out_of_memory() const { return std::holds_alternative<OutOfMemory>(value); }
  std::string display() const;
};

// The error of a forward: OutOfMemory exactly when the device reported an
// allocation failure during it.
ForwardError classify_forward_failure(TavroError error, bool device_out_of_memory);

// Makes the CPU allocator raise c10::OutOfMemoryError (rather than a plain
// c10::Error) when an allocation fails, and count the failure for the
// thread. Idempotent; the server calls it once at start.
void install_typed_cpu_oom();
// Allocation failures seen on this thread so far.
std::uint64_t thread_allocation_failures();

// How a host's execution threads are shared on the CPU: forward permits
// times intra-op threads stays within the threads, so concurrent forwards
// never oversubscribe the cores.
struct CpuThreadPlan {
  std::size_t forward_permits = 1;
  int intra_op_threads = 1;
};
CpuThreadPlan cpu_thread_plan(std::size_t execution_threads);
// Sets the tensor library's intra-op threads (once per process) and
// installs the typed CPU out-of-memory allocator.
void apply_cpu_thread_plan(const CpuThreadPlan& plan);

// One permit of a device's forward admission, returned when dropped.
class ForwardPermit {
 public:
  explicit ForwardPermit(std::shared_ptr<concurrency::DeviceMemoryBudget> record)
      : record_(std::move(record)) {}
  ~ForwardPermit();
  ForwardPermit(ForwardPermit&& other) noexcept : record_(std::move(other.record_)) {}
  ForwardPermit& operator=(ForwardPermit&&) = delete;
  ForwardPermit(const ForwardPermit&) = delete;
  ForwardPermit& operator=(const ForwardPermit&) = delete;

 private:
  std::shared_ptr<concurrency::DeviceMemoryBudget> record_;
};

// A prepared chunk: opaque to the operator, consumed by one forward.
struct PreparedChunk {
  std::any value;
};

class InferenceBackend {
 public:
  explicit InferenceBackend(ModelHandle handle) : handle_(std::move(handle)) {}

  std::uint64_t embedding_dim() const;
  const job::DistributionForm* regression_form() const;
  std::optional<float> target_std() const;
  Result<std::vector<std::uint32_t>> row_costs(const std::vector<arrow::Array>& columns,
                                               ModelTask task) const;
  Result<std::uint64_t> max_row_cost(ModelTask task) const;
  Result<PreparedChunk> prepare(const std::vector<arrow::Array>& columns, ModelTask task) const;
  // Blocks until one of the device's (a remote model's: its endpoint's
  // max_in_flight) forward permits is free.
  ForwardPermit admit_forward() const;
  // Runs on the caller's thread; the caller holds a permit. `call` ends a
  // remote exchange early.
  std::expected<BackendOutput, ForwardError> forward(PreparedChunk chunk,
                                                     const CallControl& call = {}) const;

  const ModelHandle& handle() const { return handle_; }

 private:
  ModelHandle handle_;
};

// What the inference operators load models through: the session's cache
// and the tenant that was current when the context was made, under which
// every load runs.
class InferenceContext {
 public:
  InferenceContext(std::shared_ptr<ModelCache> cache, std::optional<TenantId> tenant)
      : cache_(std::move(cache)), tenant_(std::move(tenant)) {}
  Result<std::shared_ptr<const InferenceBackend>> load(const model::ModelSource& source,
                                                       ModelTask task) const;

 private:
  std::shared_ptr<ModelCache> cache_;
  std::optional<TenantId> tenant_;
};

}  // namespace tavro::inference
