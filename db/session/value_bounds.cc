#include "db/session/value_bounds.h"

#include <fmt/format.h>

#include <duckdb/catalog/catalog_entry/scalar_function_catalog_entry.hpp>
#include <duckdb/common/types/interval.hpp>
#include <duckdb/main/client_context.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string_view>

#include "base/engine_bridge.h"
#include "db/session/engine_hooks.h"
#include "platform/engine/duckdb_access.h"

namespace tavro::db {
namespace {

using duckdb::DataChunk;
using duckdb::idx_t;
using duckdb::LogicalTypeId;
using duckdb::Value;

// The bytes one list element is counted as: its fixed width, or a string's
// header for the variable-width kinds.
constexpr std::uint64_t kListElementBytes = 16;

[[noreturn]] void refuse(std::uint64_t bytes, std::uint64_t limit) {
  engine::throw_tavro_error(TavroError::QueryEngine{own_engine_error(
      "Out of Range",
      fmt::format("a value of {} bytes is larger than a statement may build ({} bytes, the "
                  "[engine] max_value_bytes setting)",
                  bytes, limit))});
}

std::uint64_t times(std::uint64_t a, std::int64_t n) {
  if (n <= 0 || a == 0) return 0;
  const auto count = static_cast<std::uint64_t>(n);
  if (a > UINT64_MAX / count) return UINT64_MAX;
  return a * count;
}

std::uint64_t text_bytes(const Value& v) {
  return v.IsNull() ? 0 : duckdb::StringValue::Get(v).size();
}

std::uint64_t list_length(const Value& v) {
  return v.IsNull() ? 0 : duckdb::ListValue::GetChildren(v).size();
}

// How far a range's argument lies along its axis: numbers as they are,
// instants and intervals in microseconds.
std::optional<long double> position(const Value& v) {
  if (v.IsNull()) return std::nullopt;
  switch (v.type().id()) {
    case LogicalTypeId::INTERVAL:
      return static_cast<long double>(duckdb::Interval::GetMicro(v.GetValue<duckdb::interval_t>()));
    case LogicalTypeId::TIMESTAMP:
    case LogicalTypeId::TIMESTAMP_TZ:
      return static_cast<long double>(v.GetValue<duckdb::timestamp_t>().value);
    default: return static_cast<long double>(v.GetValue<std::int64_t>());
  }
}

// The bytes of the list range(start, stop, step) (or generate_series, which
// includes stop), from the arguments as written: range(stop),
// range(start, stop), range(start, stop, step).
std::uint64_t range_bytes(DataChunk& args, idx_t row) {
  std::optional<long double> start = 0, stop, step = 1;
  const idx_t n = args.ColumnCount();
  if (n == 1) {
    stop = position(args.GetValue(0, row));
  } else {
    start = position(args.GetValue(0, row));
    stop = position(args.GetValue(1, row));
    if (n > 2) step = position(args.GetValue(2, row));
  }
  if (!start || !stop || !step || *step == 0) return 0;
  const long double count = (*stop - *start) / *step + 1;
  if (count <= 0) return 0;
  const long double bytes = count * kListElementBytes;
  return bytes >= static_cast<long double>(UINT64_MAX) ? UINT64_MAX
                                                       : static_cast<std::uint64_t>(bytes);
}

// The bytes of the value one row of arguments asks the function to build.
using Estimate = std::function<std::uint64_t(DataChunk& args, idx_t row)>;

std::uint64_t repeat_bytes(DataChunk& args, idx_t row) {
  Value what = args.GetValue(0, row);
  Value count = args.GetValue(1, row);
  if (what.IsNull() || count.IsNull()) return 0;
  const std::int64_t n = count.GetValue<std::int64_t>();
  if (what.type().id() == LogicalTypeId::LIST)
    return times(list_length(what) * kListElementBytes, n);
  return times(text_bytes(what), n);
}

// lpad(text, count, fill) / rpad: count characters, each at most as long
// as the fill's bytes.
std::uint64_t pad_bytes(DataChunk& args, idx_t row) {
  Value count = args.GetValue(1, row);
  if (count.IsNull()) return 0;
  return times(std::max<std::uint64_t>(1, text_bytes(args.GetValue(2, row))),
               count.GetValue<std::int64_t>());
}

std::uint64_t resize_bytes(DataChunk& args, idx_t row) {
  Value count = args.GetValue(1, row);
  if (count.IsNull()) return 0;
  return times(kListElementBytes, count.GetValue<std::int64_t>());
}

// saturating a + b
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A number written in a format's specification (a width or a precision).
std::uint64_t digits_value(std::string_view text, std::size_t& at) {
  std::uint64_t n = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX
                                  : n * 10 + static_cast<std::uint64_t>(text[at] - '0');
  return n;
}

// printf(format, ...) and format(format, ...): the format's own text, each
// argument as written, and every width or precision its specifications
// ask for ("%2000000000d", "{:>2000000000}"). A width taken from an
// argument ("%*d", "{:{}}") may be as large as the largest integer argument.
std::uint64_t format_bytes(DataChunk& args, idx_t row) {
  Value f = args.GetValue(0, row);
  if (f.IsNull() || f.type().id() != LogicalTypeId::VARCHAR) return 0;
  const std::string& text = duckdb::StringValue::Get(f);
  std::uint64_t widths = 0;
  bool dynamic = false;
  bool in_spec = false;  // after '%' or inside braces
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!in_spec) {
      if ((c == '%' || c == '{') && i + 1 < text.size() && text[i + 1] == c) {
        i += 2;  // an escaped '%' or '{'
        continue;
      }
      in_spec = c == '%' || c == '{';
      ++i;
      continue;
    }
    if (c >= '0' && c <= '9') {
      widths = plus(widths, digits_value(text, i));
      continue;
    }
    if (c == '*' || c == '{') dynamic = true;
    // A printf conversion ends at its letter, a replacement field at '}'.
    if (c == '}' || (std::isalpha(static_cast<unsigned char>(c)) && c != 'l' && c != 'h'))
      in_spec = false;
    ++i;
  }
  std::uint64_t total = plus(text.size(), widths);
  std::uint64_t largest = 0;
  for (idx_t col = 1; col < args.ColumnCount(); ++col) {
    Value v = args.GetValue(col, row);
    if (v.IsNull()) continue;
    const auto id = v.type().id();
    if (id == LogicalTypeId::VARCHAR || id == LogicalTypeId::BLOB) {
      total = plus(total, text_bytes(v));
      continue;
    }
    total = plus(total, 64);  // a number or another value written out
    if (dynamic && v.type().IsIntegral()) {
      const auto n = v.GetValue<duckdb::hugeint_t>();
      const auto magnitude = n < 0 ? -n : n;
      largest = std::max(largest, magnitude > duckdb::hugeint_t(UINT64_MAX)
                                      ? UINT64_MAX
                                      : static_cast<std::uint64_t>(magnitude.lower));
    }
  }
  return plus(total, largest);
}

