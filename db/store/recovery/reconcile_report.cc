#include "db/store/recovery/reconcile_report.h"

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
  return parse_tenant_segment(segment).has_value();
}

std::optional<std::optional<TenantId>> parse_tenant_segment(std::string_view text) {
  if (text == "_global") return std::optional<TenantId>{};
  char version = 0;
  if (!canonical_uuid(text, &version)) return std::nullopt;
  auto t = parse_tenant_id(text);  // refuses the nil UUID
  if (!t || t->to_string() != text) return std::nullopt;
  return std::optional<TenantId>{*t};
}

ObjectClass classify_object_key(std::string_view key) {
  const std::size_t slash = key.find('/');
  std::string_view first = key.substr(0, slash);
  if (first != "models")
    return is_tenant_segment(first) ? ObjectClass{ObjectClass::Kind::TableData, {}} : ObjectClass{};
  if (slash == std::string_view::npos) return {};
  std::string_view rest = key.substr(slash + 1);
  const std::size_t s2 = rest.find('/');
  if (s2 == std::string_view::npos) return {};
  std::string_view tenant = rest.substr(0, s2);
  std::string_view id = rest.substr(s2 + 1);
  id = id.substr(0, id.find('/'));
  char version = 0;
  if (!is_tenant_segment(tenant) || !canonical_uuid(id, &version) || version != '4') return {};
  return ObjectClass{ObjectClass::Kind::ModelArtifact, std::string(tenant)};
}

bool ReconcileAccumulator::push_capped(ReportList list, std::string item) {
  List& l = lists_[static_cast<std::size_t>(list)];
  ++l.count;
  if (l.items.size() < MAX_REPORT_ENTRIES) {
    l.items.push_back(std::move(item));
    return false;
  }
  truncated_ = true;
  return true;
}

void ReconcileAccumulator::credit_reclaimed(const KeySet& keys,
                                            const std::map<std::string, std::uint64_t>& sizes) {
  for (const std::string& key : keys) {
    auto size = sizes.find(key);
    if (size == sizes.end()) continue;
    if (!credited_.insert(key).second) continue;
    push_capped(ReportList::Reclaimed, key);
    reclaimed_bytes_ += size->second;
  }
}

ReconcileReport ReconcileAccumulator::finish(std::string scope, bool apply) && {
  auto take = [this](ReportList which, std::vector<std::string>& items, std::uint64_t& count) {
    List& l = lists_[static_cast<std::size_t>(which)];
    std::sort(l.items.begin(), l.items.end());
    items = std::move(l.items);
    count = l.count;
  };
  ReconcileReport r;
  r.scope = std::move(scope);
  take(ReportList::DamagedTables, r.damaged_tables, r.damaged_tables_count);
  take(ReportList::Reclaimed, r.reclaimed, r.reclaimed_count);
  take(ReportList::Deferred, r.deferred, r.deferred_count);
  take(ReportList::Unrecognized, r.unrecognized, r.unrecognized_count);
  take(ReportList::DamagedArtifacts, r.damaged_artifacts, r.damaged_artifacts_count);
  take(ReportList::SetAsideArtifacts, r.set_aside_artifacts, r.set_aside_artifacts_count);
  r.reclaimed_bytes = reclaimed_bytes_;
  r.apply = apply;
  r.truncated = truncated_;
  return r;
}

}  // namespace tavro::store
