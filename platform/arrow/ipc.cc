#include "platform/arrow/ipc.h"

#include <algorithm>
#include <deque>
#include <functional>

#include <fmt/format.h>

#include "platform/arrow/format/Message_generated.h"
#include "platform/arrow/format/Schema_generated.h"

namespace tavro::arrow::ipc {

namespace fb = org::apache::arrow::flatbuf;

namespace {

constexpr std::uint32_t kContinuation = 0xFFFFFFFFu;
constexpr std::int64_t kBodyAlignment = 64;
// Metadata larger than this is refused before anything is allocated for it.
constexpr std::int64_t kMaxMetadataBytes = 64 * 1024 * 1024;
constexpr int kMaxDepth = 64;

std::int64_t pad_to(std::int64_t n, std::int64_t a) { return (n + a - 1) / a * a; }

// ===========================================================================
// Writing

fb::TimeUnit fb_unit(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second: return fb::TimeUnit::SECOND;
    case TimeUnit::Millisecond: return fb::TimeUnit::MILLISECOND;
    case TimeUnit::Microsecond: return fb::TimeUnit::MICROSECOND;
    case TimeUnit::Nanosecond: return fb::TimeUnit::NANOSECOND;
  }
  return fb::TimeUnit::SECOND;
}

flatbuffers::Offset<fb::Int> fb_int(flatbuffers::FlatBufferBuilder& b, const DataType& t) {
  return fb::CreateInt(b, t.fixed_width() * 8, t.is_signed_integer());
}

using KvVector = flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>>;

KvVector fb_metadata(flatbuffers::FlatBufferBuilder& b, const KeyValueMetadata& md) {
  if (md.empty()) return 0;
  std::vector<flatbuffers::Offset<fb::KeyValue>> kvs;
  for (const auto& [k, v] : md) kvs.push_back(fb::CreateKeyValue(b, b.CreateString(k), b.CreateString(v)));
  return b.CreateVector(kvs);
}

std::pair<fb::Type, flatbuffers::Offset<void>> fb_type(flatbuffers::FlatBufferBuilder& b,
                                                       const DataType& t) {
  switch (t.id()) {
    case TypeId::Null: return {fb::Type::Null, fb::CreateNull(b).Union()};
    case TypeId::Boolean: return {fb::Type::Bool, fb::CreateBool(b).Union()};
    case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64:
    case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64:
      return {fb::Type::Int, fb_int(b, t).Union()};
    case TypeId::Float16:
      return {fb::Type::FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision::HALF).Union()};
    case TypeId::Float32:
      return {fb::Type::FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision::SINGLE).Union()};
    case TypeId::Float64:
      return {fb::Type::FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision::DOUBLE).Union()};
    case TypeId::Utf8: return {fb::Type::Utf8, fb::CreateUtf8(b).Union()};
    case TypeId::LargeUtf8: return {fb::Type::LargeUtf8, fb::CreateLargeUtf8(b).Union()};
    case TypeId::Utf8View: return {fb::Type::Utf8View, fb::CreateUtf8View(b).Union()};
    case TypeId::Binary: return {fb::Type::Binary, fb::CreateBinary(b).Union()};
    case TypeId::LargeBinary: return {fb::Type::LargeBinary, fb::CreateLargeBinary(b).Union()};
    case TypeId::BinaryView: return {fb::Type::BinaryView, fb::CreateBinaryView(b).Union()};
    case TypeId::FixedSizeBinary:
      return {fb::Type::FixedSizeBinary, fb::CreateFixedSizeBinary(b, t.width()).Union()};
    case TypeId::Date32: return {fb::Type::Date, fb::CreateDate(b, fb::DateUnit::DAY).Union()};
    case TypeId::Date64: return {fb::Type::Date, fb::CreateDate(b, fb::DateUnit::MILLISECOND).Union()};
    case TypeId::Time32: return {fb::Type::Time, fb::CreateTime(b, fb_unit(t.unit()), 32).Union()};
    case TypeId::Time64: return {fb::Type::Time, fb::CreateTime(b, fb_unit(t.unit()), 64).Union()};
    case TypeId::Timestamp: {
      flatbuffers::Offset<flatbuffers::String> tz = 0;
      if (t.timezone()) tz = b.CreateString(*t.timezone());
      return {fb::Type::Timestamp, fb::CreateTimestamp(b, fb_unit(t.unit()), tz).Union()};
    }
    case TypeId::Duration: return {fb::Type::Duration, fb::CreateDuration(b, fb_unit(t.unit())).Union()};
    case TypeId::Interval: {
      auto u = t.interval_unit() == IntervalUnit::YearMonth ? fb::IntervalUnit::YEAR_MONTH
               : t.interval_unit() == IntervalUnit::DayTime ? fb::IntervalUnit::DAY_TIME
                                                            : fb::IntervalUnit::MONTH_DAY_NANO;
      return {fb::Type::Interval, fb::CreateInterval(b, u).Union()};
    }
    case TypeId::Decimal128:
      return {fb::Type::Decimal, fb::CreateDecimal(b, t.precision(), t.scale(), 128).Union()};
    case TypeId::Decimal256:
      return {fb::Type::Decimal, fb::CreateDecimal(b, t.precision(), t.scale(), 256).Union()};
    case TypeId::List: return {fb::Type::List, fb::CreateList(b).Union()};
    case TypeId::LargeList: return {fb::Type::LargeList, fb::CreateLargeList(b).Union()};
    case TypeId::FixedSizeList:
      return {fb::Type::FixedSizeList, fb::CreateFixedSizeList(b, t.width()).Union()};
    case TypeId::Struct: return {fb::Type::Struct_, fb::CreateStruct_(b).Union()};
    case TypeId::Map: return {fb::Type::Map, fb::CreateMap(b, t.keys_sorted()).Union()};
    case TypeId::Union: {
      std::vector<std::int32_t> ids(t.type_codes().begin(), t.type_codes().end());
      auto mode = t.union_mode() == UnionMode::Dense ? fb::UnionMode::Dense : fb::UnionMode::Sparse;
      return {fb::Type::Union, fb::CreateUnion(b, mode, b.CreateVector(ids)).Union()};
    }
    case TypeId::Dictionary: break;
  }
  return {fb::Type::NONE, 0};
}

