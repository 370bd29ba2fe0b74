#pragma once

// The strict reading of a request message, run before the protobuf parser.
// protobuf C++ keeps a field whose wire type does not match its declaration
// as an unknown field and accepts invalid UTF-8 in some builds; a request the
// server takes must instead be a valid encoding of its declared message. The
// check walks the bytes against the message's descriptor, with a nesting
// budget of 100 levels, and names the failure and the path of message and
// field names at which it occurred, innermost first:
//   "failed to decode Protobuf message: Inner.field: Outer.field: <text>"
// A message that passes the check parses with ParseFromArray to the same
// values. Enum numbers are not checked here: an unknown number is refused by
// the conversion that reads the field, with a text that names it.

#include <optional>
#include <string>
#include <string_view>

namespace google::protobuf {
class Descriptor;
}

namespace tavro::wire {

inline constexpr int kDecodeNestingBudget = 100;

// The full status message of the failure, or nothing when the bytes are a
// valid encoding of `message`.
std::optional<std::string> check_encoding(const google::protobuf::Descriptor& message,
                                          std::string_view bytes);

}  // namespace tavro::wire
