// The columnar layer: Arrow data types, fields and schemas, arrays and their
// builders, record batches, the C data interface bridge and the compute
// kernels the rest of the server needs. The IPC format lives in ipc.h.
//
// Memory follows the Arrow columnar format exactly, so arrays move across the
// C data interface and into IPC bodies without conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/tavro_error.h"
#include "platform/arrow/c_abi.h"

namespace tavro::arrow {

// ---------------------------------------------------------------------------
// Errors. Texts follow the usual Arrow error families so that callers can
// embed them ("... : {}") unchanged.

TavroError invalid_argument(std::string_view text);  // "Invalid argument error: ..."
TavroError ipc_error(std::string_view text);         // "Ipc error: ..."
TavroError cast_error(std::string_view text);        // "Cast error: ..."
TavroError compute_error(std::string_view text);     // "Compute error: ..."
TavroError c_data_error(std::string_view text);      // "C Data interface error: ..."
TavroError not_implemented(std::string_view text);   // "Not yet implemented: ..."

// ---------------------------------------------------------------------------
// Buffers

// An immutable byte range kept alive by an owner: our own 64-byte aligned
// allocation, an imported C array, or an IPC message body.
class Buffer {
 public:
  Buffer(const std::uint8_t* data, std::int64_t size, std::shared_ptr<const void> owner)
      : data_(data), size_(size), owner_(std::move(owner)) {}

  // Zero-filled, 64-byte aligned, padded to a multiple of 64 bytes.
  static std::shared_ptr<Buffer> allocate(std::int64_t size);
  static std::shared_ptr<Buffer> copy_of(const void* data, std::int64_t size);
  // A view of [offset, offset + length) sharing this buffer's owner.
  std::shared_ptr<Buffer> slice(std::int64_t offset, std::int64_t length) const;

  const std::uint8_t* data() const { return data_; }
  // Writable access is only for buffers a builder or kernel just allocated.
  std::uint8_t* mutable_data() { return const_cast<std::uint8_t*>(data_); }
  std::int64_t size() const { return size_; }
  template <typename T>
  const T* as() const {
    return reinterpret_cast<const T*>(data_);
  }
  template <typename T>
  T* mutable_as() {
    return reinterpret_cast<T*>(mutable_data());
  }
  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  const std::uint8_t* data_;
  std::int64_t size_;
  std::shared_ptr<const void> owner_;
};
using BufferPtr = std::shared_ptr<Buffer>;

inline bool get_bit(const std::uint8_t* bits, std::int64_t i) {
  return (bits[i >> 3] >> (i & 7)) & 1;
}
inline void set_bit(std::uint8_t* bits, std::int64_t i, bool v) {
  if (v)
    bits[i >> 3] |= std::uint8_t(1u << (i & 7));
  else
    bits[i >> 3] &= std::uint8_t(~(1u << (i & 7)));
}
inline std::int64_t bitmap_bytes(std::int64_t bits) {
  return (bits + 7) / 8;
}
std::int64_t count_set_bits(const std::uint8_t* bits, std::int64_t offset, std::int64_t length);

// ---------------------------------------------------------------------------
// Types

enum class TypeId : std::uint8_t {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
  Utf8,
  LargeUtf8,
  Utf8View,
  Binary,
  LargeBinary,
  BinaryView,
  FixedSizeBinary,
  Date32,
  Date64,
  Time32,
  Time64,
  Timestamp,
  Duration,
  Interval,
  Decimal128,
  Decimal256,
  List,
  LargeList,
  FixedSizeList,
  Struct,
  Map,
  Union,
  Dictionary,
};

enum class TimeUnit : std::uint8_t { Second, Millisecond, Microsecond, Nanosecond };
enum class IntervalUnit : std::uint8_t { YearMonth, DayTime, MonthDayNano };
enum class UnionMode : std::uint8_t { Sparse, Dense };

std::string_view to_string(TimeUnit unit);  // "Second", "Millisecond", ...
// Ticks of the unit in one second: 1, 1000, 1000000 or 1000000000.
std::int64_t units_per_second(TimeUnit unit);

class DataType;
class Field;
using DataTypePtr = std::shared_ptr<const DataType>;
using FieldPtr = std::shared_ptr<const Field>;
using KeyValueMetadata = std::vector<std::pair<std::string, std::string>>;

class DataType {
 public:
  TypeId id() const { return id_; }
  // Time32/Time64/Timestamp/Duration.
  TimeUnit unit() const { return unit_; }
  // Timestamp: none and an empty zone are different types.
  const std::optional<std::string>& timezone() const { return timezone_; }
  IntervalUnit interval_unit() const { return interval_unit_; }
  // FixedSizeBinary byte width, FixedSizeList list size.
  std::int32_t width() const { return width_; }
  std::int32_t precision() const { return precision_; }
  std::int32_t scale() const { return scale_; }
  // List/LargeList/FixedSizeList/Map: one child; Struct and Union: members.
  const std::vector<FieldPtr>& children() const { return children_; }
  const FieldPtr& value_field() const { return children_.at(0); }
  bool keys_sorted() const { return keys_sorted_; }
  UnionMode union_mode() const { return union_mode_; }
  const std::vector<std::int8_t>& type_codes() const { return type_codes_; }
  // Dictionary: the index (integer) type and the value type.
  const DataTypePtr& index_type() const { return index_type_; }
  const DataTypePtr& value_type() const { return value_type_; }
  bool ordered() const { return ordered_; }