flatbuffers::Offset<fb::Field> fb_field(flatbuffers::FlatBufferBuilder& b, const Field& f,
                                        std::int64_t& next_dict_id) {
  const DataType* t = f.type().get();
  flatbuffers::Offset<fb::DictionaryEncoding> dict = 0;
  if (t->id() == TypeId::Dictionary) {
    dict = fb::CreateDictionaryEncoding(b, next_dict_id++, fb_int(b, *t->index_type()), t->ordered());
    t = t->value_type().get();
  }
  std::vector<flatbuffers::Offset<fb::Field>> children;
  for (const auto& c : t->children()) children.push_back(fb_field(b, *c, next_dict_id));
  auto name = b.CreateString(f.name());
  auto [type_type, type] = fb_type(b, *t);
  auto kids = b.CreateVector(children);
  auto md = fb_metadata(b, f.metadata());
  return fb::CreateField(b, name, f.nullable(), type_type, type, dict, kids, md);
}

std::string finish_message(flatbuffers::FlatBufferBuilder& b, fb::MessageHeader type,
                           flatbuffers::Offset<void> header, std::int64_t body_length) {
  auto msg = fb::CreateMessage(b, fb::MetadataVersion::V5, type, header, body_length);
  b.Finish(msg);
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

// Collects the nodes and buffers of a record batch body. Buffers that need
// rewriting (bit-shifted bitmaps, rebased offsets) are owned here.
struct BodyWriter {
  std::vector<fb::FieldNode> nodes;
  std::vector<fb::Buffer> buffers;
  std::vector<std::int64_t> variadic_counts;
  std::vector<std::pair<const std::uint8_t*, std::int64_t>> pieces;
  std::deque<std::string> owned;  // stable addresses as it grows
  std::int64_t size = 0;
  // Dictionaries met while walking, by id.
  std::vector<std::pair<std::int64_t, ArrayDataPtr>> dictionaries;

  void add(const std::uint8_t* p, std::int64_t n) {
    buffers.emplace_back(size, n);
    pieces.emplace_back(p, n);
    size += pad_to(n, kBodyAlignment);
  }
  void add_owned(std::string s) {
    owned.push_back(std::move(s));
    add(reinterpret_cast<const std::uint8_t*>(owned.back().data()),
        static_cast<std::int64_t>(owned.back().size()));
  }

  void add_bitmap(const BufferPtr& bits, std::int64_t offset, std::int64_t length) {
    if (!bits) return add(nullptr, 0);
    if (offset % 8 == 0) return add(bits->data() + offset / 8, bitmap_bytes(length));
    std::string out(static_cast<std::size_t>(bitmap_bytes(length)), '\0');
    auto* o = reinterpret_cast<std::uint8_t*>(out.data());
    for (std::int64_t i = 0; i < length; ++i)
      if (get_bit(bits->data(), offset + i)) set_bit(o, i, true);
    add_owned(std::move(out));
  }

  // Offsets rebased to start at zero; returns the child range they cover.
  template <typename O>
  std::pair<std::int64_t, std::int64_t> add_offsets(const BufferPtr& buf, std::int64_t offset,
                                                    std::int64_t length) {
    if (!buf || (length == 0 && buf->size() == 0)) {
      O zero = 0;
      add_owned(std::string(reinterpret_cast<const char*>(&zero), sizeof(O)));
      return {0, 0};
    }
    const O* off = buf->as<O>() + offset;
    if (off[0] == 0) {
      add(reinterpret_cast<const std::uint8_t*>(off), (length + 1) * static_cast<std::int64_t>(sizeof(O)));
    } else {
      std::string out(static_cast<std::size_t>(length + 1) * sizeof(O), '\0');
      auto* o = reinterpret_cast<O*>(out.data());
      for (std::int64_t i = 0; i <= length; ++i) o[i] = off[i] - off[0];
      add_owned(std::move(out));
    }
    return {off[0], off[length]};
  }

  Status write(const ArrayData& d, const Field& f, std::int64_t& next_dict_id, int depth) {
    if (depth > kMaxDepth) return fail(ipc_error("nesting is too deep"));
    const DataType& t = *d.type;
    nodes.emplace_back(d.length, d.null_count);
    const std::int64_t off = d.offset, len = d.length;
    auto& b = d.buffers;
    auto whole_child = [&](std::size_t k, std::int64_t begin, std::int64_t end) {
      return Array(d.children[k]).slice(begin, end - begin);
    };
    auto child_field = [&](std::size_t k) -> const Field& {
      const DataType& vt = t.id() == TypeId::Dictionary ? *t.value_type() : t;
      return *vt.children()[k];
    };
    if (t.id() == TypeId::Dictionary) {
      std::int64_t id = next_dict_id++;
      dictionaries.emplace_back(id, d.dictionary);
      // Ids of dictionary fields nested in the value type come after this one.
      std::int64_t skip = 0;
      std::function<void(const DataType&)> count = [&](const DataType& x) {
        for (const auto& c : x.children()) {
          if (c->type()->id() == TypeId::Dictionary) ++skip;
          count(c->type()->id() == TypeId::Dictionary ? *c->type()->value_type() : *c->type());
        }
      };
      count(*t.value_type());
      next_dict_id += skip;
      add_bitmap(d.null_count ? b[0] : nullptr, off, len);
      int w = t.index_type()->fixed_width();
      add(b[1]->data() + off * w, len * w);
      return {};
    }
    switch (t.id()) {
      case TypeId::Null: return {};
      case TypeId::Boolean:
        add_bitmap(d.null_count ? b[0] : nullptr, off, len);
        add_bitmap(b[1], off, len);
        return {};
      case TypeId::Utf8: case TypeId::Binary: case TypeId::LargeUtf8: case TypeId::LargeBinary: {
        add_bitmap(d.null_count ? b[0] : nullptr, off, len);
        bool large = t.id() == TypeId::LargeUtf8 || t.id() == TypeId::LargeBinary;
        auto [begin, end] = large ? add_offsets<std::int64_t>(b[1], off, len)
                                  : add_offsets<std::int32_t>(b[1], off, len);
        add(b[2] ? b[2]->data() + begin : nullptr, end - begin);
        return {};
      }
      case TypeId::Utf8View: case TypeId::BinaryView:
        add_bitmap(d.null_count ? b[0] : nullptr, off, len);
        add(b[1]->data() + off * 16, len * 16);
        for (std::size_t i = 2; i < b.size(); ++i) add(b[i]->data(), b[i]->size());
        variadic_counts.push_back(static_cast<std::int64_t>(b.size()) - 2);
        return {};
      case TypeId::List: case TypeId::LargeList: case TypeId::Map: {
        add_bitmap(d.null_count ? b[0] : nullptr, off, len);
        auto [begin, end] = t.id() == TypeId::LargeList ? add_offsets<std::int64_t>(b[1], off, len)
                                                        : add_offsets<std::int32_t>(b[1], off, len);
        Array c = whole_child(0, begin, end);
        return write(*c.data(), child_field(0), next_dict_id, depth + 1);
      }
      case TypeId::FixedSizeList: {
        add_bitmap(d.null_count ? b[0] : nullptr, off, len);
        std::int64_t w = t.width();
        Array c = whole_child(0, off * w, (off + len) * w);
        return write(*c.data(), child_field(0), next_dict_id, depth + 1);
      }
      case TypeId::Struct: {
        add_bitmap(d.null_count ? b[0] : nullptr, off, len);
        for (std::size_t k = 0; k < d.children.size(); ++k) {
          Array c = whole_child(k, off, off + len);
          if (auto s = write(*c.data(), child_field(k), next_dict_id, depth + 1); !s) return s;
        }
        return {};
      }
      case TypeId::Union: {
        add(b[0]->data() + off, len);
        bool dense = t.union_mode() == UnionMode::Dense;
        if (dense) add(b[1]->data() + off * 4, len * 4);
        for (std::size_t k = 0; k < d.children.size(); ++k) {
          Array c = dense ? Array(d.children[k]) : whole_child(k, off, off + len);
          if (auto s = write(*c.data(), child_field(k), next_dict_id, depth + 1); !s) return s;
        }
        return {};
      }
      default: {
        add_bitmap(d.null_count ? b[0] : nullptr, off, len);
        int w = t.fixed_width();
        add(b[1]->data() + off * w, len * w);
        return {};
      }
    }
  }

  // Appends the body: each buffer followed by zeros up to its padded size.
  void append_body(std::string& out) const {
    static const char kPad[kBodyAlignment] = {};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      auto n = static_cast<std::size_t>(pieces[i].second);
      if (n > 0) out.append(reinterpret_cast<const char*>(pieces[i].first), n);
      out.append(kPad, static_cast<std::size_t>(pad_to(pieces[i].second, kBodyAlignment)) - n);
    }
  }

  flatbuffers::Offset<fb::RecordBatch> record_batch(flatbuffers::FlatBufferBuilder& fbb,
                                                    std::int64_t length) const {
    auto n = fbb.CreateVectorOfStructs(nodes);
    auto bufs = fbb.CreateVectorOfStructs(buffers);
    flatbuffers::Offset<flatbuffers::Vector<std::int64_t>> var = 0;
    if (!variadic_counts.empty()) var = fbb.CreateVector(variadic_counts);
    return fb::CreateRecordBatch(fbb, length, n, bufs, 0, var);
  }
};

}  // namespace

