#pragma once

// Named points in the write path where a test can stop the writer dead, to
// prove that every state a crash can leave is one that a reopened store and
// recovery handle. They are compiled into every build and cost one relaxed
// atomic load while nothing is armed; only a test arms them.

#include <functional>
#include <string>
#include <string_view>

namespace tavro::store {

// The points, in the order a table write passes them.
namespace failpoints {
inline constexpr std::string_view kAfterBegin = "after_begin";
inline constexpr std::string_view kMidUpload = "mid_upload";
inline constexpr std::string_view kAfterParquetClose = "after_parquet_close";
inline constexpr std::string_view kBetweenSegmentRowAndSidecars =
    "between_segment_row_and_sidecars";
inline constexpr std::string_view kAfterFinishHeartbeat = "after_finish_heartbeat";
inline constexpr std::string_view kAfterManifestWrite = "after_manifest_write";
inline constexpr std::string_view kBeforePromotionCommit = "before_promotion_commit";
inline constexpr std::string_view kAfterPromotionCommit = "after_promotion_commit";
inline constexpr std::string_view kAfterMarkFailed = "after_mark_failed";
// The points a version passes, in order; its data upload passes
// kMidUpload too.
inline constexpr std::string_view kAfterVersionBegin = "after_version_begin";
inline constexpr std::string_view kBetweenVersionSegmentRowAndSidecars =
    "between_version_segment_row_and_sidecars";
inline constexpr std::string_view kAfterMaskWrite = "after_mask_write";
inline constexpr std::string_view kAfterVersionManifestWrite = "after_version_manifest_write";
inline constexpr std::string_view kBeforeVersionPublishCommit = "before_version_publish_commit";
inline constexpr std::string_view kAfterVersionPublishCommit = "after_version_publish_commit";
// A merge of small fragments, after its fragment is written.
inline constexpr std::string_view kAfterMergeWrite = "after_merge_write";
}  // namespace failpoints

// The points recovery and reconcile pass, in the order they pass them.
namespace failpoints {
inline constexpr std::string_view kRecoveryAfterTableClaim = "recovery_after_table_claim";
inline constexpr std::string_view kRecoveryAfterVersionClaim = "recovery_after_version_claim";
inline constexpr std::string_view kRecoveryAfterVersionFail = "recovery_after_version_fail";
inline constexpr std::string_view kRecoveryMidVersionReap = "recovery_mid_version_reap";
inline constexpr std::string_view kRetentionAfterVersionDelete = "retention_after_version_delete";
inline constexpr std::string_view kReconcileAfterLiveSet = "reconcile_after_live_set";
inline constexpr std::string_view kReconcileMidSweep = "reconcile_mid_sweep";
}  // namespace failpoints

// Arms one point: the process kills itself with SIGKILL when it reaches it.
void arm_failpoint_kill(std::string_view name);
// Arms one point to call the function (on the thread that reaches it) and
// go on; a test's way to act at an exact moment of a pass.
void arm_failpoint_call(std::string_view name, std::function<void()> call);
void disarm_failpoints();
// Reached a point.
void failpoint(std::string_view name);

}  // namespace tavro::store