  // Arrow's display form: "Int64", "Timestamp(Microsecond, Some(\"UTC\"))",
  // "FixedSizeList(384 x Float32)", "Dictionary(Int32, Utf8)".
  std::string to_string() const;
  bool equals(const DataType& other, bool check_metadata = false) const;
  friend bool operator==(const DataType& a, const DataType& b) { return a.equals(b); }

  // Bytes per value of the fixed-width part (bit-packed Boolean gives 0).
  int fixed_width() const;
  bool is_integer() const;
  bool is_signed_integer() const;
  bool is_floating() const;
  bool is_numeric() const { return is_integer() || is_floating(); }
  bool is_string_like() const;  // Utf8, LargeUtf8, Utf8View
  bool is_binary_like() const;  // Binary, LargeBinary, BinaryView, FixedSizeBinary

  // Builders use these; they never fail.
  friend DataTypePtr make_type(TypeId id);
  friend DataTypePtr timestamp(TimeUnit unit, std::optional<std::string> tz);
  friend DataTypePtr time32(TimeUnit unit);
  friend DataTypePtr time64(TimeUnit unit);
  friend DataTypePtr duration(TimeUnit unit);
  friend DataTypePtr interval(IntervalUnit unit);
  friend DataTypePtr fixed_size_binary(std::int32_t width);
  friend DataTypePtr decimal128(std::int32_t precision, std::int32_t scale);
  friend DataTypePtr decimal256(std::int32_t precision, std::int32_t scale);
  friend DataTypePtr list(FieldPtr item);
  friend DataTypePtr large_list(FieldPtr item);
  friend DataTypePtr fixed_size_list(FieldPtr item, std::int32_t size);
  friend DataTypePtr struct_(std::vector<FieldPtr> fields);
  friend DataTypePtr map(FieldPtr entries, bool keys_sorted);
  friend DataTypePtr union_(std::vector<FieldPtr> fields, std::vector<std::int8_t> codes,
                            UnionMode mode);
  friend DataTypePtr dictionary(DataTypePtr index, DataTypePtr value, bool ordered);