struct Encoder::Body : BodyWriter {};

Encoder::Encoder(SchemaPtr schema) : schema_(std::move(schema)) {}

EncodedMessage Encoder::schema_message() const {
  flatbuffers::FlatBufferBuilder b(1024);
  std::int64_t next_id = 0;
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  for (const auto& f : schema_->fields()) fields.push_back(fb_field(b, *f, next_id));
  auto fv = b.CreateVector(fields);
  auto md = fb_metadata(b, schema_->metadata());
  auto s = fb::CreateSchema(b, fb::Endianness::Little, fv, md);
  return {finish_message(b, fb::MessageHeader::Schema, s.Union(), 0), {}};
}

Status Encoder::encode_batch(const RecordBatch& batch, const MessageSink& sink) {
  if (!batch.schema()->equals(*schema_))
    return fail(ipc_error(fmt::format("batch schema ({}) differs from the stream schema ({})",
                                      batch.schema()->to_string(), schema_->to_string())));
  Body body;
  std::int64_t next_id = 0;
  for (std::size_t i = 0; i < batch.num_columns(); ++i)
    if (auto s = body.write(*batch.column(i).data(), *schema_->field(i), next_id, 0); !s)
      return fail(s.error());

  for (const auto& [id, dict] : body.dictionaries) {
    auto it = sent_.find(id);
    if (it != sent_.end() && (it->second == dict || Array(it->second).equals(Array(dict)))) continue;
    if (!dict) return fail(ipc_error("dictionary array without its dictionary"));
    Body db;
    std::int64_t nested = 0;
    Field value_field("", dict->type);
    if (auto s = db.write(*dict, value_field, nested, 0); !s) return fail(s.error());
    if (!db.dictionaries.empty())
      return fail(not_implemented("dictionaries whose values are dictionary-encoded"));
    flatbuffers::FlatBufferBuilder b(1024);
    auto rb = db.record_batch(b, dict->length);
    auto header = fb::CreateDictionaryBatch(b, id, rb, false);
    sink(finish_message(b, fb::MessageHeader::DictionaryBatch, header.Union(), db.size), db);
    sent_[id] = dict;
  }
  flatbuffers::FlatBufferBuilder b(1024);
  auto rb = body.record_batch(b, batch.num_rows());
  sink(finish_message(b, fb::MessageHeader::RecordBatch, rb.Union(), body.size), body);
  return {};
}

