#include "kernels/admission.h"
#include "kernels/admission_snapshot.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/telemetry/log.h"

namespace tavro::kernels {
namespace {

constexpr std::string_view kLogTarget = "tavro_kernels::admission";
constexpr std::string_view kDisabledMessage = "op disabled via TAVRO_KERNELS_DISABLE";
constexpr std::string_view kDomainMessage =
    "fused-kernel domain check failed; falling back to the eager composition";

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

struct SwitchOff {
  std::set<std::string, std::less<>> requested;
  bool all = false;
};

const SwitchOff& switch_off() {
  static const SwitchOff* s = [] {
    auto* out = new SwitchOff;
    const char* raw = std::getenv("TAVRO_KERNELS_DISABLE");
    if (raw != nullptr && valid_utf8(raw)) {
      for (auto& item : parse_disable_list(raw)) out->requested.insert(std::move(item));
    }
    out->all = out->requested.contains("all");
    return out;
  }();
  return *s;
}

struct Fired {
  std::shared_mutex mutex;
  std::set<std::string, std::less<>> keys;
};
Fired& fired() {
  static Fired* f = new Fired;
  return *f;
}

template <typename Counters>
struct CounterMap {
  std::mutex mutex;
  // Records are leaked on purpose: callers keep references for the process.
  std::map<std::string_view, Counters*> records;

  Counters& get(std::string_view key) {
    std::lock_guard lock(mutex);
    auto it = records.find(key);
    if (it != records.end()) return *it->second;
    auto* created = new Counters;
    records.emplace(key, created);
    return *created;
  }
};

CounterMap<OpCounters>& op_map() {
  static auto* m = new CounterMap<OpCounters>;
  return *m;
}
CounterMap<CascadeCounters>& cascade_map() {
  static auto* m = new CounterMap<CascadeCounters>;
  return *m;
}

struct Warned {
  std::mutex mutex;
  std::set<std::pair<std::string, std::string>, std::less<>> pairs;
};
Warned& warned() {
  static Warned* w = new Warned;
  return *w;
}

// Decodes one UTF-8 code point at `i` (the text is valid UTF-8); returns its
// length in bytes.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = s.size() - i;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  out = c;
  return len;
}

std::string_view trim_unicode(std::string_view s) {
  // Leading.
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t c;
    std::size_t len = decode_at(s, start, c);
    if (!is_white_space(c)) break;
    start += len;
  }
  // Trailing: walk forward remembering the end of the last non-space.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    char32_t c;
    std::size_t len = decode_at(s, i, c);
    i += len;
    if (!is_white_space(c)) end = i;
  }
  return s.substr(start, end - start);
}

std::string_view any_row_key(const AdmissionEntry& entry) {
  for (const auto& row : entry.rows) {
    if (row.dtype_class == DtypeClass::Any) return row.key;
  }
  std::string rows = "[";
  for (std::size_t i = 0; i < entry.rows.size(); ++i) {
    if (i) rows += ", ";
    rows += fmt::format("({}, \"{}\")", to_string(entry.rows[i].dtype_class), entry.rows[i].key);
  }
  rows += "]";
  fatal(
      fmt::format("{}'s registry branches by dtype ({}) — this op resolves through a dtype-aware "
                  "admission entry point, never admit()/admit_cascade() directly",
                  entry.name, rows));
}

template <typename Counters>
std::expected<Admission, KernelError> switched_off(std::string_view key, Counters& counters) {
  counters.fallback.fetch_add(1);
  record_fallback(key, kDisabledReason);
  warn_fallback_once(key, kDisabledReason, kDisabledMessage);
  return Admission::Eager;
}

}  // namespace

std::string_view to_string(DtypeClass c) {
  switch (c) {
    case DtypeClass::Any: return "Any";
    case DtypeClass::F32: return "F32";
    case DtypeClass::Bf16: return "Bf16";
    case DtypeClass::F16: return "F16";
  }
  return "Any";
}