 private:
  explicit DataType(TypeId id) : id_(id) {}
  TypeId id_;
  TimeUnit unit_ = TimeUnit::Second;
  std::optional<std::string> timezone_;
  IntervalUnit interval_unit_ = IntervalUnit::YearMonth;
  std::int32_t width_ = 0;
  std::int32_t precision_ = 0;
  std::int32_t scale_ = 0;
  std::vector<FieldPtr> children_;
  bool keys_sorted_ = false;
  UnionMode union_mode_ = UnionMode::Sparse;
  std::vector<std::int8_t> type_codes_;
  DataTypePtr index_type_;
  DataTypePtr value_type_;
  bool ordered_ = false;
};

DataTypePtr make_type(TypeId id);  // parameterless types only
DataTypePtr timestamp(TimeUnit unit, std::optional<std::string> tz = std::nullopt);
DataTypePtr time32(TimeUnit unit);
DataTypePtr time64(TimeUnit unit);
DataTypePtr duration(TimeUnit unit);
DataTypePtr interval(IntervalUnit unit);
DataTypePtr fixed_size_binary(std::int32_t width);
DataTypePtr decimal128(std::int32_t precision, std::int32_t scale);
DataTypePtr decimal256(std::int32_t precision, std::int32_t scale);
DataTypePtr list(FieldPtr item);
DataTypePtr large_list(FieldPtr item);
DataTypePtr fixed_size_list(FieldPtr item, std::int32_t size);
DataTypePtr struct_(std::vector<FieldPtr> fields);
// entries: a non-null Struct field of (key, value).
DataTypePtr map(FieldPtr entries, bool keys_sorted = false);
DataTypePtr union_(std::vector<FieldPtr> fields, std::vector<std::int8_t> codes, UnionMode mode);
DataTypePtr dictionary(DataTypePtr index, DataTypePtr value, bool ordered = false);

inline DataTypePtr null_type() {
  return make_type(TypeId::Null);
}
inline DataTypePtr boolean() {
  return make_type(TypeId::Boolean);
}
inline DataTypePtr int8() {
  return make_type(TypeId::Int8);
}
inline DataTypePtr int16() {
  return make_type(TypeId::Int16);
}
inline DataTypePtr int32() {
  return make_type(TypeId::Int32);
}
inline DataTypePtr int64() {
  return make_type(TypeId::Int64);
}
inline DataTypePtr uint8() {
  return make_type(TypeId::UInt8);
}
inline DataTypePtr uint16() {
  return make_type(TypeId::UInt16);
}
inline DataTypePtr uint32() {
  return make_type(TypeId::UInt32);
}
inline DataTypePtr uint64() {
  return make_type(TypeId::UInt64);
}
inline DataTypePtr float16() {
  return make_type(TypeId::Float16);
}
inline DataTypePtr float32() {
  return make_type(TypeId::Float32);
}
inline DataTypePtr float64() {
  return make_type(TypeId::Float64);
}
inline DataTypePtr utf8() {
  return make_type(TypeId::Utf8);
}
inline DataTypePtr large_utf8() {
  return make_type(TypeId::LargeUtf8);
}
inline DataTypePtr utf8_view() {
  return make_type(TypeId::Utf8View);
}
inline DataTypePtr binary() {
  return make_type(TypeId::Binary);
}
inline DataTypePtr large_binary() {
  return make_type(TypeId::LargeBinary);
}
inline DataTypePtr binary_view() {
  return make_type(TypeId::BinaryView);
}
inline DataTypePtr date32() {
  return make_type(TypeId::Date32);
}
inline DataTypePtr date64() {
  return make_type(TypeId::Date64);
}

class Field {
 public:
  Field(std::string name, DataTypePtr type, bool nullable = true, KeyValueMetadata metadata = {})
      : name_(std::move(name)),
        type_(std::move(type)),
        nullable_(nullable),
        metadata_(std::move(metadata)) {}
  const std::string& name() const { return name_; }
  const DataTypePtr& type() const { return type_; }
  bool nullable() const { return nullable_; }
  const KeyValueMetadata& metadata() const { return metadata_; }
  FieldPtr with_name(std::string name) const;
  FieldPtr with_type(DataTypePtr type) const;
  FieldPtr with_nullable(bool nullable) const;
  std::string to_string() const;  // "name: Type" with " not null" when not nullable
  bool equals(const Field& other, bool check_metadata = false) const;