Result<std::vector<EncodedMessage>> Encoder::batch_messages(const RecordBatch& batch) {
  std::vector<EncodedMessage> out;
  auto s = encode_batch(batch, [&](std::string metadata, Body& body) {
    out.push_back({std::move(metadata), {}});
    out.back().body.reserve(static_cast<std::size_t>(body.size));
    body.append_body(out.back().body);
  });
  if (!s) return fail(s.error());
  return out;
}

Result<std::vector<ReferencedMessage>> Encoder::batch_messages_in_place(const RecordBatch& batch) {
  // The batch's arrays (and through them every dictionary and the memory
  // they were imported from) and the rewritten pieces live as long as the
  // messages that point into them.
  struct Keep {
    RecordBatch batch;
    std::vector<std::deque<std::string>> rewritten;
  };
  auto keep = std::make_shared<Keep>(Keep{batch, {}});
  std::vector<ReferencedMessage> out;
  auto s = encode_batch(batch, [&](std::string metadata, Body& body) {
    ReferencedMessage m{std::move(metadata), {}, body.size, keep};
    m.pieces.reserve(body.pieces.size());
    for (const auto& [data, size] : body.pieces)
      m.pieces.push_back({data, size, pad_to(size, kBodyAlignment) - size});
    // Moved whole, a deque keeps its elements (short strings hold their
    // bytes inside) where the pieces point.
    keep->rewritten.push_back(std::move(body.owned));
    out.push_back(std::move(m));
  });
  if (!s) return fail(s.error());
  return out;
}

namespace {

void append_prefix(std::size_t metadata_size, std::string& out) {
  auto meta_len = static_cast<std::int32_t>(pad_to(static_cast<std::int64_t>(metadata_size) + 8, 8) - 8);
  std::uint32_t marker = kContinuation;
  out.append(reinterpret_cast<const char*>(&marker), 4);
  out.append(reinterpret_cast<const char*>(&meta_len), 4);
}

void append_metadata(const std::string& metadata, std::string& out) {
  append_prefix(metadata.size(), out);
  out += metadata;
  out.append(static_cast<std::size_t>(pad_to(static_cast<std::int64_t>(metadata.size()) + 8, 8) - 8) -
                 metadata.size(),
             '\0');
}

}  // namespace

void append_framed(const EncodedMessage& m, std::string& out) {
  append_metadata(m.metadata, out);
  out += m.body;
}

void append_end_of_stream(std::string& out) {
  std::uint32_t marker = kContinuation, zero = 0;
  out.append(reinterpret_cast<const char*>(&marker), 4);
  out.append(reinterpret_cast<const char*>(&zero), 4);
}

StreamWriter::StreamWriter(SchemaPtr schema) : encoder_(std::move(schema)) {
  append_framed(encoder_.schema_message(), out_);
}

Status StreamWriter::write(const RecordBatch& batch) {
  // Framed straight into the stream: one copy of each buffer.
  return encoder_.encode_batch(batch, [&](std::string metadata, Encoder::Body& body) {
    const std::int64_t body_size = body.size;
    // Room for this message and the end-of-stream marker, so the bytes
    // already written are not moved again.
    std::size_t need = out_.size() + metadata.size() + 16 + static_cast<std::size_t>(body_size) + 8;
    if (need > out_.capacity()) out_.reserve(std::max(need, out_.capacity() + out_.capacity() / 2));
    append_metadata(metadata, out_);
    body.append_body(out_);
  });
}

std::string StreamWriter::finish() {
  append_end_of_stream(out_);
  return std::move(out_);
}

Result<std::string> encode_stream(const SchemaPtr& schema, std::span<const RecordBatch> batches) {
  StreamWriter w(schema);
  for (const auto& b : batches)
    if (auto s = w.write(b); !s) return fail(s.error());
  return w.finish();
}

// ===========================================================================
// Reading

namespace {

std::optional<TimeUnit> our_unit(fb::TimeUnit u) {
  switch (u) {
    case fb::TimeUnit::SECOND: return TimeUnit::Second;
    case fb::TimeUnit::MILLISECOND: return TimeUnit::Millisecond;
    case fb::TimeUnit::MICROSECOND: return TimeUnit::Microsecond;
    case fb::TimeUnit::NANOSECOND: return TimeUnit::Nanosecond;
  }
  return std::nullopt;
}

Result<DataTypePtr> int_type(const fb::Int* i) {
  if (i == nullptr) return fail(ipc_error("integer type without parameters"));
  bool s = i->is_signed();
  switch (i->bitWidth()) {
    case 8: return s ? int8() : uint8();
    case 16: return s ? int16() : uint16();
    case 32: return s ? int32() : uint32();
    case 64: return s ? int64() : uint64();
    default: return fail(ipc_error(fmt::format("integer bit width {} is not 8, 16, 32 or 64", i->bitWidth())));
  }
}

KeyValueMetadata read_metadata(const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* kvs) {
  KeyValueMetadata md;
  if (kvs == nullptr) return md;
  for (const auto* kv : *kvs) {
    if (kv == nullptr) continue;
    md.emplace_back(kv->key() ? kv->key()->str() : "", kv->value() ? kv->value()->str() : "");
  }
  return md;
}

struct SchemaReader {
  std::vector<std::pair<std::int64_t, DataTypePtr>>& dict_fields;

