#include <fmt/format.h>

#include "platform/arrow/arrow.h"

namespace tavro::arrow {

TavroError invalid_argument(std::string_view text) {
  return TavroError::other(fmt::format("Invalid argument error: {}", text));
}
TavroError ipc_error(std::string_view text) {
  return TavroError::other(fmt::format("Ipc error: {}", text));
}
TavroError cast_error(std::string_view text) {
  return TavroError::other(fmt::format("Cast error: {}", text));
}
TavroError compute_error(std::string_view text) {
  return TavroError::other(fmt::format("Compute error: {}", text));
}
TavroError c_data_error(std::string_view text) {
  return TavroError::other(fmt::format("C Data interface error: {}", text));
}
TavroError not_implemented(std::string_view text) {
  return TavroError::other(fmt::format("Not yet implemented: {}", text));
}

std::int64_t units_per_second(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return 1;
    case TimeUnit::Millisecond: return 1000;
    case TimeUnit::Microsecond: return 1000000;
    case TimeUnit::Nanosecond: return 1000000000;
  }
  return 1;
}

std::string_view to_string(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return "Second";
    case TimeUnit::Millisecond: return "Millisecond";
    case TimeUnit::Microsecond: return "Microsecond";
    case TimeUnit::Nanosecond: return "Nanosecond";
  }
  return "Second";
}

namespace {

std::string_view simple_name(TypeId id) {
  switch (id) {
    case TypeId::Null: return "Null";
    case TypeId::Boolean: return "Boolean";
    case TypeId::Int8: return "Int8";
    case TypeId::Int16: return "Int16";
    case TypeId::Int32: return "Int32";
    case TypeId::Int64: return "Int64";
    case TypeId::UInt8: return "UInt8";
    case TypeId::UInt16: return "UInt16";
    case TypeId::UInt32: return "UInt32";
    case TypeId::UInt64: return "UInt64";
    case TypeId::Float16: return "Float16";
    case TypeId::Float32: return "Float32";
    case TypeId::Float64: return "Float64";
    case TypeId::Utf8: return "Utf8";
    case TypeId::LargeUtf8: return "LargeUtf8";
    case TypeId::Utf8View: return "Utf8View";
    case TypeId::Binary: return "Binary";
    case TypeId::LargeBinary: return "LargeBinary";
    case TypeId::BinaryView: return "BinaryView";
    case TypeId::Date32: return "Date32";
    case TypeId::Date64: return "Date64";
    default: return {};
  }
}

std::string_view interval_name(IntervalUnit u) {
  switch (u) {
    case IntervalUnit::YearMonth: return "YearMonth";
    case IntervalUnit::DayTime: return "DayTime";
    case IntervalUnit::MonthDayNano: return "MonthDayNano";
  }
  return "YearMonth";
}

bool metadata_equal(const KeyValueMetadata& a, const KeyValueMetadata& b) {
  return a == b;
}

}  // namespace

DataTypePtr make_type(TypeId id) {
  return std::shared_ptr<const DataType>(new DataType(id));
}

