#include "ai/compute/asof_join.h"

#include <algorithm>

#include <fmt/format.h>

namespace tavro::compute {
namespace {

constexpr std::string_view kTable = "asof_join";

AsofError missing(std::string_view column, std::string_view side) {
  return AsofError{AsofError::MissingByKey{std::string(column), std::string(side)}};
}

AsofError engine_error(std::string text) {
  return AsofError{AsofError::Engine{TavroError::other(std::move(text))}};
}

std::optional<int> column_index(const arrow::Schema& schema, std::string_view name) {
  // Exact names; a repeated name resolves to its first field.
  for (std::size_t i = 0; i < schema.num_fields(); ++i)
    if (schema.field(i)->name() == name) return static_cast<int>(i);
  return std::nullopt;
}

template <typename T>
void widen(const arrow::Array& column, std::vector<std::optional<Instant>>& out) {
  const T* v = column.values<T>();
  const std::int64_t n = column.length();
  if (column.null_count() == 0) {
    for (std::int64_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = Instant(v[i]);
    return;
  }
  for (std::int64_t i = 0; i < n; ++i)
    if (!column.is_null(i)) out[static_cast<std::size_t>(i)] = Instant(v[i]);
}

Instant distance(Instant a, Instant b) {
  return a > b ? a - b : b - a;
}

}  // namespace

std::string instant_text(Instant v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  // The magnitude as unsigned, so the most negative value is no overflow.
  unsigned __int128 m = negative ? ~static_cast<unsigned __int128>(v) + 1 : v;
  std::string digits;
  while (m) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

TavroError AsofError::into_tavro_error() const {
  return std::visit(
      [](const auto& e) -> TavroError {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, UnorderedTimeKey>) {
          return TavroError::Schema{std::string(kTable), e.column,
                                    "a totally ordered temporal key: a timestamp, date or integer",
                                    e.found};
        } else if constexpr (std::is_same_v<E, MissingByKey>) {
          return TavroError::Schema{std::string(kTable), e.column, "a column of the relation",
                                    fmt::format("no such column on the {} side", e.side)};
        } else if constexpr (std::is_same_v<E, TimeKeyTypeMismatch>) {
          return TavroError::Schema{std::string(kTable), "<time>",
                                    "spine and facts temporal keys of one type",
                                    fmt::format("{} vs {}", e.left, e.right)};
        } else if constexpr (std::is_same_v<E, AmbiguousMatch>) {
          return TavroError::AmbiguousAsofMatch{instant_text(e.instant)};
        } else {
          return e.error;
        }
      },
      value);
}

bool is_asof_time_type(const arrow::DataType& type) {
  using arrow::TypeId;
  if (type.is_integer()) return true;
  const auto id = type.id();
  return id == TypeId::Timestamp || id == TypeId::Date32 || id == TypeId::Date64;
}

AsofResult<arrow::DataTypePtr> check_asof_time_keys(const AsofJoinSpec& spec,
                                                    const arrow::Schema& spine,
                                                    const arrow::Schema& facts) {
  for (const auto& b : spec.left.by)
    if (!column_index(spine, b)) return std::unexpected(missing(b, "left"));
  for (const auto& b : spec.right.by)
    if (!column_index(facts, b)) return std::unexpected(missing(b, "right"));
  auto lt = column_index(spine, spec.left.time);
  if (!lt) return std::unexpected(missing(spec.left.time, "left"));
  auto rt = column_index(facts, spec.right.time);
  if (!rt) return std::unexpected(missing(spec.right.time, "right"));
  const auto& ltype = spine.field(static_cast<std::size_t>(*lt))->type();
  const auto& rtype = facts.field(static_cast<std::size_t>(*rt))->type();
  if (!is_asof_time_type(*ltype))
    return std::unexpected(
        AsofError{AsofError::UnorderedTimeKey{spec.left.time, ltype->to_string()}});
  if (!is_asof_time_type(*rtype))
    return std::unexpected(
        AsofError{AsofError::UnorderedTimeKey{spec.right.time, rtype->to_string()}});
  if (!ltype->equals(*rtype))
    return std::unexpected(
        AsofError{AsofError::TimeKeyTypeMismatch{ltype->to_string(), rtype->to_string()}});
  return ltype;
}

AsofResult<std::vector<int>> resolve_asof_projection(const AsofJoinSpec& spec,
                                                     const arrow::Schema& facts) {
  std::vector<int> out;
  if (spec.project.empty()) {
    for (std::size_t i = 0; i < facts.num_fields(); ++i) {
      const auto& name = facts.field(i)->name();
      const bool key =
          name == spec.right.time ||
          std::find(spec.right.by.begin(), spec.right.by.end(), name) != spec.right.by.end();
      if (!key) out.push_back(static_cast<int>(i));
    }
    return out;
  }
  for (const auto& name : spec.project) {
    auto i = column_index(facts, name);
    if (!i) return std::unexpected(missing(name, "right"));
    out.push_back(*i);
  }
  return out;
}

arrow::SchemaPtr asof_output_schema(const arrow::Schema& spine, const arrow::Schema& facts,
                                    const std::vector<int>& projection) {
  std::vector<arrow::FieldPtr> fields = spine.fields();
  for (int i : projection) {
    const auto& f = facts.field(static_cast<std::size_t>(i));
    fields.push_back(arrow::field(f->name(), f->type(), true));
  }
  return arrow::schema(std::move(fields));
}

AsofResult<AsofSide> prepare_asof_side(arrow::RecordBatch batch, const std::vector<std::string>& by,
                                       const std::string& time,
                                       const std::optional<std::string>& tie_break,
                                       std::string_view side) {
  AsofSide out;
  const arrow::Schema& schema = *batch.schema();
  for (const auto& b : by) {
    auto i = column_index(schema, b);
    if (!i) return std::unexpected(missing(b, side));
    out.by.push_back(*i);
  }
  auto t = column_index(schema, time);
  if (!t) return std::unexpected(missing(time, side));
  out.time = *t;
  if (tie_break) {
    auto i = column_index(schema, *tie_break);
    if (!i) return std::unexpected(missing(*tie_break, side));
    out.tie_break = *i;
  }
  out.batch = std::move(batch);
  return out;
}

AsofResult<std::vector<std::optional<Instant>>> asof_time_values(const arrow::Array& column) {
  using arrow::TypeId;
  std::vector<std::optional<Instant>> out(static_cast<std::size_t>(column.length()));
  switch (column.type()->id()) {
    case TypeId::Int8: widen<std::int8_t>(column, out); break;
    case TypeId::Int16: widen<std::int16_t>(column, out); break;
    case TypeId::Int32:
    case TypeId::Date32: widen<std::int32_t>(column, out); break;
    case TypeId::Int64:
    case TypeId::Timestamp:
    case TypeId::Date64: widen<std::int64_t>(column, out); break;
    case TypeId::UInt8: widen<std::uint8_t>(column, out); break;
    case TypeId::UInt16: widen<std::uint16_t>(column, out); break;
    case TypeId::UInt32: widen<std::uint32_t>(column, out); break;
    case TypeId::UInt64: widen<std::uint64_t>(column, out); break;
    default:
      return std::unexpected(
          AsofError{AsofError::UnorderedTimeKey{"<temporal>", column.type()->to_string()}});
  }
  return out;
}

std::optional<std::string> asof_tie_break_column(const AsofJoinSpec& spec) {
  if (spec.tie_break.kind == job::AsofTieBreak::Kind::ByColumnDesc) return spec.tie_break.column;
  return std::nullopt;
}

namespace {

// The by keys of one side: the order-preserving encoding of each row and
// whether it holds a null.
struct GroupKeys {
  arrow::RowKeys keys;
  std::vector<bool> null_key;
};

AsofResult<GroupKeys> group_keys(const AsofSide& side, const std::vector<arrow::DataTypePtr>& types,
                                 std::string_view which) {
  if (side.by.size() != types.size())
    return std::unexpected(
        engine_error(fmt::format("as-of join: the {} side has {} by columns where the spine has {}",
                                 which, side.by.size(), types.size())));
  std::vector<arrow::Array> columns;
  for (std::size_t k = 0; k < side.by.size(); ++k) {
    const auto& c = side.batch.column(static_cast<std::size_t>(side.by[k]));
    if (!c.type()->equals(*types[k]))
      return std::unexpected(engine_error(
          fmt::format("as-of join: by column {} of the {} side is {} where the spine's is {}", k,
                      which, c.type()->to_string(), types[k]->to_string())));
    columns.push_back(c);
  }
  auto keys = arrow::encode_rows(columns);
  if (!keys) return std::unexpected(AsofError{AsofError::Engine{std::move(keys.error())}});
  GroupKeys out{std::move(*keys),
                std::vector<bool>(static_cast<std::size_t>(side.batch.num_rows()), false)};
  for (const auto& c : columns) {
    if (c.null_count() == 0) continue;
    for (std::int64_t i = 0; i < c.length(); ++i)
      if (c.is_null(i)) out.null_key[static_cast<std::size_t>(i)] = true;
  }
  return out;
}

}  // namespace

AsofResult<arrow::RecordBatch> asof_merge(const AsofSide& spine, const AsofSide& facts,
                                          const AsofJoinSpec& spec,
                                          const std::vector<int>& projection,
                                          const arrow::SchemaPtr& output) {
  auto st = asof_time_values(spine.batch.column(static_cast<std::size_t>(spine.time)));
  if (!st) return std::unexpected(std::move(st.error()));
  auto ft = asof_time_values(facts.batch.column(static_cast<std::size_t>(facts.time)));
  if (!ft) return std::unexpected(std::move(ft.error()));
  const auto& stime = *st;
  const auto& ftime = *ft;
  const std::size_t ns = stime.size();
  const std::size_t nf = ftime.size();

  const bool keyed = !spine.by.empty();
  GroupKeys sk, fk;
  if (keyed) {
    std::vector<arrow::DataTypePtr> types;
    for (int i : spine.by) types.push_back(spine.batch.column(static_cast<std::size_t>(i)).type());
    auto s = group_keys(spine, types, "spine");
    if (!s) return std::unexpected(std::move(s.error()));
    auto f = group_keys(facts, types, "facts");
    if (!f) return std::unexpected(std::move(f.error()));
    sk = std::move(*s);
    fk = std::move(*f);
  }

  const bool inclusive = spec.boundary == store::AsofBoundary::Inclusive;
  const bool refuse_ties = spec.tie_break.kind == job::AsofTieBreak::Kind::Error;
  const auto backward_ok = [&](Instant f, Instant t) { return inclusive ? f <= t : f < t; };
  const auto forward_ok = [&](Instant f, Instant t) { return inclusive ? f >= t : f > t; };

  arrow::PrimitiveBuilder<std::uint32_t> indices(arrow::uint32());
  std::vector<std::optional<std::size_t>> match(ns);

  std::size_t cursor = 0;
  std::size_t r = 0;
  while (r < ns) {
    std::size_t gend = r + 1;
    std::size_t fb = 0, fe = 0;
    if (!keyed) {
      gend = ns;
      fe = nf;
    } else if (sk.null_key[r]) {
      while (cursor < nf && fk.null_key[cursor]) ++cursor;
      fb = fe = cursor;
    } else {
      const std::string_view key = sk.keys.row(r);
      while (gend < ns && !sk.null_key[gend] && sk.keys.row(gend) == key) ++gend;
      while (cursor < nf && (fk.null_key[cursor] || fk.keys.row(cursor) < key)) ++cursor;
      fb = fe = cursor;
      while (fe < nf && !fk.null_key[fe] && fk.keys.row(fe) == key) ++fe;
      cursor = fe;
    }

    if (refuse_ties && fe - fb >= 2) {
      for (std::size_t k = fb + 1; k < fe; ++k)
        if (ftime[k - 1] && ftime[k] && *ftime[k - 1] == *ftime[k])
          return std::unexpected(AsofError{AsofError::AmbiguousMatch{*ftime[k]}});
    }
    // Facts without a time sort last; no scan needs to walk over them.
    std::size_t fend = fe;
    while (fend > fb && !ftime[fend - 1]) --fend;

    std::size_t pos = fb;
    std::optional<std::size_t> last_back;
    for (std::size_t s = r; s < gend && fb < fend; ++s) {
      if (!stime[s]) continue;
      const Instant t = *stime[s];
      std::optional<std::size_t> chosen;
      if (spec.direction == store::AsofDirection::Forward) {
        while (pos < fend && !(ftime[pos] && forward_ok(*ftime[pos], t))) ++pos;
        if (pos < fend) chosen = pos;
      } else {
        while (pos < fend) {
          if (!ftime[pos]) {
            ++pos;
            continue;
          }
          if (!backward_ok(*ftime[pos], t)) break;
          last_back = pos++;
        }
        chosen = last_back;
        if (spec.direction == store::AsofDirection::Nearest) {
          std::size_t q = pos;
          while (q < fend && !(ftime[q] && forward_ok(*ftime[q], t))) ++q;
          if (q < fend) {
            if (!last_back || *ftime[q] - t < t - *ftime[*last_back]) chosen = q;
          }
        }
      }
      if (chosen && spec.tolerance && distance(*ftime[*chosen], t) > Instant(spec.tolerance->value))
        chosen.reset();
      match[s] = chosen;
    }
    r = gend;
  }

  for (const auto& m : match) {
    if (m)
      indices.append(static_cast<std::uint32_t>(*m));
    else
      indices.append_null();
  }
  auto index_array = indices.finish();
  if (!index_array) return std::unexpected(AsofError{AsofError::Engine{index_array.error()}});
  std::vector<arrow::Array> columns = spine.batch.columns();
  for (int i : projection) {
    auto taken = arrow::take(facts.batch.column(static_cast<std::size_t>(i)), *index_array);
    if (!taken) return std::unexpected(AsofError{AsofError::Engine{std::move(taken.error())}});
    columns.push_back(std::move(*taken));
  }
  auto batch = arrow::RecordBatch::make(output, std::move(columns), static_cast<std::int64_t>(ns));
  if (!batch) return std::unexpected(AsofError{AsofError::Engine{std::move(batch.error())}});
  return std::move(*batch);
}

}  // namespace tavro::compute