std::vector<std::string> parse_disable_list(std::string_view value) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t comma = value.find(',', pos);
    std::string_view item =
        trim_unicode(value.substr(pos, comma == std::string_view::npos ? value.npos : comma - pos));
    if (!item.empty() && std::find(out.begin(), out.end(), item) == out.end()) {
      out.emplace_back(item);
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

bool op_disabled(std::string_view op) {
  const SwitchOff& s = switch_off();
  if (s.requested.empty()) return false;
  bool named = s.requested.contains(op);
  if (!named && !s.all) return false;
  auto& f = fired();
  {
    std::shared_lock lock(f.mutex);
    if ((!named || f.keys.contains(op)) && (!s.all || f.keys.contains("all"))) return true;
  }
  std::unique_lock lock(f.mutex);
  if (named) f.keys.emplace(op);
  if (s.all) f.keys.emplace("all");
  return true;
}

bool strict_admission() {
  static const bool strict = std::getenv("TAVRO_KERNELS_STRICT") != nullptr;
  return strict;
}

std::expected<Admission, KernelError> admit(bool strict, const AdmissionEntry& entry,
                                            std::string_view predicate, bool all_hold,
                                            OpCounters& counters) {
  std::string_view key = any_row_key(entry);
  if (op_disabled(key)) return switched_off(key, counters);
  if (all_hold) {
    counters.fused.fetch_add(1);
    record_fused(key);
    return Admission::Fused;
  }
  counters.fallback.fetch_add(1);
  record_fallback(key, predicate);
  if (strict) return std::unexpected(KernelError::StrictModeFallback{key, predicate});
  warn_fallback_once(key, predicate, kDomainMessage);
  return Admission::Eager;
}

std::expected<Admission, KernelError> admit_cascade(bool strict, const AdmissionEntry& entry,
                                                    std::string_view predicate,
                                                    PredicateOutcome outcome, bool strict_exempt,
                                                    CascadeCounters& counters) {
  std::string_view key = any_row_key(entry);
  if (op_disabled(key)) return switched_off(key, counters);
  switch (outcome) {
    case PredicateOutcome::Holds:
      counters.fused.fetch_add(1);
      record_fused(key);
      return Admission::Fused;
    case PredicateOutcome::DomainMiss:
      counters.fallback.fetch_add(1);
      record_fallback(key, predicate);
      return Admission::Eager;
    case PredicateOutcome::CapabilityMiss:
      counters.fallback.fetch_add(1);
      record_fallback(key, predicate);
      if (strict && !strict_exempt) {
        return std::unexpected(KernelError::StrictModeFallback{key, predicate});
      }
      return Admission::Eager;
  }
  return Admission::Eager;
}

Admission admit_cast_boundary(const AdmissionEntry& entry, DtypeClass dtype_class) {
  std::string_view key;
  for (const auto& row : entry.rows) {
    if (row.dtype_class == DtypeClass::Any || row.dtype_class == dtype_class) {
      key = row.key;
      break;
    }
  }
  if (key.empty()) {
    fatal(fmt::format("admit_cast_boundary: {} has no registry key at {}", entry.name,
                      to_string(dtype_class)));
  }
  OpCounters& counters = op_counters(key);
  if (op_disabled(key)) {
    counters.fallback.fetch_add(1);
    record_fallback(key, kDisabledReason);
    warn_fallback_once(key, kDisabledReason, kDisabledMessage);
    return Admission::Eager;
  }
  counters.fused.fetch_add(1);
  record_fused(key);
  return Admission::Fused;
}

OpCounters& op_counters(std::string_view key) {
  return op_map().get(key);
}
CascadeCounters& flash_counters(std::string_view name) {
  return cascade_map().get(name);
}

std::vector<std::string> disabled_ops_sorted() {
  const SwitchOff& s = switch_off();
  return {s.requested.begin(), s.requested.end()};
}

std::vector<std::string> disabled_ops_fired() {
  auto& f = fired();
  std::shared_lock lock(f.mutex);
  return {f.keys.begin(), f.keys.end()};
}

void warn_fallback_once(std::string_view op, std::string_view reason, std::string_view message) {
  auto& w = warned();
  std::lock_guard lock(w.mutex);
  auto inserted = w.pairs.emplace(std::string(op), std::string(reason)).second;
  if (!inserted) return;
  log::warn(kLogTarget, message, {{"op", op}, {"predicate", reason}});
}

namespace {

template <typename Counters, typename Value, typename Copy>
std::map<std::string_view, Value> copy_map(CounterMap<Counters>& m, Copy copy) {
  std::vector<std::pair<std::string_view, Value>> rows;
  {
    std::lock_guard lock(m.mutex);
    rows.reserve(m.records.size());
    for (const auto& [key, rec] : m.records) rows.emplace_back(key, copy(*rec));
  }
  return {rows.begin(), rows.end()};
}

}  // namespace

std::map<std::string_view, std::pair<std::uint64_t, std::uint64_t>> op_counter_snapshot() {
  return copy_map<OpCounters, std::pair<std::uint64_t, std::uint64_t>>(
      op_map(), [](const OpCounters& c) {
        return std::pair{c.fused.load(), c.fallback.load()};
      });
}

AdmissionSnapshot admission_snapshot() {
  AdmissionSnapshot out;
  out.cascades = copy_map<CascadeCounters, std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>(
      cascade_map(), [](const CascadeCounters& c) {
        return std::tuple{c.fused.load(), c.reserved.load(), c.fallback.load()};
      });
  out.ops = op_counter_snapshot();
  return out;
}

}  // namespace tavro::kernels