DataTypePtr timestamp(TimeUnit unit, std::optional<std::string> tz) {
  auto* t = new DataType(TypeId::Timestamp);
  t->unit_ = unit;
  t->timezone_ = std::move(tz);
  return DataTypePtr(t);
}
DataTypePtr time32(TimeUnit unit) {
  auto* t = new DataType(TypeId::Time32);
  t->unit_ = unit;
  return DataTypePtr(t);
}
DataTypePtr time64(TimeUnit unit) {
  auto* t = new DataType(TypeId::Time64);
  t->unit_ = unit;
  return DataTypePtr(t);
}
DataTypePtr duration(TimeUnit unit) {
  auto* t = new DataType(TypeId::Duration);
  t->unit_ = unit;
  return DataTypePtr(t);
}
DataTypePtr interval(IntervalUnit unit) {
  auto* t = new DataType(TypeId::Interval);
  t->interval_unit_ = unit;
  return DataTypePtr(t);
}
DataTypePtr fixed_size_binary(std::int32_t width) {
  auto* t = new DataType(TypeId::FixedSizeBinary);
  t->width_ = width;
  return DataTypePtr(t);
}
DataTypePtr decimal128(std::int32_t precision, std::int32_t scale) {
  auto* t = new DataType(TypeId::Decimal128);
  t->precision_ = precision;
  t->scale_ = scale;
  return DataTypePtr(t);
}
DataTypePtr decimal256(std::int32_t precision, std::int32_t scale) {
  auto* t = new DataType(TypeId::Decimal256);
  t->precision_ = precision;
  t->scale_ = scale;
  return DataTypePtr(t);
}
DataTypePtr list(FieldPtr item) {
  auto* t = new DataType(TypeId::List);
  t->children_ = {std::move(item)};
  return DataTypePtr(t);
}
DataTypePtr large_list(FieldPtr item) {
  auto* t = new DataType(TypeId::LargeList);
  t->children_ = {std::move(item)};
  return DataTypePtr(t);
}
DataTypePtr fixed_size_list(FieldPtr item, std::int32_t size) {
  auto* t = new DataType(TypeId::FixedSizeList);
  t->children_ = {std::move(item)};
  t->width_ = size;
  return DataTypePtr(t);
}
DataTypePtr struct_(std::vector<FieldPtr> fields) {
  auto* t = new DataType(TypeId::Struct);
  t->children_ = std::move(fields);
  return DataTypePtr(t);
}
DataTypePtr map(FieldPtr entries, bool keys_sorted) {
  auto* t = new DataType(TypeId::Map);
  t->children_ = {std::move(entries)};
  t->keys_sorted_ = keys_sorted;
  return DataTypePtr(t);
}
DataTypePtr union_(std::vector<FieldPtr> fields, std::vector<std::int8_t> codes, UnionMode mode) {
  auto* t = new DataType(TypeId::Union);
  if (codes.empty())
    for (std::size_t i = 0; i < fields.size(); ++i) codes.push_back(static_cast<std::int8_t>(i));
  t->children_ = std::move(fields);
  t->type_codes_ = std::move(codes);
  t->union_mode_ = mode;
  return DataTypePtr(t);
}
DataTypePtr dictionary(DataTypePtr index, DataTypePtr value, bool ordered) {
  auto* t = new DataType(TypeId::Dictionary);
  t->index_type_ = std::move(index);
  t->value_type_ = std::move(value);
  t->ordered_ = ordered;
  return DataTypePtr(t);
}

FieldPtr field(std::string name, DataTypePtr type, bool nullable, KeyValueMetadata metadata) {
  return std::make_shared<const Field>(std::move(name), std::move(type), nullable,
                                       std::move(metadata));
}

DataTypePtr embedding_type(std::int32_t width) {
  return fixed_size_list(field("item", float32(), false), width);
}

SchemaPtr schema(std::vector<FieldPtr> fields, KeyValueMetadata metadata) {
  return std::make_shared<const Schema>(std::move(fields), std::move(metadata));
}

std::string DataType::to_string() const {
  auto name = simple_name(id_);
  if (!name.empty()) return std::string(name);
  switch (id_) {
    case TypeId::FixedSizeBinary: return fmt::format("FixedSizeBinary({})", width_);
    case TypeId::Time32: return fmt::format("Time32({})", arrow::to_string(unit_));
    case TypeId::Time64: return fmt::format("Time64({})", arrow::to_string(unit_));
    case TypeId::Duration: return fmt::format("Duration({})", arrow::to_string(unit_));
    case TypeId::Timestamp:
      if (timezone_)
        return fmt::format("Timestamp({}, Some({}))", arrow::to_string(unit_),
                           quote_literal(*timezone_));
      return fmt::format("Timestamp({}, None)", arrow::to_string(unit_));
    case TypeId::Interval: return fmt::format("Interval({})", interval_name(interval_unit_));
    case TypeId::Decimal128: return fmt::format("Decimal128({}, {})", precision_, scale_);
    case TypeId::Decimal256: return fmt::format("Decimal256({}, {})", precision_, scale_);
    case TypeId::List: return fmt::format("List({})", children_[0]->type()->to_string());
    case TypeId::LargeList: return fmt::format("LargeList({})", children_[0]->type()->to_string());
    case TypeId::FixedSizeList:
      return fmt::format("FixedSizeList({} x {})", width_, children_[0]->type()->to_string());
    case TypeId::Struct: {
      std::string out = "Struct(";
      for (std::size_t i = 0; i < children_.size(); ++i) {
        if (i) out += ", ";
        out += children_[i]->to_string();
      }
      return out + ")";
    }
    case TypeId::Map: {
      const auto& entries = children_[0]->type()->children();
      if (entries.size() == 2)
        return fmt::format("Map({}, {})", entries[0]->type()->to_string(),
                           entries[1]->type()->to_string());
      return "Map(?)";
    }
    case TypeId::Union: {
      std::string out = union_mode_ == UnionMode::Sparse ? "Union(Sparse, " : "Union(Dense, ";
      for (std::size_t i = 0; i < children_.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{}: {}", type_codes_[i], children_[i]->to_string());
      }
      return out + ")";
    }
    case TypeId::Dictionary:
      return fmt::format("Dictionary({}, {})", index_type_->to_string(), value_type_->to_string());
    default: return "Unknown";
  }
}

