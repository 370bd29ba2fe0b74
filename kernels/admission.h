#pragma once

// Kernel admission: the one place that decides, call by call, whether a fused
// op runs or its caller's eager composition does. Every fused op is optional;
// the caller walks its domain predicates in a fixed order, then asks here. The
// decision also applies the operator's switch-off list (TAVRO_KERNELS_DISABLE)
// and strict mode (TAVRO_KERNELS_STRICT), counts every outcome per registry
// key, warns once per (op, reason) and records into the calling thread's probe
// window. All state is process-wide, created on first use and never freed, so
// callers may keep references to counter records.

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/kernel_error.h"
#include "kernels/probe_capture.h"

namespace tavro::kernels {

enum class DtypeClass : std::uint8_t { Any = 0, F32 = 1, Bf16 = 2, F16 = 3 };
std::string_view to_string(DtypeClass c);

enum class AdmissionKind : std::uint8_t { Own = 0, CascadeTier = 1, CoveredBy = 2 };

struct AdmissionRow {
  DtypeClass dtype_class;
  // The registry key: the name counters, the switch-off list, probe records
  // and warnings know the op by.
  std::string_view key;
};

struct AdmissionEntry {
  AdmissionKind kind;
  std::string_view name;
  std::span<const AdmissionRow> rows;
  // The entry this one is admitted as part of, for CoveredBy.
  std::string_view covered_by = {};
};

namespace registry_rows {
inline constexpr AdmissionRow kLayerNorm[] = {{DtypeClass::Any, "layer_norm_fused"}};
inline constexpr AdmissionRow kRope[] = {{DtypeClass::Any, "rope_fused"}};
inline constexpr AdmissionRow kSoftmax[] = {{DtypeClass::Any, "softmax_last_dim_fused"}};
inline constexpr AdmissionRow kGeglu[] = {{DtypeClass::Any, "geglu_fused"}};
inline constexpr AdmissionRow kGeluErf[] = {{DtypeClass::Any, "gelu_erf_fused"}};
inline constexpr AdmissionRow kAttentionBlock[] = {{DtypeClass::Any, "attention_block_fused"}};
// Dropout runs inside the fused low-rank residual linear and shares its key.
inline constexpr AdmissionRow kLoraLinear[] = {{DtypeClass::Any, "lora_linear_fused"}};
inline constexpr AdmissionRow kCastScale[] = {{DtypeClass::Bf16, "cast_scale_bf16_f32"},
                                              {DtypeClass::F16, "cast_scale_f16_f32"}};
inline constexpr AdmissionRow kCastAdd[] = {{DtypeClass::Bf16, "cast_add_bf16"},
                                            {DtypeClass::F16, "cast_add_f16"}};
inline constexpr AdmissionRow kAdamwStep[] = {{DtypeClass::Any, "adamw_step_fused"}};
inline constexpr AdmissionRow kMemEfficientAttention[] = {
    {DtypeClass::Any, "mem_efficient_attention"}};
inline constexpr AdmissionRow kAttentionBlockFlash[] = {{DtypeClass::Any, "attention_block_flash"}};
}  // namespace registry_rows

inline constexpr AdmissionEntry kLayerNormEntry{AdmissionKind::Own, "layer_norm",
                                                registry_rows::kLayerNorm};
inline constexpr AdmissionEntry kRopeEntry{AdmissionKind::Own, "rope", registry_rows::kRope};
inline constexpr AdmissionEntry kSoftmaxEntry{AdmissionKind::Own, "softmax",
                                              registry_rows::kSoftmax};
inline constexpr AdmissionEntry kGegluEntry{AdmissionKind::Own, "geglu", registry_rows::kGeglu};
inline constexpr AdmissionEntry kGeluErfEntry{AdmissionKind::Own, "gelu_erf",
                                              registry_rows::kGeluErf};
inline constexpr AdmissionEntry kAttentionBlockEntry{AdmissionKind::Own, "attention_block",
                                                     registry_rows::kAttentionBlock};
inline constexpr AdmissionEntry kDropoutEntry{AdmissionKind::Own, "dropout",
                                              registry_rows::kLoraLinear};
inline constexpr AdmissionEntry kLowRankResidualLinearEntry{
    AdmissionKind::Own, "low_rank_residual_linear", registry_rows::kLoraLinear};
inline constexpr AdmissionEntry kCastScaleEntry{AdmissionKind::Own, "cast_scale",
                                                registry_rows::kCastScale};
inline constexpr AdmissionEntry kCastAddEntry{AdmissionKind::Own, "cast_add",
                                              registry_rows::kCastAdd};
inline constexpr AdmissionEntry kAdamwStepEntry{AdmissionKind::Own, "adamw_step",
                                                registry_rows::kAdamwStep};
inline constexpr AdmissionEntry kMemEfficientAttentionEntry{
    AdmissionKind::CascadeTier, "mem_efficient_attention", registry_rows::kMemEfficientAttention};
inline constexpr AdmissionEntry kAttentionBlockFlashEntry{
    AdmissionKind::CascadeTier, "attention_block_flash", registry_rows::kAttentionBlockFlash};
inline constexpr AdmissionEntry kRopePositionsEntry{
    AdmissionKind::CoveredBy, "rope_positions", {}, "attention_block_flash"};
inline constexpr AdmissionEntry kScaledCastAddEntry{
    AdmissionKind::CoveredBy, "scaled_cast_add", {}, "low_rank_residual_linear"};

// The registry in profile order.
inline constexpr AdmissionEntry kAdmissionRegistry[] = {
    kLayerNormEntry,
    kRopeEntry,
    kSoftmaxEntry,
    kGegluEntry,
    kGeluErfEntry,
    kAttentionBlockEntry,
    kDropoutEntry,
    kLowRankResidualLinearEntry,
    kCastScaleEntry,
    kCastAddEntry,
    kAdamwStepEntry,
    kMemEfficientAttentionEntry,
    kAttentionBlockFlashEntry,
    kRopePositionsEntry,
    kScaledCastAddEntry,
};

// The predicate name handed on when every domain predicate holds.
inline constexpr std::string_view kDomainOk = "domain_ok";
inline constexpr std::string_view kDisabledReason = "disabled_by_TAVRO_KERNELS_DISABLE";

enum class Admission : std::uint8_t { Fused = 0, Eager = 1 };
enum class PredicateOutcome : std::uint8_t { Holds = 0, DomainMiss = 1, CapabilityMiss = 2 };

struct OpCounters {
  std::atomic<std::uint64_t> fused{0};
  std::atomic<std::uint64_t> fallback{0};
};

struct CascadeCounters {
  std::atomic<std::uint64_t> fused{0};
  // Never incremented; snapshots carry it.
  std::atomic<std::uint64_t> reserved{0};
  std::atomic<std::uint64_t> fallback{0};
};

// The switch-off list as TAVRO_KERNELS_DISABLE spells it: split on ",",
// trimmed, empty pieces skipped, no case folding.
std::vector<std::string> parse_disable_list(std::string_view value);

bool op_disabled(std::string_view op);
bool strict_admission();

[[nodiscard]] std::expected<Admission, KernelError> admit(bool strict, const AdmissionEntry& entry,
                                                          std::string_view predicate, bool all_hold,
                                                          OpCounters& counters);
[[nodiscard]] std::expected<Admission, KernelError> admit_cascade(
    bool strict, const AdmissionEntry& entry, std::string_view predicate, PredicateOutcome outcome,
    bool strict_exempt, CascadeCounters& counters);
// The dtype-aware entry point of the cast rows: no predicate, never strict.
Admission admit_cast_boundary(const AdmissionEntry& entry, DtypeClass dtype_class);

// Get or create the record of a key; the reference stays valid for the life
// of the process. `key` must be a static text.
OpCounters& op_counters(std::string_view key);
CascadeCounters& flash_counters(std::string_view name);

std::vector<std::string> disabled_ops_sorted();
std::vector<std::string> disabled_ops_fired();

void warn_fallback_once(std::string_view op, std::string_view reason, std::string_view message);

}  // namespace tavro::kernels
