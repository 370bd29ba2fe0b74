#include "db/store/reconcile_report.h"

#include <algorithm>

#include <fmt/format.h>

namespace tavro::store {

std::string short_duration(catalog::Duration d) {
  if (d.nanos == 0) return fmt::format("{}s", d.secs);
  if (d.secs == 0 && d.nanos % 1'000'000 == 0) return fmt::format("{}ms", d.nanos / 1'000'000);
  std::string frac = fmt::format("{:09}", d.nanos);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", d.secs, frac);
}

Status check_reconcile_grace(catalog::Duration lease, catalog::Duration grace, bool apply) {
  if (!apply || grace >= lease) return {};
  return fail(TavroError::config(fmt::format(
      "reconcile: apply=true requires grace ({}) >= the configured lease duration ({}); a shorter "
      "grace could reclaim a live writer's still-in-progress bytes",
      short_duration(grace), short_duration(lease))));
}

namespace {

bool lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The canonical lower-case hyphenated text of a UUID, and its version nibble.
bool canonical_uuid(std::string_view s, char* version) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !lower_hex(s[i])) return false;
  }
  *version = s[14];
  return true;
}

}  // namespace

bool is_tenant_segment(std::string_view segment) {
  if (segment == "_global") return true;
  char version = 0;
  if (!canonical_uuid(segment, &version)) return false;
  auto t = parse_tenant_id(segment);  // refuses the nil UUID
  return t && t->to_string() == segment;
}

KeyOwner key_owner(std::string_view key) {
  const std::size_t slash = key.find('/');
  std::string_view first = key.substr(0, slash);
  if (first != "models")
    return is_tenant_segment(first) ? KeyOwner{KeyOwner::Kind::TenantScoped, {}} : KeyOwner{};
  if (slash == std::string_view::npos) return {};
  std::string_view rest = key.substr(slash + 1);
  const std::size_t s2 = rest.find('/');
  if (s2 == std::string_view::npos) return {};
  std::string_view tenant = rest.substr(0, s2);
  std::string_view id = rest.substr(s2 + 1);
  id = id.substr(0, id.find('/'));
  char version = 0;
  if (!is_tenant_segment(tenant) || !canonical_uuid(id, &version) || version != '4') return {};
  return KeyOwner{KeyOwner::Kind::ArtifactPrefix, std::string(tenant)};
}

bool ReconcileTally::push_capped(ReportList& list, std::string key) {
  ++list.count;
  if (list.keys.size() < MAX_REPORT_ENTRIES) {
    list.keys.push_back(std::move(key));
    return false;
  }
  truncated_ = true;
  return true;
}

void ReconcileTally::credit_deleted(KeySet deleted,
                                    const std::map<std::string, std::uint64_t>& sizes) {
  if (sizes.empty()) return;
  for (const std::string& key : deleted) {
    auto size = sizes.find(key);
    if (size == sizes.end()) continue;
    if (!credited_.insert(key).second) continue;
    push_capped(reclaimed_, key);
    reclaimed_bytes_ += size->second;
  }
}

ReconcileReport ReconcileTally::finish(std::string text, bool apply) && {
  auto take = [](ReportList& l, std::vector<std::string>& keys, std::uint64_t& count) {
    std::stable_sort(l.keys.begin(), l.keys.end());
    keys = std::move(l.keys);
    count = l.count;
  };
  ReconcileReport r;
  r.text = std::move(text);
  take(first_list_, r.first_list, r.first_count);
  take(reclaimed_, r.reclaimed, r.reclaimed_count);
  take(failed_, r.failed, r.failed_count);
  take(unowned_, r.unowned, r.unowned_count);
  take(damaged_, r.damaged, r.damaged_count);
  take(sixth_list_, r.sixth_list, r.sixth_count);
  r.reclaimed_bytes = reclaimed_bytes_;
  r.apply = apply;
  r.truncated = truncated_;
  return r;
}

}  // namespace tavro::store
