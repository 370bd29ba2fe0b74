#pragma once

// The parts of the reconcile pass that live beside the catalog code: the
// refusal of a grace period that could reclaim a live writer's bytes, the
// class of a result-root key, and the report with its accumulator, which
// caps every list at MAX_REPORT_ENTRIES keys (counters keep counting past
// the cap and `truncated` says a list is incomplete).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "base/tenant_id.h"
#include "db/catalog/backend/catalog_time.h"
#include "db/store/manifest/object_keys.h"

namespace tavro::store {

inline constexpr std::size_t MAX_REPORT_ENTRIES = 10000;

// With apply, a grace shorter than the lease duration is a Config error.
[[nodiscard]] Status check_reconcile_grace(catalog::Duration lease, catalog::Duration grace,
                                           bool apply);
// "30s", "1.5s", "250ms".
std::string short_duration(catalog::Duration d);

// "_global" or a tenant id's canonical text.
bool is_tenant_segment(std::string_view segment);
// None when the text is no tenant segment; a value holding no tenant for
// "_global".
std::optional<std::optional<TenantId>> parse_tenant_segment(std::string_view text);

struct ObjectClass {
  enum class Kind : std::uint8_t { TableData, ModelArtifact, Unrecognized };
  Kind kind = Kind::Unrecognized;
  std::string segment;  // ModelArtifact only: its tenant segment
  bool operator==(const ObjectClass&) const = default;
};
ObjectClass classify_object_key(std::string_view key);

// The report's lists, in report order.
enum class ReportList : std::uint8_t {
  DamagedTables,
  Reclaimed,
  Deferred,
  Unrecognized,
  DamagedArtifacts,
  SetAsideArtifacts,
};

struct ReconcileReport {
  std::string scope;
  std::vector<std::string> damaged_tables, reclaimed, deferred, unrecognized, damaged_artifacts,
      set_aside_artifacts;
  std::uint64_t damaged_tables_count = 0, reclaimed_count = 0, deferred_count = 0,
                unrecognized_count = 0, damaged_artifacts_count = 0, set_aside_artifacts_count = 0;
  std::uint64_t reclaimed_bytes = 0;
  bool apply = false;
  bool truncated = false;
};

// What one pass has found so far.
class ReconcileAccumulator {
 public:
  // Counts the item; true when it was dropped past the cap.
  bool push_capped(ReportList list, std::string item);
  // Credits each key that the listing sized and that was not credited
  // before; anything else counts nothing.
  void credit_reclaimed(const KeySet& keys, const std::map<std::string, std::uint64_t>& sizes);
  bool credited(const std::string& key) const { return credited_.contains(key); }
  // Sorts every list.
  ReconcileReport finish(std::string scope, bool apply) &&;

 private:
  struct List {
    std::vector<std::string> items;
    std::uint64_t count = 0;
  };
  List lists_[6];
  std::uint64_t reclaimed_bytes_ = 0;
  KeySet credited_;
  bool truncated_ = false;
};

}  // namespace tavro::store
