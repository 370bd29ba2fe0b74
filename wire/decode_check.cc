#include "wire/decode_check.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include "base/utf8.h"

namespace tavro::wire {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

enum WireType : std::uint32_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

std::string_view wire_type_name(std::uint32_t wt) {
  static constexpr std::string_view kNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                                "StartGroup", "EndGroup",     "ThirtyTwoBit"};
  return kNames[wt];
}

struct Failure {
  std::string text;
  // (message, field), innermost first.
  std::vector<std::pair<std::string, std::string>> path;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  Reader(const char* p, const char* end) : p_(p), end_(end) {}
  bool done() const { return p_ == end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  const char* pos() const { return p_; }

  std::optional<Failure> varint(std::uint64_t& out) {
    out = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return Failure{"invalid varint", {}};
      auto b = static_cast<std::uint8_t>(*p_++);
      // The tenth byte holds the 64th bit only.
      if (i == 9 && b > 1) return Failure{"invalid varint", {}};
      out |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) return std::nullopt;
    }
    return Failure{"invalid varint", {}};
  }
  std::optional<Failure> skip(std::size_t n) {
    if (remaining() < n) return Failure{"buffer underflow", {}};
    p_ += n;
    return std::nullopt;
  }
  // A length prefix and the range it declares.
  std::optional<Failure> delimited(std::string_view& out) {
    std::uint64_t len = 0;
    if (auto f = varint(len)) return f;
    if (len > remaining()) return Failure{"buffer underflow", {}};
    out = std::string_view(p_, static_cast<std::size_t>(len));
    p_ += len;
    return std::nullopt;
  }

 private:
  const char* p_;
  const char* end_;
};

std::uint32_t declared_wire_type(const FieldDescriptor& f) {
  switch (f.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return kSixtyFourBit;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return kThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP: return kStartGroup;
    default: return kVarint;
  }
}

struct Key {
  std::uint32_t number;
  std::uint32_t wire_type;
};

std::optional<Failure> read_key(Reader& r, Key& key) {
  std::uint64_t raw = 0;
  if (auto f = r.varint(raw)) return f;
  if (raw > 0xffffffffULL) return Failure{fmt::format("invalid key value: {}", raw), {}};
  auto wt = static_cast<std::uint32_t>(raw & 7);
  if (wt > kThirtyTwoBit) return Failure{fmt::format("invalid wire type value: {}", wt), {}};
  auto number = static_cast<std::uint32_t>(raw >> 3);
  if (number == 0) return Failure{"invalid tag value: 0", {}};
  key = {number, wt};
  return std::nullopt;
}

std::optional<Failure> skip_field(Reader& r, Key key, int budget);

// Skips the fields of a group up to its end key; every group level costs one
// level of the budget.
std::optional<Failure> skip_group(Reader& r, std::uint32_t number, int budget) {
  if (budget == 0) return Failure{"recursion limit reached", {}};
  for (;;) {
    if (r.done()) return Failure{"buffer underflow", {}};
    Key key{};
    if (auto f = read_key(r, key)) return f;
    if (key.wire_type == kEndGroup) {
      if (key.number != number) return Failure{"unexpected end group tag", {}};
      return std::nullopt;
    }
    if (auto f = skip_field(r, key, budget - 1)) return f;
  }
}

std::optional<Failure> skip_field(Reader& r, Key key, int budget) {
  std::uint64_t ignored = 0;
  std::string_view range;
  switch (key.wire_type) {
    case kVarint: return r.varint(ignored);
    case kSixtyFourBit: return r.skip(8);
    case kLengthDelimited: return r.delimited(range);
    case kThirtyTwoBit: return r.skip(4);
    case kStartGroup: return skip_group(r, key.number, budget);
    default: return Failure{"unexpected end group tag", {}};
  }
}

std::optional<Failure> check_message(const Descriptor& d, std::string_view bytes, int budget);

std::optional<Failure> check_packed(const FieldDescriptor& f, std::string_view run) {
  Reader r(run);
  std::uint32_t wt = declared_wire_type(f);
  while (!r.done()) {
    std::uint64_t ignored = 0;
    std::optional<Failure> fail;
    if (wt == kVarint)
      fail = r.varint(ignored);
    else
      fail = r.skip(wt == kSixtyFourBit ? 8 : 4);
    // Inside a packed run every overrun is one of the run's own length.
    if (fail)
      return Failure{fail->text == "invalid varint" ? fail->text : "delimited length exceeded", {}};
  }
  return std::nullopt;
}

std::optional<Failure> check_field(const FieldDescriptor& f, Reader& r, std::uint32_t wt,
                                   int budget) {
  std::uint32_t expected = declared_wire_type(f);
  bool packable = f.is_repeated() && f.is_packable();
  if (wt != expected && !(packable && wt == kLengthDelimited))
    return Failure{fmt::format("invalid wire type: {} (expected {})", wire_type_name(wt),
                               wire_type_name(expected)),
                   {}};
  std::uint64_t ignored = 0;
  std::string_view range;
  switch (wt) {
    case kVarint: return r.varint(ignored);
    case kSixtyFourBit: return r.skip(8);
    case kThirtyTwoBit: return r.skip(4);
    case kStartGroup: return skip_group(r, static_cast<std::uint32_t>(f.number()), budget);
    default: break;
  }
  if (auto fail = r.delimited(range)) return fail;
  if (packable && expected != kLengthDelimited) return check_packed(f, range);
  if (f.type() == FieldDescriptor::TYPE_STRING && !valid_utf8(range))
    return Failure{"invalid string value: data is not UTF-8 encoded", {}};
  if (f.type() == FieldDescriptor::TYPE_MESSAGE) {
    if (budget == 0) return Failure{"recursion limit reached", {}};
    return check_message(*f.message_type(), range, budget - 1);
  }
  return std::nullopt;
}

std::optional<Failure> check_message(const Descriptor& d, std::string_view bytes, int budget) {
  Reader r(bytes);
  while (!r.done()) {
    Key key{};
    if (auto f = read_key(r, key)) return f;
    const FieldDescriptor* field = d.FindFieldByNumber(static_cast<int>(key.number));
    if (!field) {
      if (key.wire_type == kEndGroup) return Failure{"unexpected end group tag", {}};
      if (auto f = skip_field(r, key, budget)) return f;
      continue;
    }
    if (auto f = check_field(*field, r, key.wire_type, budget)) {
      f->path.emplace_back(d.name(), field->name());
      return f;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_encoding(const Descriptor& message, std::string_view bytes) {
  auto failure = check_message(message, bytes, kDecodeNestingBudget);
  if (!failure) return std::nullopt;
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [msg, field] : failure->path) text += fmt::format("{}.{}: ", msg, field);
  text += failure->text;
  return text;
}

}  // namespace tavro::wire