 private:
  std::string name_;
  DataTypePtr type_;
  bool nullable_;
  KeyValueMetadata metadata_;
};

FieldPtr field(std::string name, DataTypePtr type, bool nullable = true,
               KeyValueMetadata metadata = {});
// The embedding type: FixedSizeList<Float32, width> whose element field is a
// non-null Float32 named "item".
DataTypePtr embedding_type(std::int32_t width);

class Schema {
 public:
  explicit Schema(std::vector<FieldPtr> fields, KeyValueMetadata metadata = {})
      : fields_(std::move(fields)), metadata_(std::move(metadata)) {}
  const std::vector<FieldPtr>& fields() const { return fields_; }
  const FieldPtr& field(std::size_t i) const { return fields_.at(i); }
  std::size_t num_fields() const { return fields_.size(); }
  const KeyValueMetadata& metadata() const { return metadata_; }
  // -1 when no field has that name.
  int index_of(std::string_view name) const;
  std::string to_string() const;
  bool equals(const Schema& other, bool check_metadata = false) const;

 private:
  std::vector<FieldPtr> fields_;
  KeyValueMetadata metadata_;
};
using SchemaPtr = std::shared_ptr<const Schema>;
SchemaPtr schema(std::vector<FieldPtr> fields, KeyValueMetadata metadata = {});

// ---------------------------------------------------------------------------
// Arrays

// The physical form of one array, exactly as the columnar format lays it out.
// buffers[0] is the validity bitmap (nullptr when there are no nulls) for
// every type but Null and Union; the rest follow the type's layout. View
// types keep their variadic data buffers after the views buffer.
struct ArrayData {
  DataTypePtr type;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::int64_t offset = 0;
  std::vector<BufferPtr> buffers;
  std::vector<std::shared_ptr<const ArrayData>> children;
  std::shared_ptr<const ArrayData> dictionary;
};
using ArrayDataPtr = std::shared_ptr<const ArrayData>;

// A handle on an immutable array with typed accessors. Accessors take the
// logical index (the array's offset is applied inside).
class Array {
 public:
  Array() = default;
  explicit Array(ArrayDataPtr data) : data_(std::move(data)) {}

  const ArrayDataPtr& data() const { return data_; }
  const DataTypePtr& type() const { return data_->type; }
  std::int64_t length() const { return data_->length; }
  std::int64_t offset() const { return data_->offset; }
  std::int64_t null_count() const { return data_->null_count; }
  explicit operator bool() const { return data_ != nullptr; }

  bool is_null(std::int64_t i) const;
  bool is_valid(std::int64_t i) const { return !is_null(i); }

  // Fixed-width values (integers, floats, dates, times, timestamps ...).
  template <typename T>
  const T* values() const {
    return data_->buffers[1]->as<T>() + data_->offset;
  }
  template <typename T>
  T value(std::int64_t i) const {
    return values<T>()[i];
  }
  bool bool_value(std::int64_t i) const {
    return get_bit(data_->buffers[1]->data(), data_->offset + i);
  }
  // Utf8/Binary families (large and view too) and FixedSizeBinary.
  std::string_view bytes(std::int64_t i) const;
  // List/LargeList/Map: [begin, end) in the child; FixedSizeList: i*w.
  std::pair<std::int64_t, std::int64_t> list_range(std::int64_t i) const;
  Array child(std::size_t k) const { return Array(data_->children.at(k)); }
  Array dictionary() const { return Array(data_->dictionary); }
  // Dictionary: the index of slot i as a signed 64-bit value.
  std::int64_t dictionary_index(std::int64_t i) const;
  // Union: the type code of slot i and the child index it selects.
  std::int8_t union_code(std::int64_t i) const;
  int union_child(std::int64_t i) const;
  std::int64_t union_child_offset(std::int64_t i) const;

  Array slice(std::int64_t offset, std::int64_t length) const;
  // One value as Arrow displays it in a pretty-printed table ("" for null).
  std::string value_to_string(std::int64_t i) const;
  // Full-depth check that every offset, index and length stays inside its
  // buffers; what the IPC reader and the C importer run on foreign data.
  [[nodiscard]] Status validate() const;
  bool equals(const Array& other) const;

