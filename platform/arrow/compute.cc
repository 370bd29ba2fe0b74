#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "platform/arrow/arrow.h"
#include "platform/chrono/civil.h"

namespace tavro::arrow {

namespace {

// A selection of slots from one or more source arrays: (source, index) with
// index -1 standing for a null slot.
struct Pick {
  std::uint32_t src;
  std::int64_t idx;
};

Result<ArrayDataPtr> gather(const DataTypePtr& type, const std::vector<Array>& srcs,
                            const std::vector<Pick>& picks, int depth);

BufferPtr gather_validity(const std::vector<Array>& srcs, const std::vector<Pick>& picks,
                          std::int64_t* null_count) {
  BitmapBuilder b;
  for (const auto& p : picks) b.append(p.idx >= 0 && !srcs[p.src].is_null(p.idx));
  *null_count = b.false_count();
  auto bits = b.finish();
  return *null_count ? bits : nullptr;
}

Result<ArrayDataPtr> gather(const DataTypePtr& type, const std::vector<Array>& srcs,
                            const std::vector<Pick>& picks, int depth) {
  if (depth > 64) return fail(compute_error("nesting is too deep"));
  const DataType& t = *type;
  auto d = std::make_shared<ArrayData>();
  d->type = type;
  d->length = static_cast<std::int64_t>(picks.size());
  auto validity = [&]() { return gather_validity(srcs, picks, &d->null_count); };
  auto child_type = [&](std::size_t k) { return t.children()[k]->type(); };
  auto child_srcs = [&](std::size_t k) {
    std::vector<Array> out;
    for (const auto& s : srcs) out.push_back(s.child(k));
    return out;
  };
  switch (t.id()) {
    case TypeId::Null: d->null_count = d->length; return ArrayDataPtr(d);
    case TypeId::Boolean: {
      d->buffers.push_back(validity());
      BitmapBuilder v;
      for (const auto& p : picks)
        v.append(p.idx >= 0 && srcs[p.src].is_valid(p.idx) && srcs[p.src].bool_value(p.idx));
      d->buffers.push_back(v.finish());
      return ArrayDataPtr(d);
    }
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary:
    case TypeId::Utf8View:
    case TypeId::BinaryView:
    case TypeId::FixedSizeBinary: {
      BinaryBuilder b(type);
      for (const auto& p : picks) {
        if (p.idx < 0 || srcs[p.src].is_null(p.idx))
          b.append_null();
        else
          b.append(srcs[p.src].bytes(p.idx));
      }
      auto a = b.finish();
      if (!a) return fail(a.error());
      return a->data();
    }
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::Map: {
      d->buffers.push_back(validity());
      BufferBuilder offsets;
      std::vector<Pick> child_picks;
      bool large = t.id() == TypeId::LargeList;
      auto put = [&](std::int64_t v) {
        if (large)
          offsets.append_value<std::int64_t>(v);
        else
          offsets.append_value(static_cast<std::int32_t>(v));
      };
      put(0);
      for (const auto& p : picks) {
        if (p.idx >= 0 && srcs[p.src].is_valid(p.idx)) {
          auto [b, e] = srcs[p.src].list_range(p.idx);
          for (auto k = b; k < e; ++k) child_picks.push_back({p.src, k});
        }
        if (!large &&
            child_picks.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
          return fail(compute_error("list offsets overflow 32 bits; use LargeList"));
        put(static_cast<std::int64_t>(child_picks.size()));
      }
      d->buffers.push_back(offsets.finish());
      // The child arrays hold their own offsets; list ranges are relative to
      // the child's logical start.
      auto c = gather(child_type(0), child_srcs(0), child_picks, depth + 1);
      if (!c) return c;
      d->children.push_back(std::move(*c));
      return ArrayDataPtr(d);
    }
    case TypeId::FixedSizeList: {
      d->buffers.push_back(validity());
      std::int64_t w = t.width();
      std::vector<Pick> child_picks;
      child_picks.reserve(picks.size() * static_cast<std::size_t>(w));
      for (const auto& p : picks)
        for (std::int64_t k = 0; k < w; ++k)
          child_picks.push_back({p.src, p.idx < 0 ? -1 : (srcs[p.src].offset() + p.idx) * w + k});
      auto c = gather(child_type(0), child_srcs(0), child_picks, depth + 1);
      if (!c) return c;
      d->children.push_back(std::move(*c));
      return ArrayDataPtr(d);
    }
    case TypeId::Struct: {
      d->buffers.push_back(validity());
      for (std::size_t k = 0; k < t.children().size(); ++k) {
        std::vector<Pick> child_picks;
        for (const auto& p : picks)
          child_picks.push_back({p.src, p.idx < 0 ? -1 : srcs[p.src].offset() + p.idx});
        auto c = gather(child_type(k), child_srcs(k), child_picks, depth + 1);
        if (!c) return c;
        d->children.push_back(std::move(*c));
      }
      return ArrayDataPtr(d);
    }
    case TypeId::Union: {
      BufferBuilder codes, offsets;
      bool dense = t.union_mode() == UnionMode::Dense;
      std::vector<std::vector<Pick>> per_child(t.children().size());
      for (const auto& p : picks) {
        if (p.idx < 0) return fail(compute_error("a null index cannot select a union slot"));
        const Array& s = srcs[p.src];
        auto k = static_cast<std::size_t>(s.union_child(p.idx));
        codes.append_value(s.union_code(p.idx));
        if (dense) {
          offsets.append_value(static_cast<std::int32_t>(per_child[k].size()));
          per_child[k].push_back({p.src, s.union_child_offset(p.idx)});
        } else {
          for (std::size_t c = 0; c < per_child.size(); ++c)
            per_child[c].push_back({p.src, s.union_child_offset(p.idx)});
        }
      }
      d->buffers.push_back(codes.finish());
      if (dense) d->buffers.push_back(offsets.finish());
      for (std::size_t k = 0; k < per_child.size(); ++k) {
        auto c = gather(child_type(k), child_srcs(k), per_child[k], depth + 1);
        if (!c) return c;
        d->children.push_back(std::move(*c));
      }
      return ArrayDataPtr(d);
    }
    case TypeId::Dictionary: {
      // One shared dictionary keeps the indices; different dictionaries are
      // appended one after another and the indices shifted.
      std::vector<ArrayDataPtr> dicts;
      std::vector<std::int64_t> base(srcs.size());
      for (std::size_t i = 0; i < srcs.size(); ++i) {
        const auto& dd = srcs[i].data()->dictionary;
        auto it = std::find(dicts.begin(), dicts.end(), dd);
        std::int64_t b = 0;
        for (auto j = dicts.begin(); j != it; ++j) b += (*j)->length;
        if (it == dicts.end()) dicts.push_back(dd);
        base[i] = b;
      }
      std::int64_t total = 0;
      for (const auto& dd : dicts) total += dd->length;
      const auto& it = *t.index_type();
      bool is_signed = it.is_signed_integer();
      int w = it.fixed_width();
      std::int64_t max = w == 8 ? std::numeric_limits<std::int64_t>::max()
                                : (std::int64_t{1} << (w * 8 - (is_signed ? 1 : 0))) - 1;
      if (total - 1 > max)
        return fail(compute_error("combined dictionary does not fit its index type"));
      d->buffers.push_back(validity());
      BufferBuilder idx;
      for (const auto& p : picks) {
        std::int64_t v = 0;
        if (p.idx >= 0 && srcs[p.src].is_valid(p.idx))
          v = srcs[p.src].dictionary_index(p.idx) + base[p.src];
        idx.append(&v, static_cast<std::size_t>(w));  // little-endian low bytes
      }
      d->buffers.push_back(idx.finish());
      if (dicts.size() == 1) {
        d->dictionary = dicts[0];
      } else {
        std::vector<Array> parts;
        for (const auto& dd : dicts) parts.emplace_back(dd);
        auto joined = concatenate(parts);
        if (!joined) return fail(joined.error());
        d->dictionary = joined->data();
      }
      return ArrayDataPtr(d);
    }
    default: {
      int w = t.fixed_width();
      if (w <= 0) return fail(not_implemented(fmt::format("gathering {}", t.to_string())));
      d->buffers.push_back(validity());
      auto out = Buffer::allocate(d->length * w);
      auto* o = out->mutable_data();
      for (const auto& p : picks) {
        if (p.idx >= 0) {
          const Array& s = srcs[p.src];
          std::memcpy(o, s.data()->buffers[1]->data() + (s.offset() + p.idx) * w,
                      static_cast<std::size_t>(w));
        }
        o += w;
      }
      d->buffers.push_back(out);
      return ArrayDataPtr(d);
    }
  }
}

Result<std::vector<Pick>> picks_from_indices(const Array& indices, std::int64_t limit) {
  if (!indices.type()->is_integer())
    return fail(invalid_argument(
        fmt::format("take indices must be integers, got {}", indices.type()->to_string())));
  std::vector<Pick> picks;
  picks.reserve(static_cast<std::size_t>(indices.length()));
  for (std::int64_t i = 0; i < indices.length(); ++i) {
    if (indices.is_null(i)) {
      picks.push_back({0, -1});
      continue;
    }
    std::int64_t v;
    switch (indices.type()->id()) {
      case TypeId::Int8: v = indices.value<std::int8_t>(i); break;
      case TypeId::Int16: v = indices.value<std::int16_t>(i); break;
      case TypeId::Int32: v = indices.value<std::int32_t>(i); break;
      case TypeId::Int64: v = indices.value<std::int64_t>(i); break;
      case TypeId::UInt8: v = indices.value<std::uint8_t>(i); break;
      case TypeId::UInt16: v = indices.value<std::uint16_t>(i); break;
      case TypeId::UInt32: v = indices.value<std::uint32_t>(i); break;
      default: {
        auto u = indices.value<std::uint64_t>(i);
        v = u > static_cast<std::uint64_t>(limit) ? limit : static_cast<std::int64_t>(u);
      }
    }
    if (v < 0 || v >= limit)
      return fail(compute_error(fmt::format(
          "Array index out of bounds, cannot get item at index {} from {} entries", v, limit)));
    picks.push_back({0, v});
  }
  return picks;
}

Result<std::vector<Pick>> picks_from_mask(const Array& mask, std::int64_t length) {
  if (mask.type()->id() != TypeId::Boolean)
    return fail(invalid_argument(
        fmt::format("filter mask must be Boolean, got {}", mask.type()->to_string())));
  if (mask.length() != length)
    return fail(invalid_argument(
        fmt::format("filter mask has {} entries, the array has {}", mask.length(), length)));
  std::vector<Pick> picks;
  for (std::int64_t i = 0; i < length; ++i)
    if (mask.is_valid(i) && mask.bool_value(i)) picks.push_back({0, i});
  return picks;
}

// ---------------------------------------------------------------------------
// Casts

bool is_utf8_valid(std::string_view s) {
  std::size_t i = 0, n = s.size();
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char c = u(i);
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((u(i + k) & 0xC0) != 0x80) return false;
    if (len == 2 && c < 0xC2) return false;
    if (len == 3) {
      unsigned cp = ((c & 0x0F) << 12) | ((u(i + 1) & 0x3F) << 6) | (u(i + 2) & 0x3F);
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    }
    if (len == 4) {
      unsigned cp = ((c & 0x07) << 18) | ((u(i + 1) & 0x3F) << 12) | ((u(i + 2) & 0x3F) << 6) |
                    (u(i + 3) & 0x3F);
      if (cp < 0x10000 || cp > 0x10FFFF) return false;
    }
    i += len;
  }
  return true;
}

// A numeric value of any width, kept exactly for integers.
struct Num {
  bool is_float = false;
  bool is_unsigned = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

Num read_num(const Array& a, std::int64_t i) {
  Num n;
  switch (a.type()->id()) {
    case TypeId::Int8: n.i = a.value<std::int8_t>(i); break;
    case TypeId::Int16: n.i = a.value<std::int16_t>(i); break;
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Time32: n.i = a.value<std::int32_t>(i); break;
    case TypeId::Int64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: n.i = a.value<std::int64_t>(i); break;
    case TypeId::UInt8:
      n.is_unsigned = true;
      n.u = a.value<std::uint8_t>(i);
      break;
    case TypeId::UInt16:
      n.is_unsigned = true;
      n.u = a.value<std::uint16_t>(i);
      break;
    case TypeId::UInt32:
      n.is_unsigned = true;
      n.u = a.value<std::uint32_t>(i);
      break;
    case TypeId::UInt64:
      n.is_unsigned = true;
      n.u = a.value<std::uint64_t>(i);
      break;
    case TypeId::Float32:
      n.is_float = true;
      n.f = a.value<float>(i);
      break;
    case TypeId::Float64:
      n.is_float = true;
      n.f = a.value<double>(i);
      break;
    default: break;
  }
  return n;
}

template <typename T>
bool fits(const Num& n, T& out) {
  using L = std::numeric_limits<T>;
  if constexpr (std::is_floating_point_v<T>) {
    out = n.is_float      ? static_cast<T>(n.f)
          : n.is_unsigned ? static_cast<T>(n.u)
                          : static_cast<T>(n.i);
    return true;
  } else {
    if (n.is_float) {
      if (!std::isfinite(n.f)) return false;
      double t = std::trunc(n.f);
      if (t < static_cast<double>(L::min()) || t >= std::ldexp(1.0, L::digits)) return false;
      out = static_cast<T>(t);
      return true;
    }
    if (n.is_unsigned) {
      if (n.u > static_cast<std::uint64_t>(L::max())) return false;
      out = static_cast<T>(n.u);
      return true;
    }
    if constexpr (std::is_unsigned_v<T>) {
      if (n.i < 0 || static_cast<std::uint64_t>(n.i) > L::max()) return false;
    } else {
      if (n.i < static_cast<std::int64_t>(L::min()) || n.i > static_cast<std::int64_t>(L::max()))
        return false;
    }
    out = static_cast<T>(n.i);
    return true;
  }
}

std::optional<Num> parse_num(std::string_view s, const DataType& to) {
  Num n;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  if (to.is_floating()) {
    n.is_float = true;
    std::string tmp(s);
    char* end = nullptr;
    n.f = std::strtod(tmp.c_str(), &end);
    if (end != tmp.c_str() + tmp.size()) return std::nullopt;
    return n;
  }
  if (s.front() == '+') s.remove_prefix(1);
  if (!s.empty() && s.front() == '-') {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n.i);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  } else {
    n.is_unsigned = true;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n.u);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  }
  return n;
}

template <typename T>
Status append_num(PrimitiveBuilder<T>& b, const Num& n, bool safe, const DataType& to,
                  const std::function<std::string()>& shown) {
  T v;
  if (fits(n, v)) {
    b.append(v);
    return {};
  }
  if (safe) {
    b.append_null();
    return {};
  }
  return fail(cast_error(fmt::format("Can't cast value {} to type {}", shown(), to.to_string())));
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// "YYYY-MM-DD[( |T)HH:MM:SS[.fraction]][Z|+HH:MM]" to units since the epoch.
std::optional<std::int64_t> parse_timestamp(std::string_view s, TimeUnit unit, bool date_only) {
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return ec == std::errc() && p == s.data() + pos + len;
  };
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (s.size() < 10 || s[4] != '-' || s[7] != '-' || !num(0, 4, y) || !num(5, 2, mo) ||
      !num(8, 2, d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  std::int64_t days =
      tavro::chrono::days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  if (date_only) return s.size() == 10 ? std::optional<std::int64_t>(days) : std::nullopt;
  std::int64_t frac = 0;
  std::size_t pos = 10;
  if (pos < s.size() && (s[pos] == 'T' || s[pos] == ' ')) {
    if (!num(pos + 1, 2, h) || s.size() < pos + 9 || s[pos + 3] != ':' || !num(pos + 4, 2, mi) ||
        s[pos + 6] != ':' || !num(pos + 7, 2, se))
      return std::nullopt;
    pos += 9;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      std::int64_t scale = units_per_second(unit);
      int digits = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (digits < 9) frac = frac * 10 + (s[pos] - '0');
        ++digits;
        ++pos;
      }
      int kept = std::min(digits, 9);
      std::int64_t p10 = 1;
      for (int k = 0; k < kept; ++k) p10 *= 10;
      frac = frac * scale / p10;
    }
  }
  std::int64_t offset_secs = 0;
  if (pos < s.size()) {
    if (s[pos] == 'Z' && pos + 1 == s.size()) {
      ++pos;
    } else if ((s[pos] == '+' || s[pos] == '-') && s.size() == pos + 6 && s[pos + 3] == ':') {
      int oh, om;
      if (!num(pos + 1, 2, oh) || !num(pos + 4, 2, om)) return std::nullopt;
      offset_secs = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
      pos = s.size();
    } else {
      return std::nullopt;
    }
  }
  std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offset_secs;
  return secs * units_per_second(unit) + frac;
}

Result<Array> cast_impl(const Array& values, const DataTypePtr& to, bool safe);

Result<Array> cast_to_string(const Array& a, const DataTypePtr& to, bool safe) {
  const auto& from = *a.type();
  BinaryBuilder b(to);
  bool binary_in = from.is_binary_like();
  bool text_out = to->is_string_like();
  for (std::int64_t i = 0; i < a.length(); ++i) {
    if (a.is_null(i)) {
      b.append_null();
      continue;
    }
    if (from.is_string_like() || binary_in) {
      auto v = a.bytes(i);
      if (binary_in && text_out && !is_utf8_valid(v)) {
        if (safe) {
          b.append_null();
          continue;
        }
        return fail(cast_error("Cannot cast binary to string: invalid utf-8 sequence"));
      }
      b.append(v);
    } else {
      b.append(a.value_to_string(i));
    }
  }
  return b.finish();
}

bool castable_to_string(const DataType& f) {
  switch (f.id()) {
    case TypeId::Boolean:
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
    case TypeId::Null:
    case TypeId::Interval:
    case TypeId::Float16: return true;
    default: return f.is_numeric() || f.is_string_like() || f.is_binary_like();
  }
}

Result<Array> cast_numeric(const Array& a, const DataTypePtr& to, bool safe) {
  const auto& from = *a.type();
  auto run = [&]<typename T>(T*) -> Result<Array> {
    PrimitiveBuilder<T> b(to);
    for (std::int64_t i = 0; i < a.length(); ++i) {
      if (a.is_null(i)) {
        b.append_null();
        continue;
      }
      std::optional<Num> n;
      if (from.id() == TypeId::Boolean) {
        Num x;
        x.i = a.bool_value(i) ? 1 : 0;
        n = x;
      } else if (from.is_string_like()) {
        n = parse_num(a.bytes(i), *to);
        if (!n) {
          if (safe) {
            b.append_null();
            continue;
          }
          return fail(cast_error(fmt::format("Cannot cast string '{}' to value of {} type",
                                             a.bytes(i), to->to_string())));
        }
      } else {
        n = read_num(a, i);
      }
      auto s = append_num<T>(b, *n, safe, *to, [&] { return a.value_to_string(i); });
      if (!s) return fail(s.error());
    }
    return b.finish();
  };
  switch (to->id()) {
    case TypeId::Int8: return run(static_cast<std::int8_t*>(nullptr));
    case TypeId::Int16: return run(static_cast<std::int16_t*>(nullptr));
    case TypeId::Int32: return run(static_cast<std::int32_t*>(nullptr));
    case TypeId::Int64: return run(static_cast<std::int64_t*>(nullptr));
    case TypeId::UInt8: return run(static_cast<std::uint8_t*>(nullptr));
    case TypeId::UInt16: return run(static_cast<std::uint16_t*>(nullptr));
    case TypeId::UInt32: return run(static_cast<std::uint32_t*>(nullptr));
    case TypeId::UInt64: return run(static_cast<std::uint64_t*>(nullptr));
    case TypeId::Float32: return run(static_cast<float*>(nullptr));
    case TypeId::Float64: return run(static_cast<double*>(nullptr));
    default: return fail(cast_error("not a numeric target"));
  }
}

Result<Array> cast_temporal(const Array& a, const DataTypePtr& to, bool safe) {
  const auto& from = *a.type();
  bool to32 = to->id() == TypeId::Date32;
  PrimitiveBuilder<std::int64_t> b64(to);
  PrimitiveBuilder<std::int32_t> b32(to);
  auto put_null = [&] { to32 ? b32.append_null() : b64.append_null(); };
  for (std::int64_t i = 0; i < a.length(); ++i) {
    if (a.is_null(i)) {
      put_null();
      continue;
    }
    // Everything passes through nanoseconds-free arithmetic: units since the
    // epoch of the target.
    std::optional<std::int64_t> v;
    if (from.is_string_like()) {
      if (to->id() == TypeId::Timestamp)
        v = parse_timestamp(a.bytes(i), to->unit(), false);
      else if (to->id() == TypeId::Date32)
        v = parse_timestamp(a.bytes(i), TimeUnit::Second, true);
      else if (to->id() == TypeId::Date64) {
        auto days = parse_timestamp(a.bytes(i), TimeUnit::Second, true);
        if (days) v = *days * 86400000;
      }
      if (!v) {
        if (safe) {
          put_null();
          continue;
        }
        return fail(cast_error(fmt::format("Cannot cast string '{}' to value of {} type",
                                           a.bytes(i), to->to_string())));
      }
    } else {
      // Source as (seconds-scale unit, value).
      std::int64_t src_per = 1, val = 0;
      switch (from.id()) {
        case TypeId::Timestamp:
          src_per = units_per_second(from.unit());
          val = a.value<std::int64_t>(i);
          break;
        case TypeId::Date32:
          src_per = 1;
          val = std::int64_t{a.value<std::int32_t>(i)} * 86400;
          break;
        case TypeId::Date64:
          src_per = 1000;
          val = a.value<std::int64_t>(i);
          break;
        case TypeId::Int64:
          src_per = 0;
          val = a.value<std::int64_t>(i);
          break;
        default:
          return fail(cast_error(fmt::format("Casting from {} to {} not supported",
                                             from.to_string(), to->to_string())));
      }
      std::int64_t dst_per = to->id() == TypeId::Timestamp ? units_per_second(to->unit())
                             : to->id() == TypeId::Date64  ? 1000
                                                           : 0;
      if (src_per == 0) {
        v = val;  // Int64 reinterpreted in the target unit
      } else if (to->id() == TypeId::Date32) {
        v = floor_div(val, src_per * 86400);
      } else if (dst_per >= src_per) {
        std::int64_t f = dst_per / src_per, out;
        if (__builtin_mul_overflow(val, f, &out)) {
          if (safe) {
            put_null();
            continue;
          }
          return fail(cast_error(
              fmt::format("Cannot cast to {}. Overflowing on {}", to->to_string(), val)));
        }
        v = out;
      } else {
        v = floor_div(val, src_per / dst_per);
      }
    }
    if (to32) {
      if (*v < std::numeric_limits<std::int32_t>::min() ||
          *v > std::numeric_limits<std::int32_t>::max()) {
        if (safe) {
          b32.append_null();
          continue;
        }
        return fail(
            cast_error(fmt::format("Cannot cast to {}. Overflowing on {}", to->to_string(), *v)));
      }
      b32.append(static_cast<std::int32_t>(*v));
    } else {
      b64.append(*v);
    }
  }
  return to32 ? b32.finish() : b64.finish();
}

bool temporal_pair(const DataType& f, const DataType& t) {
  bool tt = t.id() == TypeId::Timestamp || t.id() == TypeId::Date32 || t.id() == TypeId::Date64;
  bool ft = f.id() == TypeId::Timestamp || f.id() == TypeId::Date32 || f.id() == TypeId::Date64 ||
            (f.id() == TypeId::Int64 && t.id() == TypeId::Timestamp) || f.is_string_like();
  return tt && ft;
}

Result<Array> cast_impl(const Array& a, const DataTypePtr& to, bool safe) {
  const auto& from = *a.type();
  if (from.equals(*to)) return a;
  if (from.id() == TypeId::Null) return make_null_array(to, a.length());
  if (from.id() == TypeId::Dictionary) {
    auto values = take(a.dictionary(), [&] {
      auto d = std::make_shared<ArrayData>(*a.data());
      d->type = from.index_type();
      d->dictionary = nullptr;
      return Array(std::move(d));
    }());
    if (!values) return values;
    return cast_impl(*values, to, safe);
  }
  if (to->is_string_like() || (to->is_binary_like() && to->id() != TypeId::FixedSizeBinary &&
                               (from.is_string_like() || from.is_binary_like()))) {
    if (!castable_to_string(from) ||
        (to->is_binary_like() && !(from.is_string_like() || from.is_binary_like())))
      return fail(cast_error(
          fmt::format("Casting from {} to {} not supported", from.to_string(), to->to_string())));
    return cast_to_string(a, to, safe);
  }
  if (to->is_numeric() && to->id() != TypeId::Float16 &&
      (from.is_numeric() || from.id() == TypeId::Boolean || from.is_string_like()) &&
      from.id() != TypeId::Float16)
    return cast_numeric(a, to, safe);
  if (to->id() == TypeId::Boolean && (from.is_numeric() || from.is_string_like())) {
    BooleanBuilder b;
    for (std::int64_t i = 0; i < a.length(); ++i) {
      if (a.is_null(i)) {
        b.append_null();
        continue;
      }
      if (from.is_string_like()) {
        std::string s(a.bytes(i));
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (s == "true" || s == "t" || s == "1" || s == "yes" || s == "on")
          b.append(true);
        else if (s == "false" || s == "f" || s == "0" || s == "no" || s == "off")
          b.append(false);
        else if (safe)
          b.append_null();
        else
          return fail(cast_error(
              fmt::format("Cannot cast value '{}' to value of Boolean type", a.bytes(i))));
      } else {
        auto n = read_num(a, i);
        b.append(n.is_float ? n.f != 0 : n.is_unsigned ? n.u != 0 : n.i != 0);
      }
    }
    return b.finish();
  }
  if (temporal_pair(from, *to)) return cast_temporal(a, to, safe);
  if ((from.id() == TypeId::List || from.id() == TypeId::LargeList ||
       from.id() == TypeId::FixedSizeList) &&
      from.id() == to->id() &&
      (from.id() != TypeId::FixedSizeList || from.width() == to->width())) {
    auto child = cast_impl(a.child(0), to->value_field()->type(), safe);
    if (!child) return child;
    if (!to->value_field()->nullable() && child->null_count() > 0)
      return fail(cast_error(
          fmt::format("Cannot cast to {}: the element field is not nullable", to->to_string())));
    auto d = std::make_shared<ArrayData>(*a.data());
    d->type = to;
    d->children = {child->data()};
    return Array(std::move(d));
  }
  return fail(cast_error(
      fmt::format("Casting from {} to {} not supported", from.to_string(), to->to_string())));
}

// ---------------------------------------------------------------------------
// Row encoding

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

Status encode_value(const Array& a, std::int64_t i, std::vector<std::uint8_t>& out, int depth) {
  if (depth > 64) return fail(compute_error("nesting is too deep"));
  if (a.is_null(i)) {
    out.push_back(0);
    return {};
  }
  out.push_back(1);
  const auto& t = *a.type();
  auto signed_be = [&](std::int64_t v, int bytes) {
    std::uint64_t u = static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << (bytes * 8 - 1));
    put_be(out, u, bytes);
  };
  auto float_be = [&](std::uint64_t bits, int bytes) {
    std::uint64_t sign = std::uint64_t{1} << (bytes * 8 - 1);
    std::uint64_t mask = bytes == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (bytes * 8)) - 1;
    bits = (bits & sign) ? (~bits & mask) : (bits | sign);
    put_be(out, bits, bytes);
  };
  auto escaped = [&](std::string_view v) {
    for (unsigned char c : v) {
      out.push_back(c);
      if (c == 0) out.push_back(0xFF);
    }
    out.push_back(0);
    out.push_back(0);
  };
  switch (t.id()) {
    case TypeId::Boolean: out.push_back(a.bool_value(i) ? 1 : 0); return {};
    case TypeId::Int8: signed_be(a.value<std::int8_t>(i), 1); return {};
    case TypeId::Int16: signed_be(a.value<std::int16_t>(i), 2); return {};
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Time32: signed_be(a.value<std::int32_t>(i), 4); return {};
    case TypeId::Int64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: signed_be(a.value<std::int64_t>(i), 8); return {};
    case TypeId::UInt8: put_be(out, a.value<std::uint8_t>(i), 1); return {};
    case TypeId::UInt16: put_be(out, a.value<std::uint16_t>(i), 2); return {};
    case TypeId::UInt32: put_be(out, a.value<std::uint32_t>(i), 4); return {};
    case TypeId::UInt64: put_be(out, a.value<std::uint64_t>(i), 8); return {};
    case TypeId::Float16: float_be(a.value<std::uint16_t>(i), 2); return {};
    case TypeId::Float32: float_be(std::bit_cast<std::uint32_t>(a.value<float>(i)), 4); return {};
    case TypeId::Float64: float_be(std::bit_cast<std::uint64_t>(a.value<double>(i)), 8); return {};
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View:
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::BinaryView: escaped(a.bytes(i)); return {};
    case TypeId::FixedSizeBinary: {
      auto v = a.bytes(i);
      out.insert(out.end(), v.begin(), v.end());
      return {};
    }
    case TypeId::Decimal128:
    case TypeId::Decimal256: {
      int w = t.fixed_width();
      const auto* p = a.data()->buffers[1]->data() + (a.offset() + i) * w;
      for (int k = w - 1; k >= 0; --k)
        out.push_back(k == w - 1 ? static_cast<std::uint8_t>(p[k] ^ 0x80) : p[k]);
      return {};
    }
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList: {
      auto [b, e] = a.list_range(i);
      Array c = a.child(0);
      for (auto k = b; k < e; ++k) {
        out.push_back(1);
        if (auto s = encode_value(c, k, out, depth + 1); !s) return s;
      }
      out.push_back(0);
      return {};
    }
    case TypeId::Struct:
      for (std::size_t k = 0; k < t.children().size(); ++k)
        if (auto s = encode_value(a.child(k), a.offset() + i, out, depth + 1); !s) return s;
      return {};
    case TypeId::Dictionary:
      out.pop_back();
      return encode_value(a.dictionary(), a.dictionary_index(i), out, depth + 1);
    default: return fail(not_implemented(fmt::format("row encoding of {}", t.to_string())));
  }
}

}  // namespace

