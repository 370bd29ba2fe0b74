#pragma once

// Read-only views of the admission layer: sorted copies of its counters, the
// difference of two copies and its addition into a caller-owned tally, and the
// 20-line kernel admission profile that fine-tune manifests record.
//
// Counters are process-wide: the difference of two snapshots taken around one
// forward also holds the admissions other threads made in between.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kernels/admission.h"

namespace tavro::kernels {

struct AdmissionSnapshot {
  // registry key -> (fused, fallback)
  std::map<std::string_view, std::pair<std::uint64_t, std::uint64_t>> ops;
  // tier name -> (fused, reserved, fallback)
  std::map<std::string_view, std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> cascades;

  bool operator==(const AdmissionSnapshot&) const = default;
};

std::map<std::string_view, std::pair<std::uint64_t, std::uint64_t>> op_counter_snapshot();
AdmissionSnapshot admission_snapshot();
AdmissionSnapshot delta_since(const AdmissionSnapshot& after, const AdmissionSnapshot& before);
void accumulate(AdmissionSnapshot& tally, const AdmissionSnapshot& delta);

// What this build can run. No flash-attention kernel exists yet, so the
// profile says so rather than promising one.
struct BackendSupport {
  bool cuda;
  bool flash_attn;
  bool metal;
};
inline constexpr BackendSupport kBuildBackendSupport{true, false, false};

// `dtype_class` is the job's backbone class; Any is a programming error.
std::string render_kernel_admission_profile(DtypeClass dtype_class, bool strict,
                                            const std::vector<std::string>& disabled);

}  // namespace tavro::kernels
