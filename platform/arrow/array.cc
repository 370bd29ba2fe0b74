#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "platform/arrow/arrow.h"
#include "platform/chrono/civil.h"

namespace tavro::arrow {

namespace {

struct AlignedBlock {
  void* ptr = nullptr;
  ~AlignedBlock() { std::free(ptr); }
};

std::int64_t round_up_64(std::int64_t n) {
  return (n + 63) & ~std::int64_t{63};
}

}  // namespace

// ---------------------------------------------------------------------------
// Buffers

BufferPtr Buffer::allocate(std::int64_t size) {
  auto block = std::make_shared<AlignedBlock>();
  std::int64_t cap = std::max<std::int64_t>(64, round_up_64(size));
  block->ptr = std::aligned_alloc(64, static_cast<std::size_t>(cap));
  if (block->ptr == nullptr) throw std::bad_alloc();
  std::memset(block->ptr, 0, static_cast<std::size_t>(cap));
  auto* p = static_cast<const std::uint8_t*>(block->ptr);
  return std::make_shared<Buffer>(p, size, std::move(block));
}

BufferPtr Buffer::copy_of(const void* data, std::int64_t size) {
  auto b = allocate(size);
  if (size > 0) std::memcpy(b->mutable_data(), data, static_cast<std::size_t>(size));
  return b;
}

BufferPtr Buffer::slice(std::int64_t offset, std::int64_t length) const {
  return std::make_shared<Buffer>(data_ + offset, length, owner_);
}

std::int64_t count_set_bits(const std::uint8_t* bits, std::int64_t offset, std::int64_t length) {
  std::int64_t count = 0;
  std::int64_t i = offset;
  const std::int64_t end = offset + length;
  while (i < end && (i & 7)) count += get_bit(bits, i++);
  while (i + 64 <= end) {
    std::uint64_t word;
    std::memcpy(&word, bits + (i >> 3), 8);
    count += std::popcount(word);
    i += 64;
  }
  while (i < end) count += get_bit(bits, i++);
  return count;
}

// ---------------------------------------------------------------------------
// Builders' storage

void BufferBuilder::append(const void* data, std::size_t n) {
  auto* p = static_cast<const std::uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + n);
}
void BufferBuilder::append_zeros(std::size_t n) {
  bytes_.resize(bytes_.size() + n, 0);
}
BufferPtr BufferBuilder::finish() {
  auto b = Buffer::copy_of(bytes_.data(), static_cast<std::int64_t>(bytes_.size()));
  bytes_.clear();
  return b;
}

void BitmapBuilder::append(bool v) {
  if ((length_ & 7) == 0) bits_.push_back(0);
  if (v) {
    bits_.back() |= std::uint8_t(1u << (length_ & 7));
    ++true_count_;
  }
  ++length_;
}
void BitmapBuilder::append_n(std::int64_t n, bool v) {
  for (std::int64_t i = 0; i < n; ++i) append(v);
}
BufferPtr BitmapBuilder::finish() {
  auto b = Buffer::copy_of(bits_.data(), static_cast<std::int64_t>(bits_.size()));
  bits_.clear();
  length_ = 0;
  true_count_ = 0;
  return b;
}

BufferPtr make_validity(const std::vector<bool>& valid, std::int64_t* null_count) {
  *null_count = 0;
  if (std::all_of(valid.begin(), valid.end(), [](bool v) { return v; })) return nullptr;
  BitmapBuilder b;
  for (bool v : valid) b.append(v);
  *null_count = b.false_count();
  return b.finish();
}

namespace {

// Validity buffer and null count of a finished builder; no bitmap when every
// slot is valid.
BufferPtr take_validity(BitmapBuilder& validity, std::int64_t* null_count) {
  *null_count = validity.false_count();
  auto bits = validity.finish();
  return *null_count == 0 ? nullptr : bits;
}

}  // namespace

template <typename T>
Result<Array> PrimitiveBuilder<T>::finish() {
  auto d = std::make_shared<ArrayData>();
  d->type = type_;
  d->length = length();
  if (type_->fixed_width() != static_cast<int>(sizeof(T)))
    return fail(invalid_argument(
        fmt::format("builder value width {} does not fit {}", sizeof(T), type_->to_string())));
  d->buffers = {take_validity(validity_, &d->null_count), values_.finish()};
  return Array(std::move(d));
}

template class PrimitiveBuilder<std::int8_t>;
template class PrimitiveBuilder<std::int16_t>;
template class PrimitiveBuilder<std::int32_t>;
template class PrimitiveBuilder<std::int64_t>;
template class PrimitiveBuilder<std::uint8_t>;
template class PrimitiveBuilder<std::uint16_t>;
template class PrimitiveBuilder<std::uint32_t>;
template class PrimitiveBuilder<std::uint64_t>;
template class PrimitiveBuilder<float>;
template class PrimitiveBuilder<double>;

Result<Array> BooleanBuilder::finish() {
  auto d = std::make_shared<ArrayData>();
  d->type = type_;
  d->length = length();
  d->buffers = {take_validity(validity_, &d->null_count), values_.finish()};
  return Array(std::move(d));
}

BinaryBuilder::BinaryBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {
  switch (type_->id()) {
    case TypeId::Utf8:
    case TypeId::Binary: offsets_.append_value<std::int32_t>(0); break;
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: offsets_.append_value<std::int64_t>(0); break;
    default: break;
  }
}

void BinaryBuilder::append(std::string_view v) {
  validity_.append(true);
  push(v);
}

void BinaryBuilder::append_null() {
  validity_.append(false);
  push({});
}