Result<Array> concatenate(std::span<const Array> arrays) {
  if (arrays.empty()) return fail(compute_error("concat requires input of at least one array"));
  const auto& type = arrays[0].type();
  std::vector<Array> srcs;
  std::vector<Pick> picks;
  for (std::size_t k = 0; k < arrays.size(); ++k) {
    if (!arrays[k].type()->equals(*type))
      return fail(invalid_argument(
          fmt::format("It is not possible to concatenate arrays of different data types ({}, {}).",
                      type->to_string(), arrays[k].type()->to_string())));
    srcs.push_back(arrays[k]);
    for (std::int64_t i = 0; i < arrays[k].length(); ++i)
      picks.push_back({static_cast<std::uint32_t>(k), i});
  }
  if (arrays.size() == 1) return arrays[0];
  auto d = gather(type, srcs, picks, 0);
  if (!d) return fail(d.error());
  return Array(std::move(*d));
}

Result<RecordBatch> concatenate_batches(const SchemaPtr& schema,
                                        std::span<const RecordBatch> batches) {
  std::vector<Array> columns;
  std::int64_t rows = 0;
  for (const auto& b : batches) {
    if (!b.schema()->equals(*schema))
      return fail(invalid_argument("batches to be concatenated must share the schema"));
    rows += b.num_rows();
  }
  for (std::size_t c = 0; c < schema->num_fields(); ++c) {
    std::vector<Array> parts;
    for (const auto& b : batches) parts.push_back(b.column(c));
    if (parts.empty()) {
      auto empty = make_null_array(schema->field(c)->type(), 0);
      if (!empty) return fail(empty.error());
      columns.push_back(*empty);
      continue;
    }
    auto joined = concatenate(parts);
    if (!joined) return fail(joined.error());
    columns.push_back(std::move(*joined));
  }
  return RecordBatch::make(schema, std::move(columns), rows);
}