 private:
  ArrayDataPtr data_;
};

// An array of `length` nulls of any type.
[[nodiscard]] Result<Array> make_null_array(const DataTypePtr& type, std::int64_t length);
// A validity bitmap from booleans; nullptr when all are true.
BufferPtr make_validity(const std::vector<bool>& valid, std::int64_t* null_count);

// ---------------------------------------------------------------------------
// Builders. Each appends values or nulls and finishes into an Array.

class ArrayBuilder {
 public:
  virtual ~ArrayBuilder() = default;
  virtual void append_null() = 0;
  virtual std::int64_t length() const = 0;
  [[nodiscard]] virtual Result<Array> finish() = 0;
  const DataTypePtr& type() const { return type_; }

 protected:
  explicit ArrayBuilder(DataTypePtr type) : type_(std::move(type)) {}
  DataTypePtr type_;
};

// Grows a byte buffer; hands it over as a 64-byte aligned Buffer.
class BufferBuilder {
 public:
  void append(const void* data, std::size_t n);
  template <typename T>
  void append_value(T v) {
    append(&v, sizeof(T));
  }
  void append_zeros(std::size_t n);
  std::size_t size() const { return bytes_.size(); }
  std::uint8_t* data() { return bytes_.data(); }
  void reserve(std::size_t n) { bytes_.reserve(n); }
  BufferPtr finish();

 private:
  std::vector<std::uint8_t> bytes_;
};

class BitmapBuilder {
 public:
  void append(bool v);
  void append_n(std::int64_t n, bool v);
  std::int64_t length() const { return length_; }
  std::int64_t false_count() const { return length_ - true_count_; }
  BufferPtr finish();

 private:
  std::vector<std::uint8_t> bits_;
  std::int64_t length_ = 0;
  std::int64_t true_count_ = 0;
};

// Integers, floats (Float16 as raw uint16 bits), dates, times, timestamps,
// durations, and decimals/intervals through append_bytes.
template <typename T>
class PrimitiveBuilder final : public ArrayBuilder {
 public:
  explicit PrimitiveBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {}
  void append(T v) {
    validity_.append(true);
    values_.append_value(v);
  }
  void append_null() override {
    validity_.append(false);
    values_.append_value(T{});
  }
  void append_optional(const std::optional<T>& v) { v ? append(*v) : append_null(); }
  std::int64_t length() const override { return validity_.length(); }
  [[nodiscard]] Result<Array> finish() override;

 private:
  BitmapBuilder validity_;
  BufferBuilder values_;
};

class BooleanBuilder final : public ArrayBuilder {
 public:
  BooleanBuilder() : ArrayBuilder(boolean()) {}
  void append(bool v) {
    validity_.append(true);
    values_.append(v);
  }
  void append_null() override {
    validity_.append(false);
    values_.append(false);
  }
  std::int64_t length() const override { return validity_.length(); }
  [[nodiscard]] Result<Array> finish() override;

 private:
  BitmapBuilder validity_;
  BitmapBuilder values_;
};

// Utf8, LargeUtf8, Binary, LargeBinary, Utf8View, BinaryView, FixedSizeBinary.
class BinaryBuilder final : public ArrayBuilder {
 public:
  explicit BinaryBuilder(DataTypePtr type);
  void append(std::string_view v);
  void append_null() override;
  std::int64_t length() const override { return validity_.length(); }
  [[nodiscard]] Result<Array> finish() override;

 private:
  void push(std::string_view v);
  BitmapBuilder validity_;
  BufferBuilder offsets_;  // or views
  BufferBuilder data_;
};

// List, LargeList, FixedSizeList and Map: append values through child(),
// then close each slot with append() (or append_null()).
class ListBuilder final : public ArrayBuilder {
 public:
  ListBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> child);
  ArrayBuilder& child() { return *child_; }
  void append();
  void append_null() override;
  std::int64_t length() const override { return validity_.length(); }
  [[nodiscard]] Result<Array> finish() override;

 private:
  BitmapBuilder validity_;
  BufferBuilder offsets_;
  std::unique_ptr<ArrayBuilder> child_;
};

