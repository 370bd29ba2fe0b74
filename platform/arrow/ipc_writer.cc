#include <algorithm>
#include <deque>
#include <functional>

#include <fmt/format.h>

#include "platform/arrow/ipc.h"
#include "platform/arrow/ipc_format.h"

namespace tavro::arrow::ipc {

namespace {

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
  for (const auto& [k, v] : md)
    kvs.push_back(fb::CreateKeyValue(b, b.CreateString(k), b.CreateString(v)));
  return b.CreateVector(kvs);
}

std::pair<fb::Type, flatbuffers::Offset<void>> fb_type(flatbuffers::FlatBufferBuilder& b,
                                                       const DataType& t) {
  switch (t.id()) {
    case TypeId::Null: return {fb::Type::Null, fb::CreateNull(b).Union()};
    case TypeId::Boolean: return {fb::Type::Bool, fb::CreateBool(b).Union()};
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64: return {fb::Type::Int, fb_int(b, t).Union()};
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
    case TypeId::Date64:
      return {fb::Type::Date, fb::CreateDate(b, fb::DateUnit::MILLISECOND).Union()};
    case TypeId::Time32: return {fb::Type::Time, fb::CreateTime(b, fb_unit(t.unit()), 32).Union()};
    case TypeId::Time64: return {fb::Type::Time, fb::CreateTime(b, fb_unit(t.unit()), 64).Union()};
    case TypeId::Timestamp: {
      flatbuffers::Offset<flatbuffers::String> tz = 0;
      if (t.timezone()) tz = b.CreateString(*t.timezone());
      return {fb::Type::Timestamp, fb::CreateTimestamp(b, fb_unit(t.unit()), tz).Union()};
    }
    case TypeId::Duration:
      return {fb::Type::Duration, fb::CreateDuration(b, fb_unit(t.unit())).Union()};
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
    dict =
        fb::CreateDictionaryEncoding(b, next_dict_id++, fb_int(b, *t->index_type()), t->ordered());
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
      add(reinterpret_cast<const std::uint8_t*>(off),
          (length + 1) * static_cast<std::int64_t>(sizeof(O)));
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
      case TypeId::Utf8:
      case TypeId::Binary:
      case TypeId::LargeUtf8:
      case TypeId::LargeBinary: {
        add_bitmap(d.null_count ? b[0] : nullptr, off, len);
        bool large = t.id() == TypeId::LargeUtf8 || t.id() == TypeId::LargeBinary;
        auto [begin, end] = large ? add_offsets<std::int64_t>(b[1], off, len)
                                  : add_offsets<std::int32_t>(b[1], off, len);
        add(b[2] ? b[2]->data() + begin : nullptr, end - begin);
        return {};
      }
      case TypeId::Utf8View:
      case TypeId::BinaryView:
        add_bitmap(d.null_count ? b[0] : nullptr, off, len);
        add(b[1]->data() + off * 16, len * 16);
        for (std::size_t i = 2; i < b.size(); ++i) add(b[i]->data(), b[i]->size());
        variadic_counts.push_back(static_cast<std::int64_t>(b.size()) - 2);
        return {};
      case TypeId::List:
      case TypeId::LargeList:
      case TypeId::Map: {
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
    if (it != sent_.end() && (it->second == dict || Array(it->second).equals(Array(dict))))
      continue;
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

std::vector<RecordBatch> split_for_flight(const RecordBatch& batch, std::int64_t target_bytes) {
  std::int64_t rows = batch.num_rows();
  std::int64_t bytes = batch.byte_size();
  if (rows <= 1 || target_bytes <= 0 || bytes <= target_bytes) return {batch};
  std::int64_t per = std::max<std::int64_t>(
      1, static_cast<std::int64_t>(static_cast<double>(rows) * target_bytes / bytes));
  std::vector<RecordBatch> out;
  for (std::int64_t off = 0; off < rows; off += per)
    out.push_back(batch.slice(off, std::min(per, rows - off)));
  return out;
}

}  // namespace tavro::arrow::ipc