  Result<FieldPtr> field(const fb::Field* f, int depth) {
    if (f == nullptr) return fail(ipc_error("schema has an empty field entry"));
    if (depth > kMaxDepth) return fail(ipc_error("schema nesting is too deep"));
    const std::size_t dict_count_before = dict_fields.size();
    std::vector<FieldPtr> children;
    if (f->children())
      for (const auto* c : *f->children()) {
        auto cf = field(c, depth + 1);
        if (!cf) return cf;
        children.push_back(std::move(*cf));
      }
    auto t = type(f, std::move(children));
    if (!t) return fail(t.error());
    DataTypePtr ty = std::move(*t);
    if (const auto* d = f->dictionary()) {
      // Dictionary batches carry one flat column; values that are themselves
      // dictionary-encoded would need nested id bookkeeping no writer we
      // talk to produces.
      if (dict_fields.size() != dict_count_before)
        return fail(not_implemented("dictionary-encoded fields inside dictionary values"));
      auto idx = d->indexType() ? int_type(d->indexType()) : Result<DataTypePtr>(int32());
      if (!idx) return fail(idx.error());
      dict_fields.emplace_back(d->id(), ty);
      ty = dictionary(*idx, ty, d->isOrdered());
    }
    return arrow::field(f->name() ? f->name()->str() : "", ty, f->nullable(),
                        read_metadata(f->custom_metadata()));
  }

  Result<DataTypePtr> type(const fb::Field* f, std::vector<FieldPtr> children) {
    auto no_children = [&](DataTypePtr t) -> Result<DataTypePtr> {
      if (!children.empty()) return fail(ipc_error(fmt::format("{} field has children", t->to_string())));
      return t;
    };
    auto one_child = [&]() -> Status {
      if (children.size() != 1) return fail(ipc_error("list field must have exactly one child"));
      return {};
    };
    auto missing = [&]() { return fail(ipc_error("field type is missing its parameters")); };
    switch (f->type_type()) {
      case fb::Type::Null: return no_children(null_type());
      case fb::Type::Bool: return no_children(boolean());
      case fb::Type::Int: {
        auto t = int_type(f->type_as_Int());
        if (!t) return t;
        return no_children(*t);
      }
      case fb::Type::FloatingPoint: {
        const auto* p = f->type_as_FloatingPoint();
        if (!p) return missing();
        switch (p->precision()) {
          case fb::Precision::HALF: return no_children(float16());
          case fb::Precision::SINGLE: return no_children(float32());
          case fb::Precision::DOUBLE: return no_children(float64());
        }
        return fail(ipc_error("unknown floating point precision"));
      }
      case fb::Type::Utf8: return no_children(utf8());
      case fb::Type::LargeUtf8: return no_children(large_utf8());
      case fb::Type::Utf8View: return no_children(utf8_view());
      case fb::Type::Binary: return no_children(binary());
      case fb::Type::LargeBinary: return no_children(large_binary());
      case fb::Type::BinaryView: return no_children(binary_view());
      case fb::Type::FixedSizeBinary: {
        const auto* p = f->type_as_FixedSizeBinary();
        if (!p) return missing();
        if (p->byteWidth() < 0) return fail(ipc_error("negative fixed-size binary width"));
        return no_children(fixed_size_binary(p->byteWidth()));
      }
      case fb::Type::Date: {
        const auto* p = f->type_as_Date();
        if (!p) return missing();
        return no_children(p->unit() == fb::DateUnit::DAY ? date32() : date64());
      }
      case fb::Type::Time: {
        const auto* p = f->type_as_Time();
        if (!p) return missing();
        auto u = our_unit(p->unit());
        if (!u) return fail(ipc_error("unknown time unit"));
        bool is32 = *u == TimeUnit::Second || *u == TimeUnit::Millisecond;
        if (p->bitWidth() != (is32 ? 32 : 64)) return fail(ipc_error("time bit width does not fit its unit"));
        return no_children(is32 ? time32(*u) : time64(*u));
      }
      case fb::Type::Timestamp: {
        const auto* p = f->type_as_Timestamp();
        if (!p) return missing();
        auto u = our_unit(p->unit());
        if (!u) return fail(ipc_error("unknown time unit"));
        std::optional<std::string> tz;
        if (p->timezone()) tz = p->timezone()->str();
        return no_children(timestamp(*u, tz));
      }
      case fb::Type::Duration: {
        const auto* p = f->type_as_Duration();
        if (!p) return missing();
        auto u = our_unit(p->unit());
        if (!u) return fail(ipc_error("unknown time unit"));
        return no_children(duration(*u));
      }
      case fb::Type::Interval: {
        const auto* p = f->type_as_Interval();
        if (!p) return missing();
        switch (p->unit()) {
          case fb::IntervalUnit::YEAR_MONTH: return no_children(interval(IntervalUnit::YearMonth));
          case fb::IntervalUnit::DAY_TIME: return no_children(interval(IntervalUnit::DayTime));
          case fb::IntervalUnit::MONTH_DAY_NANO: return no_children(interval(IntervalUnit::MonthDayNano));
        }
        return fail(ipc_error("unknown interval unit"));
      }
      case fb::Type::Decimal: {
        const auto* p = f->type_as_Decimal();
        if (!p) return missing();
        int max_precision = p->bitWidth() == 128 ? 38 : 76;
        if ((p->bitWidth() == 128 || p->bitWidth() == 256) &&
            (p->precision() < 1 || p->precision() > max_precision))
          return fail(ipc_error(fmt::format("decimal precision {} is outside 1..{}", p->precision(), max_precision)));
        if (p->bitWidth() == 128) return no_children(decimal128(p->precision(), p->scale()));
        if (p->bitWidth() == 256) return no_children(decimal256(p->precision(), p->scale()));
        return fail(ipc_error(fmt::format("decimal bit width {} is not supported", p->bitWidth())));
      }
      case fb::Type::List:
        if (auto s = one_child(); !s) return fail(s.error());
        return list(children[0]);
      case fb::Type::LargeList:
        if (auto s = one_child(); !s) return fail(s.error());
        return large_list(children[0]);
      case fb::Type::FixedSizeList: {
        const auto* p = f->type_as_FixedSizeList();
        if (!p) return missing();
        if (auto s = one_child(); !s) return fail(s.error());
        if (p->listSize() < 0) return fail(ipc_error("negative fixed-size list size"));
        return fixed_size_list(children[0], p->listSize());
      }
      case fb::Type::Struct_: return struct_(std::move(children));
      case fb::Type::Map: {
        const auto* p = f->type_as_Map();
        if (!p) return missing();
        if (children.size() != 1 || children[0]->type()->id() != TypeId::Struct ||
            children[0]->type()->children().size() != 2)
          return fail(ipc_error("map field must have one struct child of key and value"));
        return map(children[0], p->keysSorted());
      }
      case fb::Type::Union: {
        const auto* p = f->type_as_Union();
        if (!p) return missing();
        std::vector<std::int8_t> codes;
        if (p->typeIds()) {
          for (auto id : *p->typeIds()) {
            if (id < 0 || id > 127) return fail(ipc_error(fmt::format("union type id {} is out of range", id)));
            codes.push_back(static_cast<std::int8_t>(id));
          }
          if (codes.size() != children.size()) return fail(ipc_error("union type ids and children differ in number"));
        }
        return union_(std::move(children), std::move(codes),
                      p->mode() == fb::UnionMode::Dense ? UnionMode::Dense : UnionMode::Sparse);
      }
      case fb::Type::RunEndEncoded: case fb::Type::ListView: case fb::Type::LargeListView:
        return fail(not_implemented(fmt::format("IPC type {}", fb::EnumNameType(f->type_type()))));
      default: return fail(ipc_error("field has no type"));
    }
  }
};

// Rebuilds arrays from the nodes and buffers of a record batch body.
struct BodyReader {
  const fb::RecordBatch* rb;
  BufferPtr body;
  const std::map<std::int64_t, ArrayDataPtr>& dictionaries;
  const std::vector<std::pair<std::int64_t, DataTypePtr>>& dict_fields;
  std::size_t node = 0, buffer = 0, variadic = 0, dict_field = 0;