// Struct: append to every child, then append() (or append_null(), which
// also appends a null to each child).
class StructBuilder final : public ArrayBuilder {
 public:
  StructBuilder(DataTypePtr type, std::vector<std::unique_ptr<ArrayBuilder>> children);
  ArrayBuilder& child(std::size_t i) { return *children_.at(i); }
  void append();
  void append_null() override;
  std::int64_t length() const override { return validity_.length(); }
  [[nodiscard]] Result<Array> finish() override;

 private:
  BitmapBuilder validity_;
  std::vector<std::unique_ptr<ArrayBuilder>> children_;
};

// A builder for any type that has one (not Union or Dictionary).
[[nodiscard]] Result<std::unique_ptr<ArrayBuilder>> make_builder(const DataTypePtr& type);

// Arrays straight from values.
template <typename T>
[[nodiscard]] Result<Array> make_array(DataTypePtr type,
                                       const std::vector<std::optional<T>>& values) {
  PrimitiveBuilder<T> b(std::move(type));
  for (const auto& v : values) b.append_optional(v);
  return b.finish();
}
[[nodiscard]] Result<Array> make_string_array(
    DataTypePtr type, const std::vector<std::optional<std::string>>& values);
[[nodiscard]] Result<Array> make_bool_array(const std::vector<std::optional<bool>>& values);
// A FixedSizeList<Float32, width> (element field "item", not null) from
// row-major floats; `valid` may be empty (no nulls).
[[nodiscard]] Result<Array> make_embedding_array(std::int32_t width, std::span<const float> values,
                                                 const std::vector<bool>& valid = {});
// A Dictionary array from indices and a dictionary.
[[nodiscard]] Result<Array> make_dictionary_array(const DataTypePtr& type, const Array& indices,
                                                  const Array& dictionary);
[[nodiscard]] Result<Array> make_struct_array(std::vector<FieldPtr> fields,
                                              std::vector<Array> children,
                                              const std::vector<bool>& valid = {});
[[nodiscard]] Result<Array> make_list_array(const DataTypePtr& type, const Array& offsets,
                                            const Array& values,
                                            const std::vector<bool>& valid = {});
[[nodiscard]] Result<Array> make_union_array(const DataTypePtr& type,
                                             std::vector<std::int8_t> codes,
                                             std::vector<std::int32_t> offsets,
                                             std::vector<Array> children);

// ---------------------------------------------------------------------------
// Record batches

class RecordBatch {
 public:
  RecordBatch() = default;
  // Checks that every column matches its field's type and the row count.
  [[nodiscard]] static Result<RecordBatch> make(SchemaPtr schema, std::vector<Array> columns);
  // As make, with an explicit row count (needed when there are no columns).
  [[nodiscard]] static Result<RecordBatch> make(SchemaPtr schema, std::vector<Array> columns,
                                                std::int64_t num_rows);

  const SchemaPtr& schema() const { return schema_; }
  std::int64_t num_rows() const { return num_rows_; }
  std::size_t num_columns() const { return columns_.size(); }
  const Array& column(std::size_t i) const { return columns_.at(i); }
  const std::vector<Array>& columns() const { return columns_; }
  // nullptr-like empty Array when absent.
  Array column_by_name(std::string_view name) const;
  RecordBatch slice(std::int64_t offset, std::int64_t length) const;
  // The bytes the batch's buffers cover (the sliced range of each).
  std::int64_t byte_size() const;
  [[nodiscard]] Status validate() const;
  bool equals(const RecordBatch& other) const;

 private:
  SchemaPtr schema_;
  std::vector<Array> columns_;
  std::int64_t num_rows_ = 0;
};

// ---------------------------------------------------------------------------
// C data interface. Export hands our memory to the consumer (kept alive until
// it calls release); import keeps the producer's memory and calls its release
// when the last array that uses it goes.

// The C format string of a type ("l", "u", "+w:384", "tsu:UTC", ...).
[[nodiscard]] Result<std::string> format_string(const DataType& type);