void BinaryBuilder::push(std::string_view v) {
  switch (type_->id()) {
    case TypeId::Utf8:
    case TypeId::Binary:
      data_.append(v.data(), v.size());
      offsets_.append_value(static_cast<std::int32_t>(data_.size()));
      break;
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary:
      data_.append(v.data(), v.size());
      offsets_.append_value(static_cast<std::int64_t>(data_.size()));
      break;
    case TypeId::FixedSizeBinary: {
      auto w = static_cast<std::size_t>(type_->width());
      data_.append(v.data(), std::min(w, v.size()));
      if (v.size() < w) data_.append_zeros(w - v.size());
      break;
    }
    default: {  // views
      std::uint8_t view[16] = {};
      auto len = static_cast<std::int32_t>(v.size());
      std::memcpy(view, &len, 4);
      if (v.size() <= 12) {
        std::memcpy(view + 4, v.data(), v.size());
      } else {
        std::memcpy(view + 4, v.data(), 4);
        std::int32_t buffer_index = 0;
        auto off = static_cast<std::int32_t>(data_.size());
        std::memcpy(view + 8, &buffer_index, 4);
        std::memcpy(view + 12, &off, 4);
        data_.append(v.data(), v.size());
      }
      offsets_.append(view, 16);
    }
  }
}

Result<Array> BinaryBuilder::finish() {
  auto d = std::make_shared<ArrayData>();
  d->type = type_;
  d->length = length();
  BufferPtr validity = take_validity(validity_, &d->null_count);
  switch (type_->id()) {
    case TypeId::FixedSizeBinary: d->buffers = {validity, data_.finish()}; break;
    case TypeId::Utf8View:
    case TypeId::BinaryView:
      d->buffers = {validity, offsets_.finish()};
      if (data_.size() > 0) d->buffers.push_back(data_.finish());
      break;
    default: d->buffers = {validity, offsets_.finish(), data_.finish()};
  }
  return Array(std::move(d));
}

ListBuilder::ListBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> child)
    : ArrayBuilder(std::move(type)), child_(std::move(child)) {
  if (type_->id() == TypeId::LargeList)
    offsets_.append_value<std::int64_t>(0);
  else if (type_->id() != TypeId::FixedSizeList)
    offsets_.append_value<std::int32_t>(0);
}

void ListBuilder::append() {
  validity_.append(true);
  if (type_->id() == TypeId::LargeList)
    offsets_.append_value<std::int64_t>(child_->length());
  else if (type_->id() != TypeId::FixedSizeList)
    offsets_.append_value(static_cast<std::int32_t>(child_->length()));
}

void ListBuilder::append_null() {
  validity_.append(false);
  if (type_->id() == TypeId::FixedSizeList) {
    for (int i = 0; i < type_->width(); ++i) child_->append_null();
  } else if (type_->id() == TypeId::LargeList) {
    offsets_.append_value<std::int64_t>(child_->length());
  } else {
    offsets_.append_value(static_cast<std::int32_t>(child_->length()));
  }
}

Result<Array> ListBuilder::finish() {
  auto d = std::make_shared<ArrayData>();
  d->type = type_;
  d->length = length();
  auto validity = take_validity(validity_, &d->null_count);
  if (type_->id() == TypeId::FixedSizeList)
    d->buffers = {validity};
  else
    d->buffers = {validity, offsets_.finish()};
  auto child = child_->finish();
  if (!child) return fail(child.error());
  d->children = {child->data()};
  return Array(std::move(d));
}

StructBuilder::StructBuilder(DataTypePtr type, std::vector<std::unique_ptr<ArrayBuilder>> children)
    : ArrayBuilder(std::move(type)), children_(std::move(children)) {}

void StructBuilder::append() {
  validity_.append(true);
}
void StructBuilder::append_null() {
  validity_.append(false);
  for (auto& c : children_) c->append_null();
}

Result<Array> StructBuilder::finish() {
  auto d = std::make_shared<ArrayData>();
  d->type = type_;
  d->length = length();
  d->buffers = {take_validity(validity_, &d->null_count)};
  for (auto& c : children_) {
    auto child = c->finish();
    if (!child) return fail(child.error());
    if (child->length() != d->length)
      return fail(invalid_argument(
          fmt::format("struct child has {} rows, struct has {}", child->length(), d->length)));
    d->children.push_back(child->data());
  }
  return Array(std::move(d));
}

namespace {

class NullBuilder final : public ArrayBuilder {
 public:
  NullBuilder() : ArrayBuilder(null_type()) {}
  void append_null() override { ++length_; }
  std::int64_t length() const override { return length_; }
  Result<Array> finish() override {
    auto d = std::make_shared<ArrayData>();
    d->type = type_;
    d->length = d->null_count = length_;
    length_ = 0;
    return Array(std::move(d));
  }

 private:
  std::int64_t length_ = 0;
};

// Fixed-width values without a native C++ type (decimals, intervals, float16).
class FixedBytesBuilder final : public ArrayBuilder {
 public:
  explicit FixedBytesBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {}
  void append_null() override {
    validity_.append(false);
    values_.append_zeros(static_cast<std::size_t>(type_->fixed_width()));
  }
  std::int64_t length() const override { return validity_.length(); }
  Result<Array> finish() override {
    auto d = std::make_shared<ArrayData>();
    d->type = type_;
    d->length = length();
    d->buffers = {take_validity(validity_, &d->null_count), values_.finish()};
    return Array(std::move(d));
  }

 private:
  BitmapBuilder validity_;
  BufferBuilder values_;
};

}  // namespace