  Result<BufferPtr> next_buffer(std::int64_t align) {
    if (!rb->buffers() || buffer >= rb->buffers()->size())
      return fail(ipc_error("record batch has fewer buffers than its schema needs"));
    const auto* b = rb->buffers()->Get(static_cast<flatbuffers::uoffset_t>(buffer++));
    std::int64_t off = b->offset(), len = b->length();
    if (off < 0 || len < 0 || off > body->size() || len > body->size() - off)
      return fail(ipc_error(fmt::format("buffer {} (offset {}, length {}) lies outside the message body of {} bytes",
                                        buffer - 1, off, len, body->size())));
    if (len == 0) return BufferPtr();
    auto view = body->slice(off, len);
    if (reinterpret_cast<std::uintptr_t>(view->data()) % static_cast<std::uintptr_t>(align) != 0)
      return Buffer::copy_of(view->data(), len);
    return view;
  }

  Result<ArrayDataPtr> read(const Field& f, int depth) {
    if (depth > kMaxDepth) return fail(ipc_error("nesting is too deep"));
    if (!rb->nodes() || node >= rb->nodes()->size())
      return fail(ipc_error("record batch has fewer field nodes than its schema needs"));
    const auto* n = rb->nodes()->Get(static_cast<flatbuffers::uoffset_t>(node++));
    auto d = std::make_shared<ArrayData>();
    d->type = f.type();
    d->length = n->length();
    d->null_count = n->null_count();
    if (d->length < 0 || d->null_count < 0 || d->null_count > d->length)
      return fail(ipc_error(fmt::format("field '{}' has length {} and null count {}", f.name(), d->length,
                                        d->null_count)));
    const DataType& t = *f.type();
    const DataType& vt = t.id() == TypeId::Dictionary ? *t.value_type() : t;
    auto take = [&](std::int64_t align) -> Status {
      auto b = next_buffer(align);
      if (!b) return fail(b.error());
      d->buffers.push_back(std::move(*b));
      return {};
    };
    auto children = [&]() -> Status {
      for (const auto& c : vt.children()) {
        auto cd = read(*c, depth + 1);
        if (!cd) return fail(cd.error());
        d->children.push_back(std::move(*cd));
      }
      return {};
    };
    Status s;
    if (t.id() == TypeId::Dictionary) {
      if (dict_field >= dict_fields.size()) return fail(ipc_error("dictionary field without an id"));
      auto id = dict_fields[dict_field++].first;
      auto it = dictionaries.find(id);
      if (it == dictionaries.end())
        return fail(ipc_error(fmt::format("record batch refers to dictionary {} that was never sent", id)));
      d->dictionary = it->second;
      if (!(s = take(1))) return fail(s.error());
      if (!(s = take(t.index_type()->fixed_width()))) return fail(s.error());
    } else {
      switch (t.id()) {
        case TypeId::Null: break;
        case TypeId::Union:
          if (!(s = take(1))) return fail(s.error());
          if (t.union_mode() == UnionMode::Dense && !(s = take(4))) return fail(s.error());
          if (!(s = children())) return fail(s.error());
          break;
        case TypeId::Utf8: case TypeId::Binary:
          for (int a : {1, 4, 1}) if (!(s = take(a))) return fail(s.error());
          break;
        case TypeId::LargeUtf8: case TypeId::LargeBinary:
          for (int a : {1, 8, 1}) if (!(s = take(a))) return fail(s.error());
          break;
        case TypeId::Utf8View: case TypeId::BinaryView: {
          if (!(s = take(1)) || !(s = take(4))) return fail(s.error());
          if (!rb->variadicBufferCounts() || variadic >= rb->variadicBufferCounts()->size())
            return fail(ipc_error("view field without a variadic buffer count"));
          auto count = rb->variadicBufferCounts()->Get(static_cast<flatbuffers::uoffset_t>(variadic++));
          if (count < 0 || count > 1 << 20) return fail(ipc_error("variadic buffer count is out of range"));
          for (std::int64_t i = 0; i < count; ++i) {
            if (!(s = take(1))) return fail(s.error());
            if (!d->buffers.back()) d->buffers.back() = Buffer::allocate(0);
          }
          break;
        }
        case TypeId::List: case TypeId::Map:
          if (!(s = take(1)) || !(s = take(4)) || !(s = children())) return fail(s.error());
          break;
        case TypeId::LargeList:
          if (!(s = take(1)) || !(s = take(8)) || !(s = children())) return fail(s.error());
          break;
        case TypeId::FixedSizeList: case TypeId::Struct:
          if (!(s = take(1)) || !(s = children())) return fail(s.error());
          break;
        default: {
          int w = t.fixed_width();
          int align = w >= 8 ? 8 : w > 0 ? w : 1;
          if (!(s = take(1)) || !(s = take(align))) return fail(s.error());
        }
      }
    }
    if (t.id() != TypeId::Null && t.id() != TypeId::Union) {
      if (d->null_count == 0) d->buffers[0] = nullptr;
    }
    if (t.id() == TypeId::Null) d->null_count = d->length;
    // A zero-length values/offsets buffer of an empty array stands for "no bytes".
    for (std::size_t i = 1; i < d->buffers.size(); ++i)
      if (!d->buffers[i] && d->length == 0) d->buffers[i] = Buffer::allocate(0);
    return ArrayDataPtr(std::move(d));
  }
};

const fb::Message* parse_message(std::span<const std::uint8_t> metadata, std::string* error) {
  if (metadata.empty()) {
    *error = "empty message metadata";
    return nullptr;
  }
  flatbuffers::Verifier v(metadata.data(), metadata.size(), kMaxDepth, 1000000);
  if (!fb::VerifyMessageBuffer(v)) {
    *error = "message metadata is not a valid Message flatbuffer";
    return nullptr;
  }
  return fb::GetMessage(metadata.data());
}

}  // namespace

