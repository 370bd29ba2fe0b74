#pragma once

// The parts of the reconcile pass that live beside the catalog code: the
// refusal of a grace period that could reclaim a live writer's bytes, the
// owner of an object key, and the tally of findings with its cap of
// MAX_REPORT_ENTRIES keys per list (counters keep counting past the cap and
// `truncated` says a list is incomplete).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/tavro_error.h"
#include "db/catalog/catalog_time.h"
#include "db/store/object_keys.h"

namespace tavro::store {

inline constexpr std::size_t MAX_REPORT_ENTRIES = 10000;

// With apply, a grace shorter than the lease duration is a Config error.
[[nodiscard]] Status check_reconcile_grace(catalog::Duration lease, catalog::Duration grace,
                                           bool apply);
// "30s", "1.5s", "250ms".
std::string short_duration(catalog::Duration d);

struct KeyOwner {
  enum class Kind : std::uint8_t { TenantScoped, ArtifactPrefix, Unowned };
  Kind kind = Kind::Unowned;
  std::string tenant_segment;  // ArtifactPrefix only
  bool operator==(const KeyOwner&) const = default;
};
// "_global" or a tenant id's canonical text.
bool is_tenant_segment(std::string_view segment);
KeyOwner key_owner(std::string_view key);

struct ReportList {
  std::vector<std::string> keys;
  std::uint64_t count = 0;
};

struct ReconcileReport {
  std::string text;
  std::vector<std::string> first_list, reclaimed, failed, unowned, damaged, sixth_list;
  std::uint64_t first_count = 0, reclaimed_count = 0, failed_count = 0, unowned_count = 0,
                damaged_count = 0, sixth_count = 0;
  std::uint64_t reclaimed_bytes = 0;
  bool apply = false;
  bool truncated = false;
};

class ReconcileTally {
 public:
  // Each returns true when the key was dropped past the cap.
  bool push_first(std::string key) { return push_capped(first_list_, std::move(key)); }
  bool push_failed(std::string key) { return push_capped(failed_, std::move(key)); }
  bool push_unowned(std::string key) { return push_capped(unowned_, std::move(key)); }
  bool push_damaged(std::string key) { return push_capped(damaged_, std::move(key)); }
  bool push_sixth(std::string key) { return push_capped(sixth_list_, std::move(key)); }
  // Credits each deleted key that the listing sized, once per pass.
  void credit_deleted(KeySet deleted, const std::map<std::string, std::uint64_t>& sizes);
  ReconcileReport finish(std::string text, bool apply) &&;

 private:
  bool push_capped(ReportList& list, std::string key);
  ReportList first_list_, reclaimed_, failed_, unowned_, damaged_, sixth_list_;
  std::uint64_t reclaimed_bytes_ = 0;
  KeySet credited_;
  bool truncated_ = false;
};

}  // namespace tavro::store