// replace(text, from, to): every occurrence of `from` grows the text by
// the difference.
std::uint64_t replace_bytes(DataChunk& args, idx_t row) {
  Value text = args.GetValue(0, row);
  Value from = args.GetValue(1, row);
  Value to = args.GetValue(2, row);
  if (text.IsNull() || from.IsNull() || to.IsNull()) return 0;
  const std::string& s = duckdb::StringValue::Get(text);
  const std::string& f = duckdb::StringValue::Get(from);
  const std::uint64_t grow = text_bytes(to) > f.size() ? text_bytes(to) - f.size() : 0;
  if (f.empty() || grow == 0) return s.size();
  std::uint64_t count = 0;
  for (auto at = s.find(f); at != std::string::npos; at = s.find(f, at + f.size())) ++count;
  return plus(s.size(), times(grow, static_cast<std::int64_t>(count)));
}

// One function of the engine's that builds values: the size of the value
// from its arguments, checked before it runs (functions whose arguments
// choose the size); and whether the result is checked after it ran
// (functions that join or rewrite their arguments).
struct Bounded {
  std::string_view name;
  Estimate before;
  bool after = false;
};

const Bounded kBounded[] = {
    {"repeat", repeat_bytes, true},
    {"lpad", pad_bytes, true},
    {"rpad", pad_bytes, true},
    {"range", range_bytes},
    {"generate_series", range_bytes},
    {"list_resize", resize_bytes},
    {"array_resize", resize_bytes},
    {"concat", nullptr, true},
    {"||", nullptr, true},
    {"concat_ws", nullptr, true},
    {"printf", format_bytes, true},
    {"format", format_bytes, true},
    {"replace", replace_bytes, true},
    {"regexp_replace", nullptr, true},
};

void check_result(duckdb::Vector& result, idx_t count, std::uint64_t limit) {
  const auto id = result.GetType().id();
  if (id != LogicalTypeId::VARCHAR && id != LogicalTypeId::BLOB) return;
  duckdb::UnifiedVectorFormat format;
  result.ToUnifiedFormat(count, format);
  const auto* data = duckdb::UnifiedVectorFormat::GetData<duckdb::string_t>(format);
  for (idx_t i = 0; i < count; ++i) {
    const idx_t at = format.sel->get_index(i);
    if (!format.validity.RowIsValid(at)) continue;
    if (data[at].GetSize() > limit) refuse(data[at].GetSize(), limit);
  }
}

void bound(duckdb::ScalarFunction& function, const Estimate& before, bool after,
           std::uint64_t limit) {
  auto inner = function.function;
  function.function = [inner, before, after, limit](DataChunk& args, duckdb::ExpressionState& state,
                                                    duckdb::Vector& result) {
    if (before) {
      for (idx_t row = 0; row < args.size(); ++row) {
        if (auto bytes = before(args, row); bytes > limit) refuse(bytes, limit);
      }
    }
    inner(args, state, result);
    if (after) check_result(result, args.size(), limit);
  };
}

duckdb::optional_ptr<duckdb::ScalarFunctionCatalogEntry> entry(duckdb::ClientContext& context,
                                                               std::string_view name) {
  return duckdb::Catalog::GetEntry<duckdb::ScalarFunctionCatalogEntry>(
      context, SYSTEM_CATALOG, DEFAULT_SCHEMA, std::string(name),
      duckdb::OnEntryNotFound::RETURN_NULL);
}

}  // namespace

Status bound_value_size(engine::Engine& engine, std::uint64_t max_value_bytes) {
  return guarded([&] {
    duckdb::Connection conn(engine::duckdb_of(engine));
    conn.context->RunFunctionInTransaction([&] {
      for (const auto& b : kBounded) {
        auto e = entry(*conn.context, b.name);
        if (!e) continue;
        for (auto& f : e->functions.functions) bound(f, b.before, b.after, max_value_bytes);
      }
    });
  });
}

}  // namespace tavro::db