Result<std::optional<RecordBatch>> Decoder::consume(std::span<const std::uint8_t> metadata,
                                                    const BufferPtr& body_in) {
  std::string err;
  const auto* msg = parse_message(metadata, &err);
  if (msg == nullptr) return fail(ipc_error(err));
  if (msg->version() < fb::MetadataVersion::V4 || msg->version() > fb::MetadataVersion::V5)
    return fail(ipc_error(fmt::format("unsupported metadata version {}", static_cast<int>(msg->version()))));
  BufferPtr body = body_in ? body_in : Buffer::allocate(0);
  if (msg->bodyLength() < 0 || msg->bodyLength() > body->size())
    return fail(ipc_error(fmt::format("message body is {} bytes, metadata says {}", body->size(), msg->bodyLength())));
  switch (msg->header_type()) {
    case fb::MessageHeader::Schema: {
      if (schema_) return fail(ipc_error("a second schema message in one stream"));
      const auto* s = msg->header_as_Schema();
      if (s == nullptr) return fail(ipc_error("schema message without its header"));
      if (s->endianness() != fb::Endianness::Little)
        return fail(not_implemented("big-endian IPC data"));
      std::vector<FieldPtr> fields;
      std::vector<std::pair<std::int64_t, DataTypePtr>> dict_fields;
      SchemaReader r{dict_fields};
      if (s->fields())
        for (const auto* f : *s->fields()) {
          auto field = r.field(f, 0);
          if (!field) return fail(field.error());
          fields.push_back(std::move(*field));
        }
      schema_ = arrow::schema(std::move(fields), read_metadata(s->custom_metadata()));
      dictionary_fields_ = std::move(dict_fields);
      return std::optional<RecordBatch>{};
    }
    case fb::MessageHeader::DictionaryBatch: {
      if (!schema_) return fail(ipc_error("dictionary message before the schema"));
      const auto* db = msg->header_as_DictionaryBatch();
      if (db == nullptr) return fail(ipc_error("dictionary message without its header"));
      auto it = std::find_if(dictionary_fields_.begin(), dictionary_fields_.end(),
                             [&](const auto& p) { return p.first == db->id(); });
      if (it == dictionary_fields_.end())
        return fail(ipc_error(fmt::format("dictionary message for unknown id {}", db->id())));
      if (!db->data()) return fail(ipc_error("dictionary message without data"));
      if (db->data()->compression()) return fail(not_implemented("compressed IPC bodies"));
      std::vector<std::pair<std::int64_t, DataTypePtr>> none;
      BodyReader r{db->data(), body, dictionaries_, none};
      Field value_field("", it->second);
      auto d = r.read(value_field, 0);
      if (!d) return fail(d.error());
      Array values(*d);
      if (auto s = values.validate(); !s) return fail(ipc_error(s.error().display()));
      if (db->isDelta() && dictionaries_.count(db->id())) {
        Array prev(dictionaries_[db->id()]);
        std::vector<Array> parts{prev, values};
        auto joined = concatenate(parts);
        if (!joined) return fail(joined.error());
        values = *joined;
      }
      dictionaries_[db->id()] = values.data();
      return std::optional<RecordBatch>{};
    }
    case fb::MessageHeader::RecordBatch: {
      if (!schema_) return fail(ipc_error("record batch message before the schema"));
      const auto* rb = msg->header_as_RecordBatch();
      if (rb == nullptr) return fail(ipc_error("record batch message without its header"));
      if (rb->compression()) return fail(not_implemented("compressed IPC bodies"));
      BodyReader r{rb, body, dictionaries_, dictionary_fields_};
      std::vector<Array> columns;
      for (const auto& f : schema_->fields()) {
        auto d = r.read(*f, 0);
        if (!d) return fail(d.error());
        Array a(*d);
        if (auto s = a.validate(); !s)
          return fail(ipc_error(fmt::format("column '{}': {}", f->name(), s.error().display())));
        columns.push_back(std::move(a));
      }
      if (rb->length() < 0) return fail(ipc_error("negative record batch length"));
      for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i].length() != rb->length())
          return fail(ipc_error(fmt::format("column '{}' has {} rows, the batch has {}",
                                            schema_->field(i)->name(), columns[i].length(), rb->length())));
      auto batch = RecordBatch::make(schema_, std::move(columns), rb->length());
      if (!batch) return fail(ipc_error(batch.error().display()));
      return std::optional<RecordBatch>(std::move(*batch));
    }
    case fb::MessageHeader::Tensor: case fb::MessageHeader::SparseTensor:
      return fail(not_implemented("tensor messages"));
    default: return fail(ipc_error("message has no header"));
  }
}

