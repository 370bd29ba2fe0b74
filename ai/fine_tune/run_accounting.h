#pragma once

// What a fine-tune reports of its own running: how often each fused kernel
// ran, fell back or was declined during the run, and the wall time of every
// epoch split into its parts.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ai/fine_tune/state/run_records.h"

namespace tavro::fine_tune {

struct KernelDispatchCount {
  std::uint64_t fused = 0;
  std::uint64_t eager = 0;
  // Switched off by configuration. The admission layer counts such a
  // dispatch as a fallback (it ran eagerly), so this stays 0 until it keeps
  // a count of its own.
  std::uint64_t declined = 0;
  bool operator==(const KernelDispatchCount&) const = default;
};

// By op name, in byte order.
using DispatchSnapshot = std::map<std::string, KernelDispatchCount>;

// Every op counted since the process started, then every op of the flash
// path families (whose entry wins where a name is in both).
DispatchSnapshot snapshot_kernel_dispatches();

// For every name of `later`, later minus earlier (earlier's zeros when it
// lacks the name), each count saturating at 0: a counter reset gives 0, not
// a wrapped value. Names only in `earlier` are left out.
DispatchSnapshot kernel_dispatch_delta(const DispatchSnapshot& earlier,
                                       const DispatchSnapshot& later);

// The run loop's accumulated timers.
struct RunTimers {
  std::chrono::nanoseconds training{0};
  std::chrono::nanoseconds validation{0};
  std::chrono::nanoseconds checkpointing{0};
};

EpochWall measure_epoch_wall(std::uint64_t epoch, std::chrono::steady_clock::time_point start,
                             const RunTimers& before, const RunTimers& after,
                             std::vector<double> step_walls);

}  // namespace tavro::fine_tune