namespace {

Result<Array> gather_array(const Array& values, const Result<std::vector<Pick>>& picks) {
  if (!picks) return fail(picks.error());
  auto d = gather(values.type(), {values}, *picks, 0);
  if (!d) return fail(d.error());
  return Array(std::move(*d));
}

Result<RecordBatch> gather_batch(const RecordBatch& batch, const Result<std::vector<Pick>>& picks) {
  if (!picks) return fail(picks.error());
  std::vector<Array> columns;
  for (const auto& c : batch.columns()) {
    auto a = gather_array(c, picks);
    if (!a) return fail(a.error());
    columns.push_back(std::move(*a));
  }
  return RecordBatch::make(batch.schema(), std::move(columns),
                           static_cast<std::int64_t>(picks->size()));
}

}  // namespace

Result<Array> filter(const Array& values, const Array& mask) {
  return gather_array(values, picks_from_mask(mask, values.length()));
}

Result<RecordBatch> filter_batch(const RecordBatch& batch, const Array& mask) {
  return gather_batch(batch, picks_from_mask(mask, batch.num_rows()));
}

Result<Array> take(const Array& values, const Array& indices) {
  return gather_array(values, picks_from_indices(indices, values.length()));
}

Result<RecordBatch> take_batch(const RecordBatch& batch, const Array& indices) {
  return gather_batch(batch, picks_from_indices(indices, batch.num_rows()));
}