Result<std::unique_ptr<ArrayBuilder>> make_builder(const DataTypePtr& type) {
  switch (type->id()) {
    case TypeId::Null: return std::make_unique<NullBuilder>();
    case TypeId::Boolean: return std::make_unique<BooleanBuilder>();
    case TypeId::Int8: return std::make_unique<PrimitiveBuilder<std::int8_t>>(type);
    case TypeId::Int16: return std::make_unique<PrimitiveBuilder<std::int16_t>>(type);
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Time32: return std::make_unique<PrimitiveBuilder<std::int32_t>>(type);
    case TypeId::Int64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: return std::make_unique<PrimitiveBuilder<std::int64_t>>(type);
    case TypeId::UInt8: return std::make_unique<PrimitiveBuilder<std::uint8_t>>(type);
    case TypeId::UInt16:
    case TypeId::Float16: return std::make_unique<PrimitiveBuilder<std::uint16_t>>(type);
    case TypeId::UInt32: return std::make_unique<PrimitiveBuilder<std::uint32_t>>(type);
    case TypeId::UInt64: return std::make_unique<PrimitiveBuilder<std::uint64_t>>(type);
    case TypeId::Float32: return std::make_unique<PrimitiveBuilder<float>>(type);
    case TypeId::Float64: return std::make_unique<PrimitiveBuilder<double>>(type);
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View:
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::BinaryView:
    case TypeId::FixedSizeBinary: return std::make_unique<BinaryBuilder>(type);
    case TypeId::Interval:
    case TypeId::Decimal128:
    case TypeId::Decimal256: return std::make_unique<FixedBytesBuilder>(type);
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
    case TypeId::Map: {
      auto child = make_builder(type->value_field()->type());
      if (!child) return fail(child.error());
      return std::make_unique<ListBuilder>(type, std::move(*child));
    }
    case TypeId::Struct: {
      std::vector<std::unique_ptr<ArrayBuilder>> children;
      for (const auto& f : type->children()) {
        auto child = make_builder(f->type());
        if (!child) return fail(child.error());
        children.push_back(std::move(*child));
      }
      return std::make_unique<StructBuilder>(type, std::move(children));
    }
    default: return fail(not_implemented(fmt::format("no builder for {}", type->to_string())));
  }
}

// ---------------------------------------------------------------------------
// Array accessors

bool Array::is_null(std::int64_t i) const {
  const auto& d = *data_;
  if (d.type->id() == TypeId::Null) return true;
  if (d.type->id() == TypeId::Union) return false;
  if (d.buffers.empty() || !d.buffers[0]) return false;
  return !get_bit(d.buffers[0]->data(), d.offset + i);
}

std::string_view Array::bytes(std::int64_t i) const {
  const auto& d = *data_;
  std::int64_t j = d.offset + i;
  switch (d.type->id()) {
    case TypeId::Utf8:
    case TypeId::Binary: {
      const auto* off = d.buffers[1]->as<std::int32_t>();
      const char* base = d.buffers.size() > 2 && d.buffers[2] ? d.buffers[2]->as<char>() : "";
      return {base + off[j], static_cast<std::size_t>(off[j + 1] - off[j])};
    }
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: {
      const auto* off = d.buffers[1]->as<std::int64_t>();
      const char* base = d.buffers.size() > 2 && d.buffers[2] ? d.buffers[2]->as<char>() : "";
      return {base + off[j], static_cast<std::size_t>(off[j + 1] - off[j])};
    }
    case TypeId::FixedSizeBinary: {
      auto w = d.type->width();
      return {d.buffers[1]->as<char>() + j * w, static_cast<std::size_t>(w)};
    }
    case TypeId::Utf8View:
    case TypeId::BinaryView: {
      const auto* view = d.buffers[1]->data() + j * 16;
      std::int32_t len;
      std::memcpy(&len, view, 4);
      if (len <= 12)
        return {reinterpret_cast<const char*>(view + 4), static_cast<std::size_t>(len)};
      std::int32_t buf, off;
      std::memcpy(&buf, view + 8, 4);
      std::memcpy(&off, view + 12, 4);
      return {d.buffers[2 + buf]->as<char>() + off, static_cast<std::size_t>(len)};
    }
    default: return {};
  }
}

std::pair<std::int64_t, std::int64_t> Array::list_range(std::int64_t i) const {
  const auto& d = *data_;
  std::int64_t j = d.offset + i;
  switch (d.type->id()) {
    case TypeId::List:
    case TypeId::Map: {
      const auto* off = d.buffers[1]->as<std::int32_t>();
      return {off[j], off[j + 1]};
    }
    case TypeId::LargeList: {
      const auto* off = d.buffers[1]->as<std::int64_t>();
      return {off[j], off[j + 1]};
    }
    case TypeId::FixedSizeList: {
      std::int64_t w = d.type->width();
      return {j * w, (j + 1) * w};
    }
    default: return {0, 0};
  }
}

std::int64_t Array::dictionary_index(std::int64_t i) const {
  const auto& d = *data_;
  std::int64_t j = d.offset + i;
  const auto* p = d.buffers[1]->data();
  switch (d.type->index_type()->id()) {
    case TypeId::Int8: return reinterpret_cast<const std::int8_t*>(p)[j];
    case TypeId::Int16: return reinterpret_cast<const std::int16_t*>(p)[j];
    case TypeId::Int32: return reinterpret_cast<const std::int32_t*>(p)[j];
    case TypeId::Int64: return reinterpret_cast<const std::int64_t*>(p)[j];
    case TypeId::UInt8: return reinterpret_cast<const std::uint8_t*>(p)[j];
    case TypeId::UInt16: return reinterpret_cast<const std::uint16_t*>(p)[j];
    case TypeId::UInt32: return reinterpret_cast<const std::uint32_t*>(p)[j];
    case TypeId::UInt64:
      return static_cast<std::int64_t>(reinterpret_cast<const std::uint64_t*>(p)[j]);
    default: return 0;
  }
}

std::int8_t Array::union_code(std::int64_t i) const {
  return data_->buffers[0]->as<std::int8_t>()[data_->offset + i];
}
int Array::union_child(std::int64_t i) const {
  const auto& codes = data_->type->type_codes();
  auto c = union_code(i);
  for (std::size_t k = 0; k < codes.size(); ++k)
    if (codes[k] == c) return static_cast<int>(k);
  return -1;
}
std::int64_t Array::union_child_offset(std::int64_t i) const {
  if (data_->type->union_mode() == UnionMode::Sparse) return data_->offset + i;
  return data_->buffers[1]->as<std::int32_t>()[data_->offset + i];
}

