#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/arrow/ipc.h"
#include "platform/arrow/ipc_format.h"

namespace tavro::arrow::ipc {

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
    default:
      return fail(
          ipc_error(fmt::format("integer bit width {} is not 8, 16, 32 or 64", i->bitWidth())));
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
      if (!children.empty())
        return fail(ipc_error(fmt::format("{} field has children", t->to_string())));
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
        if (p->bitWidth() != (is32 ? 32 : 64))
          return fail(ipc_error("time bit width does not fit its unit"));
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
          case fb::IntervalUnit::MONTH_DAY_NANO:
            return no_children(interval(IntervalUnit::MonthDayNano));
        }
        return fail(ipc_error("unknown interval unit"));
      }
      case fb::Type::Decimal: {
        const auto* p = f->type_as_Decimal();
        if (!p) return missing();
        int max_precision = p->bitWidth() == 128 ? 38 : 76;
        if ((p->bitWidth() == 128 || p->bitWidth() == 256) &&
            (p->precision() < 1 || p->precision() > max_precision))
          return fail(ipc_error(
              fmt::format("decimal precision {} is outside 1..{}", p->precision(), max_precision)));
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
            if (id < 0 || id > 127)
              return fail(ipc_error(fmt::format("union type id {} is out of range", id)));
            codes.push_back(static_cast<std::int8_t>(id));
          }
          if (codes.size() != children.size())
            return fail(ipc_error("union type ids and children differ in number"));
        }
        return union_(std::move(children), std::move(codes),
                      p->mode() == fb::UnionMode::Dense ? UnionMode::Dense : UnionMode::Sparse);
      }
      case fb::Type::RunEndEncoded:
      case fb::Type::ListView:
      case fb::Type::LargeListView:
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
  // The columns the body holds, for the counts in refusals.
  std::vector<const Field*> columns;
  std::size_t node = 0, buffer = 0, variadic = 0, dict_field = 0;

  // The field nodes and buffers the columns need: one node per field (a
  // dictionary-encoded field's values travel in dictionary messages) and
  // the buffers of its layout; view fields add their variadic buffers.
  void count_needed(const DataType& t, std::int64_t& nodes, std::int64_t& buffers,
                    std::size_t& views, int depth) const {
    if (depth > kMaxDepth) return;
    ++nodes;
    if (t.id() == TypeId::Dictionary) {
      buffers += 2;
      return;
    }
    switch (t.id()) {
      case TypeId::Null: break;
      case TypeId::Union: buffers += t.union_mode() == UnionMode::Dense ? 2 : 1; break;
      case TypeId::Utf8:
      case TypeId::Binary:
      case TypeId::LargeUtf8:
      case TypeId::LargeBinary: buffers += 3; break;
      case TypeId::Utf8View:
      case TypeId::BinaryView: {
        buffers += 2;
        const auto* counts = rb->variadicBufferCounts();
        if (counts && views < counts->size())
          buffers +=
              std::max<std::int64_t>(0, counts->Get(static_cast<flatbuffers::uoffset_t>(views)));
        ++views;
        break;
      }
      case TypeId::List:
      case TypeId::LargeList:
      case TypeId::Map: buffers += 2; break;
      case TypeId::FixedSizeList:
      case TypeId::Struct: buffers += 1; break;
      default: buffers += 2;
    }
    for (const auto& c : t.children()) count_needed(*c->type(), nodes, buffers, views, depth + 1);
  }

  std::pair<std::int64_t, std::int64_t> needed() const {
    std::int64_t nodes = 0, buffers = 0;
    std::size_t views = 0;
    for (const Field* f : columns) count_needed(*f->type(), nodes, buffers, views, 0);
    return {nodes, buffers};
  }

  Result<BufferPtr> next_buffer(std::int64_t align) {
    if (!rb->buffers() || buffer >= rb->buffers()->size())
      return fail(
          ipc_error(fmt::format("record batch has {} buffers, its schema needs {}",
                                rb->buffers() ? rb->buffers()->size() : 0, needed().second)));
    const auto* b = rb->buffers()->Get(static_cast<flatbuffers::uoffset_t>(buffer++));
    std::int64_t off = b->offset(), len = b->length();
    if (off < 0 || len < 0 || off > body->size() || len > body->size() - off)
      return fail(ipc_error(
          fmt::format("buffer {} (offset {}, length {}) lies outside the message body of {} bytes",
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
      return fail(ipc_error(fmt::format("record batch has {} field nodes, its schema needs {}",
                                        rb->nodes() ? rb->nodes()->size() : 0, needed().first)));
    const auto* n = rb->nodes()->Get(static_cast<flatbuffers::uoffset_t>(node++));
    auto d = std::make_shared<ArrayData>();
    d->type = f.type();
    d->length = n->length();
    d->null_count = n->null_count();
    if (d->length < 0 || d->null_count < 0 || d->null_count > d->length)
      return fail(ipc_error(fmt::format("field '{}' has length {} and null count {}", f.name(),
                                        d->length, d->null_count)));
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
      if (dict_field >= dict_fields.size())
        return fail(ipc_error("dictionary field without an id"));
      auto id = dict_fields[dict_field++].first;
      auto it = dictionaries.find(id);
      if (it != dictionaries.end()) {
        d->dictionary = it->second;
      } else if (d->null_count == d->length) {
        // The stream format lets a column of nulls come before its
        // dictionary: no index is ever looked up, so an empty dictionary
        // stands in until the real one arrives.
        auto none = make_null_array(t.value_type(), 0);
        if (!none) return fail(none.error());
        d->dictionary = none->data();
      } else {
        return fail(
            ipc_error(fmt::format("record batch refers to dictionary {} that was never sent", id)));
      }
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
        case TypeId::Utf8:
        case TypeId::Binary:
          for (int a : {1, 4, 1})
            if (!(s = take(a))) return fail(s.error());
          break;
        case TypeId::LargeUtf8:
        case TypeId::LargeBinary:
          for (int a : {1, 8, 1})
            if (!(s = take(a))) return fail(s.error());
          break;
        case TypeId::Utf8View:
        case TypeId::BinaryView: {
          if (!(s = take(1)) || !(s = take(4))) return fail(s.error());
          if (!rb->variadicBufferCounts() || variadic >= rb->variadicBufferCounts()->size())
            return fail(ipc_error("view field without a variadic buffer count"));
          auto count =
              rb->variadicBufferCounts()->Get(static_cast<flatbuffers::uoffset_t>(variadic++));
          if (count < 0 || count > 1 << 20)
            return fail(ipc_error("variadic buffer count is out of range"));
          for (std::int64_t i = 0; i < count; ++i) {
            if (!(s = take(1))) return fail(s.error());
            if (!d->buffers.back()) d->buffers.back() = Buffer::allocate(0);
          }
          break;
        }
        case TypeId::List:
        case TypeId::Map:
          if (!(s = take(1)) || !(s = take(4)) || !(s = children())) return fail(s.error());
          break;
        case TypeId::LargeList:
          if (!(s = take(1)) || !(s = take(8)) || !(s = children())) return fail(s.error());
          break;
        case TypeId::FixedSizeList:
        case TypeId::Struct:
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

}  // namespace

Result<std::optional<RecordBatch>> Decoder::consume(std::span<const std::uint8_t> metadata,
                                                    const BufferPtr& body_in) {
  std::string err;
  const auto* msg = parse_message(metadata, &err);
  if (msg == nullptr) return fail(ipc_error(err));
  if (msg->version() < fb::MetadataVersion::V4 || msg->version() > fb::MetadataVersion::V5)
    return fail(ipc_error(
        fmt::format("unsupported metadata version {}", static_cast<int>(msg->version()))));
  BufferPtr body = body_in ? body_in : Buffer::allocate(0);
  if (msg->bodyLength() < 0 || msg->bodyLength() > body->size())
    return fail(ipc_error(fmt::format("message body is {} bytes, metadata says {}", body->size(),
                                      msg->bodyLength())));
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
      Field value_field("", it->second);
      BodyReader r{db->data(), body, dictionaries_, none, {&value_field}};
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
      BodyReader r{rb, body, dictionaries_, dictionary_fields_, {}};
      for (const auto& f : schema_->fields()) r.columns.push_back(f.get());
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
          return fail(
              ipc_error(fmt::format("column '{}' has {} rows, the batch has {}",
                                    schema_->field(i)->name(), columns[i].length(), rb->length())));
      auto batch = RecordBatch::make(schema_, std::move(columns), rb->length());
      if (!batch) return fail(ipc_error(batch.error().display()));
      return std::optional<RecordBatch>(std::move(*batch));
    }
    case fb::MessageHeader::Tensor:
    case fb::MessageHeader::SparseTensor: return fail(not_implemented("tensor messages"));
    default: return fail(ipc_error("message has no header"));
  }
}

Result<std::optional<std::pair<std::span<const std::uint8_t>, BufferPtr>>>
StreamReader::read_message() {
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
    if (meta_len < 0 || meta_len > kMaxMetadataBytes)
      return fail(ipc_error(fmt::format(
          "bad continuation marker 0x{:08X}: neither 0xFFFFFFFF nor the metadata length of an "
          "old-format stream",
          first)));
  }
  if (meta_len == 0) {
    done_ = true;
    return Out{};
  }
  if (meta_len < 0 || meta_len > kMaxMetadataBytes)
    return fail(ipc_error(fmt::format("invalid message metadata length {}", meta_len)));
  if (size - pos_ < meta_len)
    return fail(ipc_error(
        fmt::format("truncated stream: metadata of {} bytes, {} left", meta_len, size - pos_)));
  std::span<const std::uint8_t> meta(p + pos_, static_cast<std::size_t>(meta_len));
  pos_ += meta_len;
  std::string err;
  const auto* msg = parse_message(meta, &err);
  if (msg == nullptr) return fail(ipc_error(err));
  std::int64_t body_len = msg->bodyLength();
  if (body_len < 0 || body_len > size - pos_)
    return fail(ipc_error(
        fmt::format("truncated stream: body of {} bytes, {} left", body_len, size - pos_)));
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

}  // namespace tavro::arrow::ipc