Result<Array> cast(const Array& values, const DataTypePtr& to) {
  return cast_impl(values, to, false);
}

Result<Array> safe_cast(const Array& values, const DataTypePtr& to) {
  return cast_impl(values, to, true);
}

bool can_cast(const DataType& from, const DataType& to) {
  if (from.equals(to) || from.id() == TypeId::Null) return true;
  if (from.id() == TypeId::Dictionary) return can_cast(*from.value_type(), to);
  if (to.is_string_like()) return castable_to_string(from);
  if (to.is_binary_like() && to.id() != TypeId::FixedSizeBinary)
    return from.is_string_like() || from.is_binary_like();
  if (to.is_numeric() && to.id() != TypeId::Float16)
    return (from.is_numeric() || from.id() == TypeId::Boolean || from.is_string_like()) &&
           from.id() != TypeId::Float16;
  if (to.id() == TypeId::Boolean) return from.is_numeric() || from.is_string_like();
  if (temporal_pair(from, to)) return true;
  if ((from.id() == TypeId::List || from.id() == TypeId::LargeList ||
       from.id() == TypeId::FixedSizeList) &&
      from.id() == to.id() && (from.id() != TypeId::FixedSizeList || from.width() == to.width()))
    return can_cast(*from.value_field()->type(), *to.value_field()->type());
  return false;
}