[[nodiscard]] Status export_type(const DataType& type, ArrowSchema* out);
Status export_field(const Field& field, ArrowSchema* out);
// The schema as a struct type whose children are the fields.
[[nodiscard]] Status export_schema(const Schema& schema, ArrowSchema* out);
Status export_array(const Array& array, ArrowArray* out);
// A batch as a struct array.
[[nodiscard]] Status export_record_batch(const RecordBatch& batch, ArrowArray* out);
// A stream over the given batches (all of `schema`).
[[nodiscard]] Status export_stream(SchemaPtr schema, std::vector<RecordBatch> batches,
                                   ArrowArrayStream* out);

// Imports move from the C struct: on success it is marked released.
[[nodiscard]] Result<FieldPtr> import_field(ArrowSchema* schema);
Result<SchemaPtr> import_schema(ArrowSchema* schema);
[[nodiscard]] Result<DataTypePtr> import_type(ArrowSchema* schema);
Result<Array> import_array(ArrowArray* array, const DataTypePtr& type);
[[nodiscard]] Result<RecordBatch> import_record_batch(ArrowArray* array, const SchemaPtr& schema);

// Reads a whole C stream; the stream is released afterwards.
struct StreamContents {
  SchemaPtr schema;
  std::vector<RecordBatch> batches;
};
[[nodiscard]] Result<StreamContents> import_stream(ArrowArrayStream* stream);

// Incremental reading of a C stream (owning it).
class StreamImporter {
 public:
  [[nodiscard]] static Result<StreamImporter> open(ArrowArrayStream* stream);
  StreamImporter(StreamImporter&&) noexcept;
  StreamImporter& operator=(StreamImporter&&) noexcept;
  ~StreamImporter();
  const SchemaPtr& schema() const { return schema_; }
  // nullopt at the end of the stream.
  [[nodiscard]] Result<std::optional<RecordBatch>> next();

 private:
  StreamImporter() = default;
  ArrowArrayStream stream_{};
  SchemaPtr schema_;
};

// ---------------------------------------------------------------------------
// Compute

[[nodiscard]] Result<Array> concatenate(std::span<const Array> arrays);
Result<RecordBatch> concatenate_batches(const SchemaPtr& schema,
                                        std::span<const RecordBatch> batches);
// Keeps slots where the mask is true (a null mask slot drops the row).
[[nodiscard]] Result<Array> filter(const Array& values, const Array& mask);
Result<RecordBatch> filter_batch(const RecordBatch& batch, const Array& mask);
// Gathers slots by integer indices; a null index gives a null.
[[nodiscard]] Result<Array> take(const Array& values, const Array& indices);
Result<RecordBatch> take_batch(const RecordBatch& batch, const Array& indices);
// Casts between numeric types (checked for overflow), to and from the text
// types, between the string/binary families, Dictionary to its values,
// timestamps across units, dates, and lists of castable elements.
[[nodiscard]] Result<Array> cast(const Array& values, const DataTypePtr& to);
// As cast, but a value that does not convert becomes null instead of failing.
[[nodiscard]] Result<Array> safe_cast(const Array& values, const DataTypePtr& to);
bool can_cast(const DataType& from, const DataType& to);
// Gives arrays from another producer (the query engine, a Parquet reader)
// the declared type when only the type's labels differ: child field names
// and nullability, a timestamp's zone name. The layout must match exactly;
// no data is copied. A declared non-null field whose data holds nulls is
// refused.
[[nodiscard]] Result<Array> restamp(const Array& values, const DataTypePtr& declared);
Result<RecordBatch> restamp_batch(const RecordBatch& batch, const SchemaPtr& declared);
// Null counts per column.
std::vector<std::int64_t> null_counts(const RecordBatch& batch);

// Row keys whose byte order (memcmp) is the order of the rows' values,
// column by column; nulls first; floats ordered by their bits (-0.0 < 0.0,
// NaN above +inf). Row i's key is keys[offsets[i], offsets[i+1]).
struct RowKeys {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> offsets;
  std::string_view row(std::size_t i) const {
    return {reinterpret_cast<const char*>(bytes.data()) + offsets[i], offsets[i + 1] - offsets[i]};
  }
};
[[nodiscard]] Result<RowKeys> encode_rows(std::span<const Array> columns);

}  // namespace tavro::arrow