Array Array::slice(std::int64_t offset, std::int64_t length) const {
  offset = std::clamp<std::int64_t>(offset, 0, data_->length);
  length = std::clamp<std::int64_t>(length, 0, data_->length - offset);
  auto d = std::make_shared<ArrayData>(*data_);
  d->offset = data_->offset + offset;
  d->length = length;
  if (d->type->id() == TypeId::Null)
    d->null_count = length;
  else if (d->type->id() == TypeId::Union || d->buffers.empty() || !d->buffers[0])
    d->null_count = 0;
  else
    d->null_count = length - count_set_bits(d->buffers[0]->data(), d->offset, length);
  return Array(std::move(d));
}

Result<Array> make_null_array(const DataTypePtr& type, std::int64_t length) {
  if (type->id() == TypeId::Dictionary) {
    auto indices = make_null_array(type->index_type(), length);
    if (!indices) return indices;
    auto dict = make_null_array(type->value_type(), 0);
    if (!dict) return dict;
    auto d = std::make_shared<ArrayData>(*indices->data());
    d->type = type;
    d->dictionary = dict->data();
    return Array(std::move(d));
  }
  if (type->id() == TypeId::Union) return fail(not_implemented("null arrays of union type"));
  auto b = make_builder(type);
  if (!b) return fail(b.error());
  for (std::int64_t i = 0; i < length; ++i) (*b)->append_null();
  return (*b)->finish();
}

// ---------------------------------------------------------------------------
// Value display

namespace {

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  return s;
}

double half_to_double(std::uint16_t h) {
  int sign = h >> 15, exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
  double v;
  if (exp == 0)
    v = std::ldexp(mant, -24);
  else if (exp == 31)
    v = mant ? NAN : INFINITY;
  else
    v = std::ldexp(mant + 1024, exp - 25);
  return sign ? -v : v;
}