namespace {

// Nulls of a child that do not sit under a null slot of the parent.
std::int64_t unmasked_child_nulls(const Array& parent, const Array& child) {
  std::vector<bool> masked(static_cast<std::size_t>(child.length()), false);
  for (std::int64_t i = 0; i < parent.length(); ++i) {
    if (!parent.is_null(i)) continue;
    std::int64_t b, e;
    switch (parent.type()->id()) {
      case TypeId::Struct:
        b = parent.offset() + i;
        e = b + 1;
        break;
      case TypeId::List:
      case TypeId::LargeList:
      case TypeId::FixedSizeList:
      case TypeId::Map: std::tie(b, e) = parent.list_range(i); break;
      default: b = e = 0;
    }
    for (auto j = std::max<std::int64_t>(b, 0); j < std::min(e, child.length()); ++j)
      masked[static_cast<std::size_t>(j)] = true;
  }
  // Only the part of the child that the parent's slots reach counts.
  std::int64_t lo = 0, hi = 0;
  if (parent.length() > 0) {
    if (parent.type()->id() == TypeId::Struct) {
      lo = parent.offset();
      hi = lo + parent.length();
    } else {
      lo = parent.list_range(0).first;
      hi = parent.list_range(parent.length() - 1).second;
    }
  }
  std::int64_t n = 0;
  for (std::int64_t j = std::max<std::int64_t>(lo, 0); j < std::min(hi, child.length()); ++j)
    if (child.is_null(j) && !masked[static_cast<std::size_t>(j)]) ++n;
  return n;
}

Result<ArrayDataPtr> restamp_data(const ArrayDataPtr& d, const DataTypePtr& to, int depth) {
  const DataType& from = *d->type;
  auto refuse = [&]() {
    return fail(invalid_argument(
        fmt::format("cannot re-stamp {} as {}", from.to_string(), to->to_string())));
  };
  if (depth > 64) return fail(invalid_argument("nesting is too deep"));
  if (from.id() != to->id()) return refuse();
  switch (from.id()) {
    case TypeId::Timestamp:
      if (from.unit() != to->unit()) return refuse();
      break;
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
    case TypeId::Map:
    case TypeId::Struct:
    case TypeId::Union:
      if (from.width() != to->width() || from.children().size() != to->children().size() ||
          from.union_mode() != to->union_mode() || from.type_codes() != to->type_codes())
        return refuse();
      break;
    case TypeId::Dictionary:
      if (!from.index_type()->equals(*to->index_type())) return refuse();
      break;
    default:
      if (!from.equals(*to)) return refuse();
  }
  auto out = std::make_shared<ArrayData>(*d);
  out->type = to;
  for (std::size_t k = 0; k < d->children.size(); ++k) {
    const auto& declared = to->children()[k];
    auto c = restamp_data(d->children[k], declared->type(), depth + 1);
    if (!c) return c;
    if (!declared->nullable() && (*c)->null_count > 0) {
      // Nulls under a null parent slot are allowed: producers fill them so.
      auto n = unmasked_child_nulls(Array(d), Array(*c));
      if (n > 0)
        return fail(invalid_argument(
            fmt::format("child field '{}' of {} is declared non-null but holds {} nulls",
                        declared->name(), to->to_string(), n)));
    }
    out->children[k] = std::move(*c);
  }
  if (d->dictionary) {
    auto dict = restamp_data(d->dictionary, to->value_type(), depth + 1);
    if (!dict) return dict;
    out->dictionary = std::move(*dict);
  }
  return ArrayDataPtr(std::move(out));
}

}  // namespace

