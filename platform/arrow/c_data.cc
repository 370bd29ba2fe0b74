#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "platform/arrow/arrow.h"

namespace tavro::arrow {

namespace {

std::string_view unit_char(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second: return "s";
    case TimeUnit::Millisecond: return "m";
    case TimeUnit::Microsecond: return "u";
    case TimeUnit::Nanosecond: return "n";
  }
  return "s";
}

std::optional<TimeUnit> parse_unit(char c) {
  switch (c) {
    case 's': return TimeUnit::Second;
    case 'm': return TimeUnit::Millisecond;
    case 'u': return TimeUnit::Microsecond;
    case 'n': return TimeUnit::Nanosecond;
    default: return std::nullopt;
  }
}

// Storage for the metadata encoding of the C interface: int32 count, then
// int32-length-prefixed key and value bytes.
std::string encode_metadata(const KeyValueMetadata& md) {
  if (md.empty()) return {};
  std::string out;
  auto put = [&](std::int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  put(static_cast<std::int32_t>(md.size()));
  for (const auto& [k, v] : md) {
    put(static_cast<std::int32_t>(k.size()));
    out += k;
    put(static_cast<std::int32_t>(v.size()));
    out += v;
  }
  return out;
}

Result<KeyValueMetadata> decode_metadata(const char* p) {
  KeyValueMetadata md;
  if (p == nullptr) return md;
  auto get = [&]() {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    p += 4;
    return v;
  };
  std::int32_t n = get();
  if (n < 0) return fail(c_data_error("negative metadata entry count"));
  for (std::int32_t i = 0; i < n; ++i) {
    std::int32_t kl = get();
    if (kl < 0) return fail(c_data_error("negative metadata key length"));
    std::string k(p, static_cast<std::size_t>(kl));
    p += kl;
    std::int32_t vl = get();
    if (vl < 0) return fail(c_data_error("negative metadata value length"));
    std::string v(p, static_cast<std::size_t>(vl));
    p += vl;
    md.emplace_back(std::move(k), std::move(v));
  }
  return md;
}

// --- export: schema -------------------------------------------------------

struct ExportedSchema {
  std::string format, name, metadata;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_ptrs;
  std::unique_ptr<ArrowSchema> dictionary;
};

void release_schema(ArrowSchema* s) {
  if (s == nullptr || s->release == nullptr) return;
  auto* priv = static_cast<ExportedSchema*>(s->private_data);
  for (auto& c : priv->children)
    if (c.release) c.release(&c);
  if (priv->dictionary && priv->dictionary->release)
    priv->dictionary->release(priv->dictionary.get());
  delete priv;
  s->release = nullptr;
}

Status fill_schema(const DataType& type, std::string_view name, bool nullable,
                   const KeyValueMetadata& metadata, ArrowSchema* out) {
  auto priv = std::make_unique<ExportedSchema>();
  const DataType* storage = &type;
  if (type.id() == TypeId::Dictionary) storage = type.index_type().get();
  auto fmt_s = format_string(*storage);
  if (!fmt_s) return fail(fmt_s.error());
  priv->format = std::move(*fmt_s);
  priv->name = std::string(name);
  priv->metadata = encode_metadata(metadata);
  const auto& kids = storage->children();
  priv->children.resize(kids.size());
  for (std::size_t i = 0; i < kids.size(); ++i) {
    priv->children[i].release = nullptr;
    if (auto s = fill_schema(*kids[i]->type(), kids[i]->name(), kids[i]->nullable(),
                             kids[i]->metadata(), &priv->children[i]);
        !s) {
      for (auto& c : priv->children)
        if (c.release) c.release(&c);
      return s;
    }
    priv->child_ptrs.push_back(&priv->children[i]);
  }
  std::int64_t flags = nullable ? ARROW_FLAG_NULLABLE : 0;
  if (type.id() == TypeId::Dictionary) {
    if (type.ordered()) flags |= ARROW_FLAG_DICTIONARY_ORDERED;
    priv->dictionary = std::make_unique<ArrowSchema>();
    priv->dictionary->release = nullptr;
    if (auto s = fill_schema(*type.value_type(), "", true, {}, priv->dictionary.get()); !s) {
      for (auto& c : priv->children)
        if (c.release) c.release(&c);
      return s;
    }
  }
  if (type.id() == TypeId::Map && type.keys_sorted()) flags |= ARROW_FLAG_MAP_KEYS_SORTED;
  out->format = priv->format.c_str();
  out->name = priv->name.c_str();
  out->metadata = priv->metadata.empty() ? nullptr : priv->metadata.data();
  out->flags = flags;
  out->n_children = static_cast<std::int64_t>(priv->children.size());
  out->children = priv->child_ptrs.empty() ? nullptr : priv->child_ptrs.data();
  out->dictionary = priv->dictionary.get();
  out->release = release_schema;
  out->private_data = priv.release();
  return {};
}

// --- export: arrays --------------------------------------------------------

const std::uint8_t kZeros[64] = {};

struct ExportedArray {
  ArrayDataPtr data;
  std::vector<const void*> buffers;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_ptrs;
  std::unique_ptr<ArrowArray> dictionary;
  std::vector<std::int64_t> variadic_sizes;
};

void release_array(ArrowArray* a) {
  if (a == nullptr || a->release == nullptr) return;
  auto* priv = static_cast<ExportedArray*>(a->private_data);
  for (auto& c : priv->children)
    if (c.release) c.release(&c);
  if (priv->dictionary && priv->dictionary->release)
    priv->dictionary->release(priv->dictionary.get());
  delete priv;
  a->release = nullptr;
}

void fill_array(const ArrayDataPtr& data, ArrowArray* out) {
  auto priv = std::make_unique<ExportedArray>();
  priv->data = data;
  const auto& t = *data->type;
  for (std::size_t i = 0; i < data->buffers.size(); ++i) {
    const auto& b = data->buffers[i];
    bool validity = i == 0 && t.id() != TypeId::Union;
    priv->buffers.push_back(b          ? static_cast<const void*>(b->data())
                            : validity ? nullptr
                                       : static_cast<const void*>(kZeros));
  }
  if (t.id() == TypeId::Utf8View || t.id() == TypeId::BinaryView) {
    for (std::size_t i = 2; i < data->buffers.size(); ++i)
      priv->variadic_sizes.push_back(data->buffers[i] ? data->buffers[i]->size() : 0);
    priv->buffers.push_back(priv->variadic_sizes.data());
  }
  priv->children.resize(data->children.size());
  for (std::size_t i = 0; i < data->children.size(); ++i) {
    fill_array(data->children[i], &priv->children[i]);
    priv->child_ptrs.push_back(&priv->children[i]);
  }
  if (data->dictionary) {
    priv->dictionary = std::make_unique<ArrowArray>();
    fill_array(data->dictionary, priv->dictionary.get());
  }
  out->length = data->length;
  out->null_count = data->null_count;
  out->offset = data->offset;
  out->n_buffers = static_cast<std::int64_t>(priv->buffers.size());
  out->n_children = static_cast<std::int64_t>(priv->children.size());
  out->buffers = priv->buffers.empty() ? nullptr : priv->buffers.data();
  out->children = priv->child_ptrs.empty() ? nullptr : priv->child_ptrs.data();
  out->dictionary = priv->dictionary.get();
  out->release = release_array;
  out->private_data = priv.release();
}

// --- import ---------------------------------------------------------------

struct ImportedArray {
  ArrowArray array{};
  ~ImportedArray() {
    if (array.release) array.release(&array);
  }
};

Result<DataTypePtr> parse_format(std::string_view f, std::vector<FieldPtr> children,
                                 std::int64_t flags) {
  auto simple = [&]() -> DataTypePtr {
    if (f.size() == 1) {
      switch (f[0]) {
        case 'n': return null_type();
        case 'b': return boolean();
        case 'c': return int8();
        case 'C': return uint8();
        case 's': return int16();
        case 'S': return uint16();
        case 'i': return int32();
        case 'I': return uint32();
        case 'l': return int64();
        case 'L': return uint64();
        case 'e': return float16();
        case 'f': return float32();
        case 'g': return float64();
        case 'z': return binary();
        case 'Z': return large_binary();
        case 'u': return utf8();
        case 'U': return large_utf8();
        default: return nullptr;
      }
    }
    if (f == "vu") return utf8_view();
    if (f == "vz") return binary_view();
    if (f == "tdD") return date32();
    if (f == "tdm") return date64();
    if (f == "tts") return time32(TimeUnit::Second);
    if (f == "ttm") return time32(TimeUnit::Millisecond);
    if (f == "ttu") return time64(TimeUnit::Microsecond);
    if (f == "ttn") return time64(TimeUnit::Nanosecond);
    if (f == "tiM") return interval(IntervalUnit::YearMonth);
    if (f == "tiD") return interval(IntervalUnit::DayTime);
    if (f == "tin") return interval(IntervalUnit::MonthDayNano);
    if (f.size() == 3 && f.substr(0, 2) == "tD") {
      if (auto u = parse_unit(f[2])) return duration(*u);
    }
    return nullptr;
  };
  if (auto t = simple()) {
    if (!children.empty())
      return fail(c_data_error(fmt::format("format '{}' takes no children", f)));
    return t;
  }
  auto parse_int = [](std::string_view s, std::int32_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
  };
  auto bad = [&]() {
    return fail(c_data_error(fmt::format("unsupported or malformed format string '{}'", f)));
  };
  if (f.size() >= 4 && f.substr(0, 2) == "ts" && f[3] == ':') {
    auto u = parse_unit(f[2]);
    if (!u) return bad();
    auto tz = f.substr(4);
    // Producers write "tsu:" for no zone; an explicit empty zone cannot be
    // told apart in this encoding.
    if (tz.empty()) return timestamp(*u, std::nullopt);
    return timestamp(*u, std::string(tz));
  }
  if (f.size() > 2 && f.substr(0, 2) == "w:") {
    std::int32_t w;
    if (!parse_int(f.substr(2), w) || w < 0) return bad();
    return fixed_size_binary(w);
  }
  if (f.size() > 2 && f.substr(0, 2) == "d:") {
    auto rest = f.substr(2);
    std::vector<std::int32_t> parts;
    while (true) {
      auto comma = rest.find(',');
      std::int32_t v;
      if (!parse_int(rest.substr(0, comma), v)) return bad();
      parts.push_back(v);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    bool wide = parts.size() == 3 && parts[2] == 256;
    if (parts[0] < 1 || parts[0] > (wide ? 76 : 38)) return bad();
    if (parts.size() == 2 || (parts.size() == 3 && parts[2] == 128))
      return decimal128(parts[0], parts[1]);
    if (wide) return decimal256(parts[0], parts[1]);
    return bad();
  }
  if (f == "+l" || f == "+L" || (f.size() > 3 && f.substr(0, 3) == "+w:")) {
    if (children.size() != 1) return fail(c_data_error("list types take one child"));
    if (f == "+l") return list(children[0]);
    if (f == "+L") return large_list(children[0]);
    std::int32_t w;
    if (!parse_int(f.substr(3), w) || w < 0) return bad();
    return fixed_size_list(children[0], w);
  }
  if (f == "+s") return struct_(std::move(children));
  if (f == "+m") {
    if (children.size() != 1 || children[0]->type()->id() != TypeId::Struct ||
        children[0]->type()->children().size() != 2)
      return fail(c_data_error("map takes one struct child of key and value"));
    return map(children[0], (flags & ARROW_FLAG_MAP_KEYS_SORTED) != 0);
  }
  if (f.size() >= 4 && (f.substr(0, 4) == "+ud:" || f.substr(0, 4) == "+us:")) {
    std::vector<std::int8_t> codes;
    auto rest = f.substr(4);
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::int32_t v;
      if (!parse_int(rest.substr(0, comma), v) || v < 0 || v > 127) return bad();
      codes.push_back(static_cast<std::int8_t>(v));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    if (codes.size() != children.size())
      return fail(c_data_error("union type ids and children differ in number"));
    return union_(std::move(children), std::move(codes),
                  f[2] == 'd' ? UnionMode::Dense : UnionMode::Sparse);
  }
  return bad();
}

Result<FieldPtr> field_from_c(const ArrowSchema* s, int depth) {
  if (depth > 64) return fail(c_data_error("schema nesting is too deep"));
  if (s == nullptr || s->release == nullptr)
    return fail(c_data_error("schema is released or missing"));
  if (s->format == nullptr) return fail(c_data_error("schema has no format string"));
  if (s->n_children < 0 || (s->n_children > 0 && s->children == nullptr))
    return fail(c_data_error("schema children are malformed"));
  std::vector<FieldPtr> children;
  for (std::int64_t i = 0; i < s->n_children; ++i) {
    auto c = field_from_c(s->children[i], depth + 1);
    if (!c) return c;
    children.push_back(std::move(*c));
  }
  auto type = parse_format(s->format, std::move(children), s->flags);
  if (!type) return fail(type.error());
  if (s->dictionary != nullptr) {
    auto value = field_from_c(s->dictionary, depth + 1);
    if (!value) return value;
    if (!(*type)->is_integer())
      return fail(c_data_error("dictionary index type is not an integer"));
    *type = dictionary(*type, (*value)->type(), (s->flags & ARROW_FLAG_DICTIONARY_ORDERED) != 0);
  }
  auto md = decode_metadata(s->metadata);
  if (!md) return fail(md.error());
  return field(s->name ? s->name : "", *type, (s->flags & ARROW_FLAG_NULLABLE) != 0,
               std::move(*md));
}

std::int64_t c_buffer_count(const DataType& t) {
  switch (t.id()) {
    case TypeId::Null: return 0;
    case TypeId::Union: return t.union_mode() == UnionMode::Sparse ? 1 : 2;
    case TypeId::FixedSizeList:
    case TypeId::Struct: return 1;
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Binary:
    case TypeId::LargeBinary: return 3;
    case TypeId::Dictionary: return 2;
    default: return 2;
  }
}

Result<ArrayDataPtr> array_from_c(const ArrowArray* a, const DataTypePtr& type,
                                  const std::shared_ptr<const void>& owner, int depth) {
  if (depth > 64) return fail(c_data_error("array nesting is too deep"));
  if (a == nullptr || a->release == nullptr)
    return fail(c_data_error("array is released or missing"));
  const DataType& t = *type;
  if (a->length < 0 || a->offset < 0) return fail(c_data_error("negative array length or offset"));
  bool view = t.id() == TypeId::Utf8View || t.id() == TypeId::BinaryView;
  std::int64_t want = c_buffer_count(t);
  if (view ? a->n_buffers < 3
           : (a->n_buffers != want && !(t.id() == TypeId::Null && a->n_buffers == 1)))
    return fail(c_data_error(fmt::format("{} array has {} buffers, expected {}", t.to_string(),
                                         a->n_buffers, view ? 3 : want)));
  if (a->n_buffers > 0 && a->buffers == nullptr)
    return fail(c_data_error("array buffers are missing"));
  std::int64_t want_children = 0;
  if (t.id() == TypeId::List || t.id() == TypeId::LargeList || t.id() == TypeId::FixedSizeList ||
      t.id() == TypeId::Map)
    want_children = 1;
  else if (t.id() == TypeId::Struct || t.id() == TypeId::Union)
    want_children = static_cast<std::int64_t>(t.children().size());
  if (a->n_children != want_children || (want_children > 0 && a->children == nullptr))
    return fail(c_data_error(fmt::format("{} array has {} children, expected {}", t.to_string(),
                                         a->n_children, want_children)));

  auto d = std::make_shared<ArrayData>();
  d->type = type;
  d->length = a->length;
  d->offset = a->offset;
  const std::int64_t end = a->offset + a->length;
  auto wrap = [&](std::int64_t i, std::int64_t size) -> BufferPtr {
    const void* p = a->buffers[i];
    if (p == nullptr) return nullptr;
    return std::make_shared<Buffer>(static_cast<const std::uint8_t*>(p), size, owner);
  };
  for (std::int64_t i = 0; i < a->n_children; ++i) {
    const auto& ct = t.children()[static_cast<std::size_t>(i)]->type();
    auto c = array_from_c(a->children[i], ct, owner, depth + 1);
    if (!c) return fail(c.error());
    d->children.push_back(std::move(*c));
  }
  const DataType& storage = t.id() == TypeId::Dictionary ? *t.index_type() : t;
  switch (storage.id()) {
    case TypeId::Null: d->null_count = d->length; break;
    case TypeId::Union: {
      d->buffers.push_back(wrap(0, end));
      if (storage.union_mode() == UnionMode::Dense) d->buffers.push_back(wrap(1, end * 4));
      if (!d->buffers[0] || (d->buffers.size() > 1 && !d->buffers[1]))
        return fail(c_data_error("union buffers are missing"));
      break;
    }
    default: {
      d->buffers.push_back(wrap(0, bitmap_bytes(end)));
      switch (storage.id()) {
        case TypeId::Boolean: d->buffers.push_back(wrap(1, bitmap_bytes(end))); break;
        case TypeId::Utf8:
        case TypeId::Binary:
        case TypeId::LargeUtf8:
        case TypeId::LargeBinary: {
          std::int64_t w =
              (storage.id() == TypeId::LargeUtf8 || storage.id() == TypeId::LargeBinary) ? 8 : 4;
          auto offsets = wrap(1, (end + 1) * w);
          if (!offsets) return fail(c_data_error("offsets buffer is missing"));
          std::int64_t last =
              w == 8 ? offsets->as<std::int64_t>()[end] : offsets->as<std::int32_t>()[end];
          if (last < 0) return fail(c_data_error("negative string offset"));
          d->buffers.push_back(offsets);
          d->buffers.push_back(wrap(2, last));
          break;
        }
        case TypeId::List:
        case TypeId::Map: d->buffers.push_back(wrap(1, (end + 1) * 4)); break;
        case TypeId::LargeList: d->buffers.push_back(wrap(1, (end + 1) * 8)); break;
        case TypeId::FixedSizeList:
        case TypeId::Struct: break;
        case TypeId::Utf8View:
        case TypeId::BinaryView: {
          d->buffers.push_back(wrap(1, end * 16));
          std::int64_t nvar = a->n_buffers - 3;
          const auto* sizes = static_cast<const std::int64_t*>(a->buffers[a->n_buffers - 1]);
          if (nvar > 0 && sizes == nullptr)
            return fail(c_data_error("variadic buffer sizes are missing"));
          for (std::int64_t i = 0; i < nvar; ++i) {
            if (sizes[i] < 0) return fail(c_data_error("negative variadic buffer size"));
            d->buffers.push_back(wrap(2 + i, sizes[i]));
          }
          break;
        }
        default: {
          int w = storage.fixed_width();
          if (w <= 0 && storage.id() != TypeId::FixedSizeBinary)
            return fail(c_data_error(fmt::format("cannot import {}", storage.to_string())));
          d->buffers.push_back(wrap(1, end * w));
        }
      }
      if (d->buffers[0] == nullptr) {
        if (a->null_count > 0) return fail(c_data_error("null count without a validity bitmap"));
        d->null_count = 0;
      } else {
        d->null_count = a->length - count_set_bits(d->buffers[0]->data(), a->offset, a->length);
        if (d->null_count == 0) d->buffers[0] = nullptr;
      }
    }
  }
  if (t.id() == TypeId::Dictionary) {
    auto dict = array_from_c(a->dictionary, t.value_type(), owner, depth + 1);
    if (!dict) return fail(dict.error());
    d->dictionary = std::move(*dict);
  } else if (a->dictionary != nullptr) {
    return fail(c_data_error("array has a dictionary but its type is not a dictionary"));
  }
  return ArrayDataPtr(std::move(d));
}

// --- export: streams -------------------------------------------------------

struct ExportedStream {
  SchemaPtr schema;
  std::vector<RecordBatch> batches;
  std::size_t next = 0;
  std::string last_error;
};

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  auto* p = static_cast<ExportedStream*>(s->private_data);
  auto st = export_schema(*p->schema, out);
  if (!st) {
    p->last_error = st.error().display();
    return EINVAL;
  }
  return 0;
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* p = static_cast<ExportedStream*>(s->private_data);
  if (p->next >= p->batches.size()) {
    out->release = nullptr;
    return 0;
  }
  auto st = export_record_batch(p->batches[p->next++], out);
  if (!st) {
    p->last_error = st.error().display();
    return EINVAL;
  }
  return 0;
}

const char* stream_last_error(ArrowArrayStream* s) {
  auto* p = static_cast<ExportedStream*>(s->private_data);
  return p->last_error.empty() ? nullptr : p->last_error.c_str();
}

void stream_release(ArrowArrayStream* s) {
  if (s == nullptr || s->release == nullptr) return;
  delete static_cast<ExportedStream*>(s->private_data);
  s->release = nullptr;
}

}  // namespace

Result<std::string> format_string(const DataType& t) {
  switch (t.id()) {
    case TypeId::Null: return "n";
    case TypeId::Boolean: return "b";
    case TypeId::Int8: return "c";
    case TypeId::UInt8: return "C";
    case TypeId::Int16: return "s";
    case TypeId::UInt16: return "S";
    case TypeId::Int32: return "i";
    case TypeId::UInt32: return "I";
    case TypeId::Int64: return "l";
    case TypeId::UInt64: return "L";
    case TypeId::Float16: return "e";
    case TypeId::Float32: return "f";
    case TypeId::Float64: return "g";
    case TypeId::Binary: return "z";
    case TypeId::LargeBinary: return "Z";
    case TypeId::Utf8: return "u";
    case TypeId::LargeUtf8: return "U";
    case TypeId::Utf8View: return "vu";
    case TypeId::BinaryView: return "vz";
    case TypeId::FixedSizeBinary: return fmt::format("w:{}", t.width());
    case TypeId::Date32: return "tdD";
    case TypeId::Date64: return "tdm";
    case TypeId::Time32:
    case TypeId::Time64: return fmt::format("tt{}", unit_char(t.unit()));
    case TypeId::Timestamp:
      return fmt::format("ts{}:{}", unit_char(t.unit()), t.timezone().value_or(""));
    case TypeId::Duration: return fmt::format("tD{}", unit_char(t.unit()));
    case TypeId::Interval:
      return std::string(t.interval_unit() == IntervalUnit::YearMonth ? "tiM"
                         : t.interval_unit() == IntervalUnit::DayTime ? "tiD"
                                                                      : "tin");
    case TypeId::Decimal128: return fmt::format("d:{},{}", t.precision(), t.scale());
    case TypeId::Decimal256: return fmt::format("d:{},{},256", t.precision(), t.scale());
    case TypeId::List: return "+l";
    case TypeId::LargeList: return "+L";
    case TypeId::FixedSizeList: return fmt::format("+w:{}", t.width());
    case TypeId::Struct: return "+s";
    case TypeId::Map: return "+m";
    case TypeId::Union: {
      std::string out = t.union_mode() == UnionMode::Dense ? "+ud:" : "+us:";
      for (std::size_t i = 0; i < t.type_codes().size(); ++i) {
        if (i) out += ",";
        out += fmt::format("{}", t.type_codes()[i]);
      }
      return out;
    }
    case TypeId::Dictionary: return format_string(*t.index_type());
  }
  return fail(c_data_error("unknown type"));
}

Status export_type(const DataType& type, ArrowSchema* out) {
  return fill_schema(type, "", true, {}, out);
}

Status export_field(const Field& f, ArrowSchema* out) {
  return fill_schema(*f.type(), f.name(), f.nullable(), f.metadata(), out);
}

Status export_schema(const Schema& schema, ArrowSchema* out) {
  auto type = struct_(schema.fields());
  return fill_schema(*type, "", false, schema.metadata(), out);
}

Status export_array(const Array& array, ArrowArray* out) {
  if (!array) return fail(c_data_error("cannot export an empty array handle"));
  fill_array(array.data(), out);
  return {};
}

Status export_record_batch(const RecordBatch& batch, ArrowArray* out) {
  auto d = std::make_shared<ArrayData>();
  d->type = struct_(batch.schema()->fields());
  d->length = batch.num_rows();
  d->buffers = {nullptr};
  for (const auto& c : batch.columns()) d->children.push_back(c.data());
  fill_array(d, out);
  return {};
}

Status export_stream(SchemaPtr schema, std::vector<RecordBatch> batches, ArrowArrayStream* out) {
  for (const auto& b : batches)
    if (!b.schema()->equals(*schema))
      return fail(c_data_error("stream batches must all have the stream's schema"));
  auto p = std::make_unique<ExportedStream>();
  p->schema = std::move(schema);
  p->batches = std::move(batches);
  out->get_schema = stream_get_schema;
  out->get_next = stream_get_next;
  out->get_last_error = stream_last_error;
  out->release = stream_release;
  out->private_data = p.release();
  return {};
}

Result<FieldPtr> import_field(ArrowSchema* schema) {
  auto f = field_from_c(schema, 0);
  if (schema && schema->release) schema->release(schema);
  return f;
}

Result<DataTypePtr> import_type(ArrowSchema* schema) {
  auto f = import_field(schema);
  if (!f) return fail(f.error());
  return (*f)->type();
}

Result<SchemaPtr> import_schema(ArrowSchema* schema) {
  auto f = import_field(schema);
  if (!f) return fail(f.error());
  if ((*f)->type()->id() != TypeId::Struct)
    return fail(
        c_data_error(fmt::format("a schema must be a struct, got {}", (*f)->type()->to_string())));
  return arrow::schema((*f)->type()->children(), (*f)->metadata());
}

Result<Array> import_array(ArrowArray* array, const DataTypePtr& type) {
  if (array == nullptr || array->release == nullptr)
    return fail(c_data_error("array is released or missing"));
  auto owner = std::make_shared<ImportedArray>();
  owner->array = *array;
  array->release = nullptr;
  auto d = array_from_c(&owner->array, type, owner, 0);
  if (!d) return fail(d.error());
  Array a(std::move(*d));
  if (auto s = a.validate(); !s) return fail(c_data_error(s.error().display()));
  return a;
}

Result<RecordBatch> import_record_batch(ArrowArray* array, const SchemaPtr& schema) {
  auto a = import_array(array, struct_(schema->fields()));
  if (!a) return fail(a.error());
  if (a->null_count() != 0) return fail(c_data_error("a record batch cannot have null rows"));
  std::vector<Array> columns;
  for (std::size_t i = 0; i < schema->num_fields(); ++i) {
    Array c = a->child(i);
    if (a->offset() != 0 || c.length() != a->length()) c = c.slice(a->offset(), a->length());
    columns.push_back(std::move(c));
  }
  return RecordBatch::make(schema, std::move(columns), a->length());
}

Result<StreamImporter> StreamImporter::open(ArrowArrayStream* stream) {
  if (stream == nullptr || stream->release == nullptr)
    return fail(c_data_error("stream is released or missing"));
  StreamImporter imp;
  imp.stream_ = *stream;
  stream->release = nullptr;
  ArrowSchema s{};
  int rc = imp.stream_.get_schema(&imp.stream_, &s);
  if (rc != 0) {
    const char* e = imp.stream_.get_last_error ? imp.stream_.get_last_error(&imp.stream_) : nullptr;
    return fail(c_data_error(fmt::format("get_schema failed: {}", e ? e : std::strerror(rc))));
  }
  auto schema = import_schema(&s);
  if (!schema) return fail(schema.error());
  imp.schema_ = std::move(*schema);
  return imp;
}

StreamImporter::StreamImporter(StreamImporter&& o) noexcept
    : stream_(o.stream_), schema_(std::move(o.schema_)) {
  o.stream_.release = nullptr;
}

StreamImporter& StreamImporter::operator=(StreamImporter&& o) noexcept {
  if (this != &o) {
    if (stream_.release) stream_.release(&stream_);
    stream_ = o.stream_;
    schema_ = std::move(o.schema_);
    o.stream_.release = nullptr;
  }
  return *this;
}

StreamImporter::~StreamImporter() {
  if (stream_.release) stream_.release(&stream_);
}

Result<std::optional<RecordBatch>> StreamImporter::next() {
  if (stream_.release == nullptr) return std::optional<RecordBatch>{};
  ArrowArray a{};
  int rc = stream_.get_next(&stream_, &a);
  if (rc != 0) {
    const char* e = stream_.get_last_error ? stream_.get_last_error(&stream_) : nullptr;
    return fail(c_data_error(fmt::format("get_next failed: {}", e ? e : std::strerror(rc))));
  }
  if (a.release == nullptr) return std::optional<RecordBatch>{};
  auto b = import_record_batch(&a, schema_);
  if (!b) return fail(b.error());
  return std::optional<RecordBatch>(std::move(*b));
}

Result<StreamContents> import_stream(ArrowArrayStream* stream) {
  auto imp = StreamImporter::open(stream);
  if (!imp) return fail(imp.error());
  StreamContents out;
  out.schema = imp->schema();
  while (true) {
    auto b = imp->next();
    if (!b) return fail(b.error());
    if (!*b) break;
    out.batches.push_back(std::move(**b));
  }
  return out;
}

}  // namespace tavro::arrow