Result<std::optional<std::pair<std::span<const std::uint8_t>, BufferPtr>>> StreamReader::read_message() {
  using Out = std::optional<std::pair<std::span<const std::uint8_t>, BufferPtr>>;
  const std::int64_t size = stream_->size();
  const std::uint8_t* p = stream_->data();
  if (done_ || pos_ == size) {
    done_ = true;
    return Out{};
  }
  if (size - pos_ < 4) return fail(ipc_error("truncated stream: message length prefix is cut off"));
  std::uint32_t first;
  std::memcpy(&first, p + pos_, 4);
  pos_ += 4;
  std::int32_t meta_len;
  if (first == kContinuation) {
    if (size - pos_ < 4) return fail(ipc_error("truncated stream: message length is cut off"));
    std::memcpy(&meta_len, p + pos_, 4);
    pos_ += 4;
  } else {
    // Streams written before the continuation marker start with the length.
    meta_len = static_cast<std::int32_t>(first);
  }
  if (meta_len == 0) {
    done_ = true;
    return Out{};
  }
  if (meta_len < 0 || meta_len > kMaxMetadataBytes)
    return fail(ipc_error(fmt::format("invalid message metadata length {}", meta_len)));
  if (size - pos_ < meta_len)
    return fail(ipc_error(fmt::format("truncated stream: metadata of {} bytes, {} left", meta_len, size - pos_)));
  std::span<const std::uint8_t> meta(p + pos_, static_cast<std::size_t>(meta_len));
  pos_ += meta_len;
  std::string err;
  const auto* msg = parse_message(meta, &err);
  if (msg == nullptr) return fail(ipc_error(err));
  std::int64_t body_len = msg->bodyLength();
  if (body_len < 0 || body_len > size - pos_)
    return fail(ipc_error(fmt::format("truncated stream: body of {} bytes, {} left", body_len, size - pos_)));
  auto body = stream_->slice(pos_, body_len);
  pos_ += body_len;
  return Out(std::in_place, meta, std::move(body));
}

Result<StreamReader> StreamReader::open(BufferPtr stream) {
  StreamReader r;
  r.stream_ = std::move(stream);
  auto m = r.read_message();
  if (!m) return fail(m.error());
  if (!*m) return fail(ipc_error("stream has no schema message"));
  const auto* msg = fb::GetMessage((*m)->first.data());
  if (msg->header_type() != fb::MessageHeader::Schema)
    return fail(ipc_error("stream does not start with a schema message"));
  auto s = r.decoder_.consume((*m)->first, (*m)->second);
  if (!s) return fail(s.error());
  return r;
}

Result<std::optional<RecordBatch>> StreamReader::next() {
  while (true) {
    auto m = read_message();
    if (!m) return fail(m.error());
    if (!*m) return std::optional<RecordBatch>{};
    auto b = decoder_.consume((*m)->first, (*m)->second);
    if (!b) return b;
    if (*b) return b;
  }
}

Result<StreamContents> decode_stream(std::span<const std::uint8_t> bytes) {
  auto buf = Buffer::copy_of(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  auto r = StreamReader::open(buf);
  if (!r) return fail(r.error());
  StreamContents out;
  out.schema = r->schema();
  while (true) {
    auto b = r->next();
    if (!b) return fail(b.error());
    if (!*b) break;
    out.batches.push_back(std::move(**b));
  }
  return out;
}

Result<SchemaPtr> read_schema(std::span<const std::uint8_t> bytes) {
  auto buf = Buffer::copy_of(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  auto r = StreamReader::open(buf);
  if (!r) return fail(r.error());
  return r->schema();
}

std::vector<RecordBatch> split_for_flight(const RecordBatch& batch, std::int64_t target_bytes) {
  std::int64_t rows = batch.num_rows();
  std::int64_t bytes = batch.byte_size();
  if (rows <= 1 || target_bytes <= 0 || bytes <= target_bytes) return {batch};
  std::int64_t per = std::max<std::int64_t>(1, static_cast<std::int64_t>(
                                                   static_cast<double>(rows) * target_bytes / bytes));
  std::vector<RecordBatch> out;
  for (std::int64_t off = 0; off < rows; off += per) out.push_back(batch.slice(off, std::min(per, rows - off)));
  return out;
}

}  // namespace tavro::arrow::ipc