bool DataType::equals(const DataType& o, bool check_metadata) const {
  if (id_ != o.id_) return false;
  switch (id_) {
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration: return unit_ == o.unit_;
    case TypeId::Timestamp: return unit_ == o.unit_ && timezone_ == o.timezone_;
    case TypeId::Interval: return interval_unit_ == o.interval_unit_;
    case TypeId::FixedSizeBinary: return width_ == o.width_;
    case TypeId::Decimal128:
    case TypeId::Decimal256: return precision_ == o.precision_ && scale_ == o.scale_;
    case TypeId::Dictionary:
      return ordered_ == o.ordered_ && index_type_->equals(*o.index_type_, check_metadata) &&
             value_type_->equals(*o.value_type_, check_metadata);
    default: break;
  }
  if (width_ != o.width_ || keys_sorted_ != o.keys_sorted_ || union_mode_ != o.union_mode_ ||
      type_codes_ != o.type_codes_ || children_.size() != o.children_.size())
    return false;
  for (std::size_t i = 0; i < children_.size(); ++i)
    if (!children_[i]->equals(*o.children_[i], check_metadata)) return false;
  return true;
}

int DataType::fixed_width() const {
  switch (id_) {
    case TypeId::Int8:
    case TypeId::UInt8: return 1;
    case TypeId::Int16:
    case TypeId::UInt16:
    case TypeId::Float16: return 2;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32:
    case TypeId::Date32:
    case TypeId::Time32: return 4;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: return 8;
    case TypeId::Interval:
      return interval_unit_ == IntervalUnit::YearMonth ? 4
             : interval_unit_ == IntervalUnit::DayTime ? 8
                                                       : 16;
    case TypeId::Decimal128: return 16;
    case TypeId::Decimal256: return 32;
    case TypeId::FixedSizeBinary: return width_;
    case TypeId::Utf8View:
    case TypeId::BinaryView: return 16;
    default: return 0;
  }
}

bool DataType::is_integer() const {
  return id_ >= TypeId::Int8 && id_ <= TypeId::UInt64;
}
bool DataType::is_signed_integer() const {
  return id_ >= TypeId::Int8 && id_ <= TypeId::Int64;
}
bool DataType::is_floating() const {
  return id_ == TypeId::Float16 || id_ == TypeId::Float32 || id_ == TypeId::Float64;
}
bool DataType::is_string_like() const {
  return id_ == TypeId::Utf8 || id_ == TypeId::LargeUtf8 || id_ == TypeId::Utf8View;
}
bool DataType::is_binary_like() const {
  return id_ == TypeId::Binary || id_ == TypeId::LargeBinary || id_ == TypeId::BinaryView ||
         id_ == TypeId::FixedSizeBinary;
}

FieldPtr Field::with_name(std::string name) const {
  return field(std::move(name), type_, nullable_, metadata_);
}
FieldPtr Field::with_type(DataTypePtr type) const {
  return field(name_, std::move(type), nullable_, metadata_);
}
FieldPtr Field::with_nullable(bool nullable) const {
  return field(name_, type_, nullable, metadata_);
}
std::string Field::to_string() const {
  return fmt::format("{}: {}{}", name_, type_->to_string(), nullable_ ? "" : " not null");
}
bool Field::equals(const Field& o, bool check_metadata) const {
  return name_ == o.name_ && nullable_ == o.nullable_ && type_->equals(*o.type_, check_metadata) &&
         (!check_metadata || metadata_equal(metadata_, o.metadata_));
}

int Schema::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i]->name() == name) return static_cast<int>(i);
  return -1;
}
std::string Schema::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ", ";
    out += fields_[i]->to_string();
  }
  return out;
}
bool Schema::equals(const Schema& o, bool check_metadata) const {
  if (fields_.size() != o.fields_.size()) return false;
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (!fields_[i]->equals(*o.fields_[i], check_metadata)) return false;
  return !check_metadata || metadata_equal(metadata_, o.metadata_);
}

}  // namespace tavro::arrow
