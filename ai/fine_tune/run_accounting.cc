#include "ai/fine_tune/run_accounting.h"

#include "kernels/admission.h"
#include "kernels/admission_snapshot.h"

namespace tavro::fine_tune {
namespace {

std::uint64_t minus(std::uint64_t later, std::uint64_t earlier) {
  return later > earlier ? later - earlier : 0;
}

double seconds(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

}  // namespace

DispatchSnapshot snapshot_kernel_dispatches() {
  DispatchSnapshot out;
  for (const auto& [name, counts] : kernels::op_counter_snapshot())
    out[std::string(name)] = KernelDispatchCount{counts.first, counts.second, 0};
  for (const auto& entry : kernels::kAdmissionRegistry) {
    if (entry.kind != kernels::AdmissionKind::CascadeTier) continue;
    for (const auto& row : entry.rows) {
      const auto& c = kernels::flash_counters(row.key);
      out[std::string(row.key)] = KernelDispatchCount{c.fused.load(), c.fallback.load(), 0};
    }
  }
  return out;
}

DispatchSnapshot kernel_dispatch_delta(const DispatchSnapshot& earlier,
                                       const DispatchSnapshot& later) {
  DispatchSnapshot out;
  for (const auto& [name, l] : later) {
    KernelDispatchCount e;
    if (auto it = earlier.find(name); it != earlier.end()) e = it->second;
    out[name] = {minus(l.fused, e.fused), minus(l.eager, e.eager), minus(l.declined, e.declined)};
  }
  return out;
}

EpochWall measure_epoch_wall(std::uint64_t epoch, std::chrono::steady_clock::time_point start,
                             const RunTimers& before, const RunTimers& after,
                             std::vector<double> step_walls) {
  EpochWall w;
  w.epoch = epoch;
  w.run_s = seconds(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - start));
  w.steps_s = seconds(after.training - before.training);
  w.step_walls = std::move(step_walls);
  w.validation_s = seconds(after.validation - before.validation);
  w.checkpoint_s = seconds(after.checkpointing - before.checkpointing);
  return w;
}

}  // namespace tavro::fine_tune
