#include "ai/inference/backend.h"

#include <atomic>
#include <mutex>

#include <ATen/Parallel.h>
#include <c10/core/CPUAllocator.h>
#include <c10/util/Exception.h>

#include "db/tenancy/tenant_scope.h"

namespace tavro::inference {

namespace {

thread_local std::uint64_t allocation_failures = 0;

// Forwards to the allocator it replaces; an allocation that fails there is
// counted for the thread and raised as the typed out-of-memory error.
class TypedOomAllocator final : public c10::Allocator {
 public:
  explicit TypedOomAllocator(c10::Allocator* inner) : inner_(inner) {}
  c10::DataPtr allocate(size_t n) const override {
    try {
      return inner_->allocate(n);
    } catch (const c10::OutOfMemoryError&) {
      ++allocation_failures;
      throw;
    } catch (const c10::Error& e) {
      ++allocation_failures;
      throw c10::OutOfMemoryError({__func__, __FILE__, static_cast<std::uint32_t>(__LINE__)},
                                  e.what_without_backtrace());
    }
  }
  c10::DeleterFnPtr raw_deleter() const override { return inner_->raw_deleter(); }

 private:
  c10::Allocator* inner_;
};

}  // namespace

std::string ForwardError::display() const {
  if (const auto* f = std::get_if<Failed>(&value)) return f->error.display();
  return std::get<OutOfMemory>(value).text;
}

ForwardError classify_forward_failure(TavroError error, bool device_out_of_memory) {
  if (device_out_of_memory) return ForwardError{ForwardError::OutOfMemory{error.display()}};
  return ForwardError{ForwardError::Failed{std::move(error)}};
}

void install_typed_cpu_oom() {
  static std::once_flag once;
  std::call_once(once, [] {
    static TypedOomAllocator allocator(c10::GetCPUAllocator());
    c10::SetCPUAllocator(&allocator, /*priority=*/100);
  });
}

std::uint64_t thread_allocation_failures() {
  return allocation_failures;
}

CpuThreadPlan cpu_thread_plan(std::size_t execution_threads) {
  const std::size_t threads = std::max<std::size_t>(execution_threads, 1);
  // Up to four threads per forward: one query still runs in parallel, and
  // the rest of the cores serve other forwards at the same time.
  const std::size_t intra = std::min<std::size_t>(threads, 4);
  return CpuThreadPlan{std::max<std::size_t>(threads / intra, 1), static_cast<int>(intra)};
}

void apply_cpu_thread_plan(const CpuThreadPlan& plan) {
  static std::once_flag once;
  std::call_once(once, [&] { at::set_num_threads(plan.intra_op_threads); });
  install_typed_cpu_oom();
}

ForwardPermit::~ForwardPermit() {
  if (record_) record_->forward_permits().release();
}

std::uint64_t InferenceBackend::embedding_dim() const {
  return handle_.bundle().embedding_dim();
}

const job::DistributionForm* InferenceBackend::regression_form() const {
  const auto* head = handle_.bundle().head();
  return head && head->regression_form ? &*head->regression_form : nullptr;
}

std::optional<float> InferenceBackend::target_std() const {
  const auto* local = dynamic_cast<const LocalRunner*>(&handle_.runner());
  if (!local || !local->model().target_scaler) return std::nullopt;
  return static_cast<float>(local->model().target_scaler->std);
}

Result<std::vector<std::uint32_t>> InferenceBackend::row_costs(
    const std::vector<arrow::Array>& columns, ModelTask task) const {
  return runner_row_costs(handle_.runner(), columns, task);
}

Result<std::uint64_t> InferenceBackend::max_row_cost(ModelTask task) const {
  if (const auto* remote = dynamic_cast<const RemoteRunner*>(&handle_.runner())) {
    if (auto ok = remote_task_check(remote->client().name, task); !ok)
      return fail(std::move(ok.error()));
    return 1;
  }
  const auto* local = dynamic_cast<const LocalRunner*>(&handle_.runner());
  if (!local) return fail(TavroError::Inference{"No text model loaded for this task"});
  return local->model().max_row_cost(task);
}

Result<PreparedChunk> InferenceBackend::prepare(const std::vector<arrow::Array>& columns,
                                                ModelTask task) const {
  auto input = prepare_for_runner(handle_.runner(), columns, task);
  if (!input) return fail(std::move(input.error()));
  return PreparedChunk{std::make_shared<RunnerInput>(std::move(*input))};
}

ForwardPermit InferenceBackend::admit_forward() const {
  handle_.admission()->forward_permits().acquire();
  return ForwardPermit(handle_.admission());
}

std::expected<BackendOutput, ForwardError> InferenceBackend::forward(
    PreparedChunk chunk, const CallControl& call) const {
  auto* input = std::any_cast<std::shared_ptr<RunnerInput>>(&chunk.value);
  if (!input || !*input) {
    return std::unexpected(ForwardError{ForwardError::Failed{TavroError::Inference{
        "a prepared chunk of another runtime reached the local tensor backend"}}});
  }
  const auto failures_before = thread_allocation_failures();
  Result<BackendOutput> out = fail(TavroError::other("forward did not run"));
  try {
    out = run_prepared(handle_.runner(), std::move(**input), call);
  } catch (const c10::OutOfMemoryError& e) {
    return std::unexpected(
        classify_forward_failure(TavroError::Inference{e.what_without_backtrace()}, true));
  }
  if (out) return std::move(*out);
  return std::unexpected(classify_forward_failure(std::move(out.error()),
                                                  thread_allocation_failures() != failures_before));
}

Result<std::shared_ptr<const InferenceBackend>> InferenceContext::load(
    const model::ModelSource& source, ModelTask task) const {
  db::TenantScope scope(tenant_);
  auto handle = cache_->get_or_load(source, task);
  if (!handle) return fail(std::move(handle.error()));
  return std::make_shared<const InferenceBackend>(std::move(*handle));
}

}  // namespace tavro::inference