std::string format_date(std::int64_t days) {
  auto [y, m, d] = tavro::chrono::civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::string format_fraction(std::int64_t frac, TimeUnit unit) {
  if (frac == 0) return {};
  switch (unit) {
    case TimeUnit::Millisecond: return fmt::format(".{:03}", frac);
    case TimeUnit::Microsecond: return fmt::format(".{:06}", frac);
    case TimeUnit::Nanosecond: return fmt::format(".{:09}", frac);
    default: return {};
  }
}

std::string format_time_of_day(std::int64_t v, TimeUnit unit) {
  std::int64_t per = units_per_second(unit);
  std::int64_t secs = v / per, frac = v % per;
  return fmt::format("{:02}:{:02}:{:02}{}", secs / 3600, (secs / 60) % 60, secs % 60,
                     format_fraction(frac, unit));
}

std::string format_timestamp(std::int64_t v, TimeUnit unit, const std::optional<std::string>& tz) {
  std::int64_t per = units_per_second(unit);
  std::int64_t secs = v / per, frac = v % per;
  if (frac < 0) {
    frac += per;
    secs -= 1;
  }
  std::int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  std::string out =
      fmt::format("{}T{}", format_date(days), format_time_of_day(rem * per + frac, unit));
  if (tz) {
    if (*tz == "UTC" || *tz == "Etc/UTC" || *tz == "+00:00" || *tz == "Z")
      out += "Z";
    else if (!tz->empty() && (tz->front() == '+' || tz->front() == '-'))
      out += *tz;
  }
  return out;
}

std::string format_decimal(const std::uint8_t* p, int bytes, int scale) {
  // Two's complement little-endian integer of `bytes` bytes, printed in base
  // 10 by repeated division of 32-bit limbs.
  std::vector<std::uint32_t> limbs(static_cast<std::size_t>(bytes / 4));
  std::memcpy(limbs.data(), p, static_cast<std::size_t>(bytes));
  bool negative = limbs.back() & 0x80000000u;
  if (negative) {
    std::uint64_t carry = 1;
    for (auto& l : limbs) {
      std::uint64_t v = static_cast<std::uint64_t>(~l) + carry;
      l = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
  }
  std::string digits;
  auto nonzero = [&] { return std::any_of(limbs.begin(), limbs.end(), [](auto l) { return l; }); };
  while (nonzero()) {
    std::uint64_t rem = 0;
    for (auto it = limbs.rbegin(); it != limbs.rend(); ++it) {
      std::uint64_t cur = (rem << 32) | *it;
      *it = static_cast<std::uint32_t>(cur / 10);
      rem = cur % 10;
    }
    digits.push_back(static_cast<char>('0' + rem));
  }
  if (digits.empty()) digits = "0";
  std::reverse(digits.begin(), digits.end());
  if (scale > 100 || scale < -100) {
    // A scale no real decimal type has (it came from foreign metadata):
    // scientific form instead of padding with that many zeros.
    digits = fmt::format("{}e{}", digits, -static_cast<std::int64_t>(scale));
  } else if (scale > 0) {
    if (static_cast<int>(digits.size()) <= scale)
      digits.insert(0, static_cast<std::size_t>(scale + 1) - digits.size(), '0');
    digits.insert(digits.size() - static_cast<std::size_t>(scale), ".");
  } else if (scale < 0) {
    digits.append(static_cast<std::size_t>(-scale), '0');
  }
  return negative ? "-" + digits : digits;
}

}  // namespace

std::string Array::value_to_string(std::int64_t i) const {
  if (is_null(i)) return {};
  const auto& t = *data_->type;
  switch (t.id()) {
    case TypeId::Boolean: return bool_value(i) ? "true" : "false";
    case TypeId::Int8: return fmt::format("{}", value<std::int8_t>(i));
    case TypeId::Int16: return fmt::format("{}", value<std::int16_t>(i));
    case TypeId::Int32: return fmt::format("{}", value<std::int32_t>(i));
    case TypeId::Int64: return fmt::format("{}", value<std::int64_t>(i));
    case TypeId::UInt8: return fmt::format("{}", value<std::uint8_t>(i));
    case TypeId::UInt16: return fmt::format("{}", value<std::uint16_t>(i));
    case TypeId::UInt32: return fmt::format("{}", value<std::uint32_t>(i));
    case TypeId::UInt64: return fmt::format("{}", value<std::uint64_t>(i));
    case TypeId::Float16: return format_float(half_to_double(value<std::uint16_t>(i)));
    case TypeId::Float32: return format_float(value<float>(i));
    case TypeId::Float64: return format_float(value<double>(i));
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View: return std::string(bytes(i));
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::BinaryView:
    case TypeId::FixedSizeBinary: {
      std::string out;
      for (unsigned char c : bytes(i)) out += fmt::format("{:02x}", c);
      return out;
    }
    case TypeId::Date32: return format_date(value<std::int32_t>(i));
    case TypeId::Date64: {
      auto ms = value<std::int64_t>(i);
      return format_date(ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000);
    }
    case TypeId::Time32: return format_time_of_day(value<std::int32_t>(i), t.unit());
    case TypeId::Time64: return format_time_of_day(value<std::int64_t>(i), t.unit());
    case TypeId::Timestamp: return format_timestamp(value<std::int64_t>(i), t.unit(), t.timezone());
    case TypeId::Duration: return fmt::format("{} {}", value<std::int64_t>(i), to_string(t.unit()));
    case TypeId::Interval: {
      const auto* p = data_->buffers[1]->data() + (data_->offset + i) * t.fixed_width();
      std::int32_t a = 0, b = 0;
      std::int64_t c = 0;
      std::memcpy(&a, p, 4);
      if (t.interval_unit() == IntervalUnit::YearMonth) return fmt::format("{} mons", a);
      std::memcpy(&b, p + 4, 4);
      if (t.interval_unit() == IntervalUnit::DayTime) return fmt::format("{} days {} ms", a, b);
      std::memcpy(&c, p + 8, 8);
      return fmt::format("{} mons {} days {} ns", a, b, c);
    }
    case TypeId::Decimal128:
    case TypeId::Decimal256: {
      int w = t.fixed_width();
      return format_decimal(data_->buffers[1]->data() + (data_->offset + i) * w, w, t.scale());
    }
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
    case TypeId::Map: {
      auto [b, e] = list_range(i);
      Array c = child(0);
      std::string out = "[";
      for (auto k = b; k < e; ++k) {
        if (k > b) out += ", ";
        out += c.is_null(k) ? "null" : c.value_to_string(k);
      }
      return out + "]";
    }
    case TypeId::Struct: {
      std::string out = "{";
      for (std::size_t k = 0; k < data_->children.size(); ++k) {
        if (k) out += ", ";
        Array c = child(k);
        auto j = data_->offset + i;
        out += t.children()[k]->name() + ": " + (c.is_null(j) ? "null" : c.value_to_string(j));
      }
      return out + "}";
    }
    case TypeId::Union: {
      int k = union_child(i);
      if (k < 0) return {};
      Array c = child(static_cast<std::size_t>(k));
      auto j = union_child_offset(i);
      return fmt::format("{{{}={}}}", t.children()[static_cast<std::size_t>(k)]->name(),
                         c.is_null(j) ? "null" : c.value_to_string(j));
    }
    case TypeId::Dictionary: return dictionary().value_to_string(dictionary_index(i));
    default: return {};
  }
}

// ---------------------------------------------------------------------------
// Validation

namespace {

TavroError bad(const DataType& t, std::string_view what) {
  return invalid_argument(fmt::format("{} array: {}", t.to_string(), what));
}

std::int64_t offset_width(TypeId id) {
  switch (id) {
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary:
    case TypeId::LargeList: return 8;
    default: return 4;
  }
}

std::size_t expected_buffers(const DataType& t) {
  switch (t.id()) {
    case TypeId::Null: return 0;
    case TypeId::Union: return t.union_mode() == UnionMode::Sparse ? 1 : 2;
    case TypeId::FixedSizeList:
    case TypeId::Struct: return 1;
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Binary:
    case TypeId::LargeBinary: return 3;
    default: return 2;
  }
}

// count * width, saturating: lengths come from untrusted metadata.
std::int64_t mul(std::int64_t count, std::int64_t width) {
  std::int64_t out;
  if (__builtin_mul_overflow(count, width, &out)) return INT64_MAX;
  return out;
}

bool has_bytes(const BufferPtr& b, std::int64_t n) {
  if (n <= 0) return true;
  return b && b->size() >= n;
}

template <typename O>
Status check_offsets(const DataType& t, const ArrayData& d, std::int64_t limit,
                     std::string_view limit_name) {
  if (d.length == 0 && (!d.buffers[1] || d.buffers[1]->size() == 0)) return {};
  if (!has_bytes(d.buffers[1], mul(d.offset + d.length + 1, static_cast<std::int64_t>(sizeof(O)))))
    return fail(bad(t, "offsets buffer is shorter than the array"));
  const O* off = d.buffers[1]->as<O>() + d.offset;
  if (off[0] < 0) return fail(bad(t, "first offset is negative"));
  for (std::int64_t i = 0; i < d.length; ++i)
    if (off[i + 1] < off[i]) return fail(bad(t, fmt::format("offsets decrease at slot {}", i)));
  if (static_cast<std::int64_t>(off[d.length]) > limit)
    return fail(bad(t, fmt::format("offset {} is past the end of the {} ({})",
                                   static_cast<std::int64_t>(off[d.length]), limit_name, limit)));
  return {};
}

Status validate_data(const ArrayData& d, int depth) {
  if (!d.type) return fail(invalid_argument("array has no type"));
  const DataType& t = *d.type;
  if (depth > 64) return fail(bad(t, "nesting is too deep"));
  if (d.length < 0 || d.offset < 0 || d.offset > INT64_MAX / 2 - d.length)
    return fail(bad(t, "negative length or offset"));
  if (d.null_count < 0 || d.null_count > d.length)
    return fail(bad(t, fmt::format("null count {} outside 0..{}", d.null_count, d.length)));
  const std::int64_t end = d.offset + d.length;
  std::size_t want = expected_buffers(t);
  bool view = t.id() == TypeId::Utf8View || t.id() == TypeId::BinaryView;
  if (view ? d.buffers.size() < want : d.buffers.size() != want)
    return fail(bad(t, fmt::format("expected {} buffers, got {}", want, d.buffers.size())));
  for (std::size_t i = 1; i < d.buffers.size(); ++i)
    if (!d.buffers[i] &&
        !(t.id() == TypeId::Utf8 || t.id() == TypeId::Binary || t.id() == TypeId::LargeUtf8 ||
          t.id() == TypeId::LargeBinary || d.length == 0))
      return fail(bad(t, fmt::format("buffer {} is missing", i)));
  if (t.id() != TypeId::Null && t.id() != TypeId::Union) {
    if (d.buffers[0]) {
      if (!has_bytes(d.buffers[0], bitmap_bytes(end)))
        return fail(bad(t, "validity bitmap is shorter than the array"));
      auto nulls = d.length - count_set_bits(d.buffers[0]->data(), d.offset, d.length);
      if (nulls != d.null_count)
        return fail(bad(
            t, fmt::format("null count {} does not match the bitmap's {}", d.null_count, nulls)));
    } else if (d.null_count != 0) {
      return fail(bad(t, "null count without a validity bitmap"));
    }
  }
  std::size_t want_children = 0;
  switch (t.id()) {
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
    case TypeId::Map: want_children = 1; break;
    case TypeId::Struct:
    case TypeId::Union: want_children = t.children().size(); break;
    default: break;
  }
  if (d.children.size() != want_children)
    return fail(
        bad(t, fmt::format("expected {} children, got {}", want_children, d.children.size())));
  for (const auto& c : d.children) {
    if (!c) return fail(bad(t, "missing child array"));
    if (auto s = validate_data(*c, depth + 1); !s) return s;
  }
  for (std::size_t i = 0; i < want_children; ++i)
    if (!d.children[i]->type->equals(*t.children()[i]->type()))
      return fail(bad(t, fmt::format("child {} has type {}", i, d.children[i]->type->to_string())));

  switch (t.id()) {
    case TypeId::Null:
      if (d.null_count != d.length) return fail(bad(t, "null count must equal the length"));
      return {};
    case TypeId::Boolean:
      if (!has_bytes(d.buffers[1], bitmap_bytes(end)))
        return fail(bad(t, "values buffer is shorter than the array"));
      return {};
    case TypeId::Utf8:
    case TypeId::Binary: {
      std::int64_t limit = d.buffers[2] ? d.buffers[2]->size() : 0;
      return check_offsets<std::int32_t>(t, d, limit, "data buffer");
    }
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: {
      std::int64_t limit = d.buffers[2] ? d.buffers[2]->size() : 0;
      return check_offsets<std::int64_t>(t, d, limit, "data buffer");
    }
    case TypeId::Utf8View:
    case TypeId::BinaryView: {
      if (!has_bytes(d.buffers[1], mul(end, 16)))
        return fail(bad(t, "views buffer is shorter than the array"));
      for (std::int64_t i = d.offset; i < end; ++i) {
        if (d.buffers[0] && !get_bit(d.buffers[0]->data(), i)) continue;
        const auto* v = d.buffers[1]->data() + i * 16;
        std::int32_t len, buf, off;
        std::memcpy(&len, v, 4);
        if (len < 0) return fail(bad(t, "negative view length"));
        if (len <= 12) continue;
        std::memcpy(&buf, v + 8, 4);
        std::memcpy(&off, v + 12, 4);
        if (buf < 0 || static_cast<std::size_t>(buf) + 2 >= d.buffers.size() + 0 ||
            !d.buffers[2 + static_cast<std::size_t>(buf)])
          return fail(bad(t, fmt::format("view names data buffer {} that does not exist", buf)));
        if (off < 0 || static_cast<std::int64_t>(off) + len >
                           d.buffers[2 + static_cast<std::size_t>(buf)]->size())
          return fail(bad(t, "view is past the end of its data buffer"));
      }
      return {};
    }
    case TypeId::List:
    case TypeId::Map:
      if (t.id() == TypeId::Map && (t.value_field()->type()->id() != TypeId::Struct ||
                                    t.value_field()->type()->children().size() != 2))
        return fail(bad(t, "map entries must be a struct of key and value"));
      return check_offsets<std::int32_t>(t, d, d.children[0]->length, "child array");
    case TypeId::LargeList:
      return check_offsets<std::int64_t>(t, d, d.children[0]->length, "child array");
    case TypeId::FixedSizeList:
      if (t.width() < 0) return fail(bad(t, "negative list size"));
      if (d.children[0]->length < mul(end, t.width()))
        return fail(bad(t, "child array is shorter than the list size allows"));
      return {};
    case TypeId::Struct:
      for (const auto& c : d.children)
        if (c->length < end) return fail(bad(t, "child array is shorter than the struct"));
      return {};
    case TypeId::Union: {
      if (t.type_codes().size() != t.children().size())
        return fail(bad(t, "type codes and children differ in number"));
      if (!has_bytes(d.buffers[0], end))
        return fail(bad(t, "type ids buffer is shorter than the array"));
      bool dense = t.union_mode() == UnionMode::Dense;
      if (dense && !has_bytes(d.buffers[1], mul(end, 4)))
        return fail(bad(t, "offsets buffer is shorter than the array"));
      const auto& codes = t.type_codes();
      for (std::int64_t i = d.offset; i < end; ++i) {
        auto c = d.buffers[0]->as<std::int8_t>()[i];
        auto it = std::find(codes.begin(), codes.end(), c);
        if (it == codes.end())
          return fail(bad(t, fmt::format("unknown type id {} at slot {}", c, i - d.offset)));
        const auto& child = *d.children[static_cast<std::size_t>(it - codes.begin())];
        std::int64_t o = dense ? d.buffers[1]->as<std::int32_t>()[i] : i;
        if (o < 0 || o >= child.length)
          return fail(bad(t, fmt::format("slot {} points past its child", i - d.offset)));
      }
      return {};
    }
    case TypeId::Dictionary: {
      const auto& it = *t.index_type();
      if (!it.is_integer()) return fail(bad(t, "dictionary index type is not an integer"));
      if (!d.dictionary) return fail(bad(t, "dictionary is missing"));
      if (!d.dictionary->type->equals(*t.value_type()))
        return fail(bad(t, fmt::format("dictionary has type {}", d.dictionary->type->to_string())));
      if (auto s = validate_data(*d.dictionary, depth + 1); !s) return s;
      if (!has_bytes(d.buffers[1], mul(end, it.fixed_width())))
        return fail(bad(t, "indices buffer is shorter than the array"));
      Array a(std::shared_ptr<const ArrayData>(&d, [](const ArrayData*) {}));
      for (std::int64_t i = 0; i < d.length; ++i) {
        if (a.is_null(i)) continue;
        auto k = a.dictionary_index(i);
        if (k < 0 || k >= d.dictionary->length)
          return fail(bad(t, fmt::format("index {} at slot {} is outside the dictionary of {}", k,
                                         i, d.dictionary->length)));
      }
      return {};
    }
    default: {
      int w = t.fixed_width();
      if (w <= 0 && t.id() != TypeId::FixedSizeBinary) return fail(bad(t, "unsupported type"));
      if (w < 0) return fail(bad(t, "negative byte width"));
      if (!has_bytes(d.buffers[1], mul(end, w)))
        return fail(bad(t, "values buffer is shorter than the array"));
      return {};
    }
  }
}

}  // namespace

Status Array::validate() const {
  if (!data_) return fail(invalid_argument("empty array handle"));
  return validate_data(*data_, 0);
}

bool Array::equals(const Array& o) const {
  if (!type()->equals(*o.type()) || length() != o.length()) return false;
  for (std::int64_t i = 0; i < length(); ++i) {
    if (is_null(i) != o.is_null(i)) return false;
    if (!is_null(i) && value_to_string(i) != o.value_to_string(i)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Convenience constructors

Result<Array> make_string_array(DataTypePtr type,
                                const std::vector<std::optional<std::string>>& values) {
  if (!type->is_string_like() && !type->is_binary_like())
    return fail(
        invalid_argument(fmt::format("{} is not a string or binary type", type->to_string())));
  BinaryBuilder b(std::move(type));
  for (const auto& v : values) v ? b.append(*v) : b.append_null();
  return b.finish();
}

Result<Array> make_bool_array(const std::vector<std::optional<bool>>& values) {
  BooleanBuilder b;
  for (const auto& v : values) v ? b.append(*v) : b.append_null();
  return b.finish();
}

Result<Array> make_embedding_array(std::int32_t width, std::span<const float> values,
                                   const std::vector<bool>& valid) {
  if (width <= 0) return fail(invalid_argument("embedding width must be positive"));
  if (values.size() % static_cast<std::size_t>(width) != 0)
    return fail(invalid_argument(
        fmt::format("{} floats do not split into rows of width {}", values.size(), width)));
  auto rows = static_cast<std::int64_t>(values.size()) / width;
  if (!valid.empty() && static_cast<std::int64_t>(valid.size()) != rows)
    return fail(invalid_argument("validity length differs from the row count"));
  auto child = std::make_shared<ArrayData>();
  child->type = float32();
  child->length = static_cast<std::int64_t>(values.size());
  child->buffers = {nullptr,
                    Buffer::copy_of(values.data(), static_cast<std::int64_t>(values.size_bytes()))};
  auto d = std::make_shared<ArrayData>();
  d->type = embedding_type(width);
  d->length = rows;
  d->buffers = {make_validity(valid, &d->null_count)};
  d->children = {child};
  return Array(std::move(d));
}

Result<Array> make_dictionary_array(const DataTypePtr& type, const Array& indices,
                                    const Array& dictionary) {
  if (type->id() != TypeId::Dictionary) return fail(invalid_argument("not a dictionary type"));
  if (!indices.type()->equals(*type->index_type()))
    return fail(invalid_argument(fmt::format("indices have type {}, expected {}",
                                             indices.type()->to_string(),
                                             type->index_type()->to_string())));
  auto d = std::make_shared<ArrayData>(*indices.data());
  d->type = type;
  d->dictionary = dictionary.data();
  Array a(std::move(d));
  if (auto s = a.validate(); !s) return fail(s.error());
  return a;
}

Result<Array> make_struct_array(std::vector<FieldPtr> fields, std::vector<Array> children,
                                const std::vector<bool>& valid) {
  if (fields.size() != children.size())
    return fail(invalid_argument("struct fields and children differ in number"));
  std::int64_t length =
      children.empty() ? static_cast<std::int64_t>(valid.size()) : children[0].length();
  auto d = std::make_shared<ArrayData>();
  d->type = struct_(std::move(fields));
  d->length = length;
  d->buffers = {make_validity(valid, &d->null_count)};
  for (auto& c : children) d->children.push_back(c.data());
  Array a(std::move(d));
  if (auto s = a.validate(); !s) return fail(s.error());
  return a;
}

Result<Array> make_list_array(const DataTypePtr& type, const Array& offsets, const Array& values,
                              const std::vector<bool>& valid) {
  auto d = std::make_shared<ArrayData>();
  d->type = type;
  d->length = offsets.length() - 1;
  if (d->length < 0) return fail(invalid_argument("list offsets need at least one entry"));
  BufferPtr off = offsets.data()->buffers[1];
  int w = type->id() == TypeId::LargeList ? 8 : 4;
  if (offsets.type()->fixed_width() != w)
    return fail(invalid_argument("list offsets have the wrong width"));
  if (offsets.offset() != 0) off = off->slice(offsets.offset() * w, offsets.length() * w);
  d->buffers = {make_validity(valid, &d->null_count), off};
  d->children = {values.data()};
  Array a(std::move(d));
  if (auto s = a.validate(); !s) return fail(s.error());
  return a;
}

Result<Array> make_union_array(const DataTypePtr& type, std::vector<std::int8_t> codes,
                               std::vector<std::int32_t> offsets, std::vector<Array> children) {
  auto d = std::make_shared<ArrayData>();
  d->type = type;
  d->length = static_cast<std::int64_t>(codes.size());
  d->buffers = {Buffer::copy_of(codes.data(), static_cast<std::int64_t>(codes.size()))};
  if (type->union_mode() == UnionMode::Dense)
    d->buffers.push_back(
        Buffer::copy_of(offsets.data(), static_cast<std::int64_t>(offsets.size() * 4)));
  for (auto& c : children) d->children.push_back(c.data());
  Array a(std::move(d));
  if (auto s = a.validate(); !s) return fail(s.error());
  return a;
}

// ---------------------------------------------------------------------------
// Record batches

Result<RecordBatch> RecordBatch::make(SchemaPtr schema, std::vector<Array> columns) {
  std::int64_t rows = columns.empty() ? 0 : columns[0].length();
  return make(std::move(schema), std::move(columns), rows);
}

Result<RecordBatch> RecordBatch::make(SchemaPtr schema, std::vector<Array> columns,
                                      std::int64_t num_rows) {
  if (!schema) return fail(invalid_argument("record batch needs a schema"));
  if (columns.size() != schema->num_fields())
    return fail(invalid_argument(
        fmt::format("number of columns({}) must match number of fields({}) in schema",
                    columns.size(), schema->num_fields())));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& f = *schema->field(i);
    if (!columns[i]) return fail(invalid_argument(fmt::format("column '{}' is missing", f.name())));
    if (!columns[i].type()->equals(*f.type()))
      return fail(invalid_argument(fmt::format(
          "column types must match schema types, expected {} but found {} at column index {}",
          f.type()->to_string(), columns[i].type()->to_string(), i)));
    if (columns[i].length() != num_rows)
      return fail(invalid_argument("all columns in a record batch must have the same length"));
    if (!f.nullable() && columns[i].null_count() > 0)
      return fail(invalid_argument(fmt::format(
          "Column '{}' is declared as non-nullable but contains null values", f.name())));
  }
  RecordBatch b;
  b.schema_ = std::move(schema);
  b.columns_ = std::move(columns);
  b.num_rows_ = num_rows;
  return b;
}

Array RecordBatch::column_by_name(std::string_view name) const {
  int i = schema_->index_of(name);
  return i < 0 ? Array() : columns_[static_cast<std::size_t>(i)];
}

RecordBatch RecordBatch::slice(std::int64_t offset, std::int64_t length) const {
  offset = std::clamp<std::int64_t>(offset, 0, num_rows_);
  length = std::clamp<std::int64_t>(length, 0, num_rows_ - offset);
  RecordBatch b;
  b.schema_ = schema_;
  b.num_rows_ = length;
  for (const auto& c : columns_) b.columns_.push_back(c.slice(offset, length));
  return b;
}

namespace {

std::int64_t data_bytes(const ArrayData& d, std::int64_t offset, std::int64_t length) {
  const auto& t = *d.type;
  std::int64_t total =
      d.buffers.empty() || !d.buffers[0] || t.id() == TypeId::Union ? 0 : bitmap_bytes(length);
  auto child_range = [&](std::int64_t b, std::int64_t e) {
    return data_bytes(*d.children[0], b, e - b);
  };
  switch (t.id()) {
    case TypeId::Null: return 0;
    case TypeId::Boolean: return total + bitmap_bytes(length);
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary:
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::Map: {
      std::int64_t w = offset_width(t.id());
      Array a(std::shared_ptr<const ArrayData>(&d, [](const ArrayData*) {}));
      std::int64_t b = 0, e = 0;
      if (length > 0) {
        auto sliced = a.slice(offset - d.offset, length);
        if (t.id() == TypeId::List || t.id() == TypeId::LargeList || t.id() == TypeId::Map) {
          b = sliced.list_range(0).first;
          e = sliced.list_range(length - 1).second;
          return total + (length + 1) * w + child_range(b, e);
        }
        const auto* base = sliced.bytes(0).data();
        auto last = sliced.bytes(length - 1);
        e = (last.data() + last.size()) - base;
      }
      return total + (length + 1) * w + e;
    }
    case TypeId::FixedSizeList:
      return total + data_bytes(*d.children[0], offset * t.width(), length * t.width());
    case TypeId::Struct: {
      for (const auto& c : d.children) total += data_bytes(*c, offset, length);
      return total;
    }
    case TypeId::Union: {
      total = length * (t.union_mode() == UnionMode::Dense ? 5 : 1);
      for (const auto& c : d.children)
        total += t.union_mode() == UnionMode::Dense ? data_bytes(*c, 0, c->length)
                                                    : data_bytes(*c, offset, length);
      return total;
    }
    case TypeId::Dictionary:
      return total + length * t.index_type()->fixed_width() +
             data_bytes(*d.dictionary, 0, d.dictionary->length);
    case TypeId::Utf8View:
    case TypeId::BinaryView: {
      total += length * 16;
      for (std::size_t i = 2; i < d.buffers.size(); ++i)
        if (d.buffers[i]) total += d.buffers[i]->size();
      return total;
    }
    default: return total + length * t.fixed_width();
  }
}

}  // namespace

std::int64_t RecordBatch::byte_size() const {
  std::int64_t total = 0;
  for (const auto& c : columns_) total += data_bytes(*c.data(), c.offset(), c.length());
  return total;
}

Status RecordBatch::validate() const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (auto s = columns_[i].validate(); !s)
      return fail(invalid_argument(
          fmt::format("column '{}': {}", schema_->field(i)->name(), s.error().display())));
  }
  return {};
}

bool RecordBatch::equals(const RecordBatch& o) const {
  if (num_rows_ != o.num_rows_ || !schema_->equals(*o.schema_) ||
      columns_.size() != o.columns_.size())
    return false;
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (!columns_[i].equals(o.columns_[i])) return false;
  return true;
}

}  // namespace tavro::arrow