Result<Array> restamp(const Array& values, const DataTypePtr& declared) {
  auto d = restamp_data(values.data(), declared, 0);
  if (!d) return fail(d.error());
  return Array(std::move(*d));
}

Result<RecordBatch> restamp_batch(const RecordBatch& batch, const SchemaPtr& declared) {
  if (batch.num_columns() != declared->num_fields())
    return fail(invalid_argument(fmt::format("batch has {} columns, the declared schema {}",
                                             batch.num_columns(), declared->num_fields())));
  std::vector<Array> columns;
  for (std::size_t i = 0; i < batch.num_columns(); ++i) {
    auto c = restamp(batch.column(i), declared->field(i)->type());
    if (!c)
      return fail(invalid_argument(
          fmt::format("column '{}': {}", declared->field(i)->name(), c.error().display())));
    columns.push_back(std::move(*c));
  }
  return RecordBatch::make(declared, std::move(columns), batch.num_rows());
}

std::vector<std::int64_t> null_counts(const RecordBatch& batch) {
  std::vector<std::int64_t> out;
  for (const auto& c : batch.columns()) out.push_back(c.null_count());
  return out;
}

Result<RowKeys> encode_rows(std::span<const Array> columns) {
  RowKeys keys;
  std::int64_t rows = columns.empty() ? 0 : columns[0].length();
  for (const auto& c : columns)
    if (c.length() != rows)
      return fail(invalid_argument("row encoding needs columns of one length"));
  keys.offsets.push_back(0);
  for (std::int64_t i = 0; i < rows; ++i) {
    for (const auto& c : columns)
      if (auto s = encode_value(c, i, keys.bytes, 0); !s) return fail(s.error());
    keys.offsets.push_back(keys.bytes.size());
  }
  return keys;
}

}  // namespace tavro::arrow
