#pragma once

// Pieces of the IPC stream framing shared by the writer and the reader
// (internal to platform/arrow): the message prefix, body alignment, and the
// limits both sides enforce.

#include <cstdint>
#include <span>
#include <string>

#include "platform/arrow/format/Message_generated.h"
#include "platform/arrow/format/Schema_generated.h"

namespace tavro::arrow::ipc {

namespace fb = org::apache::arrow::flatbuf;

inline constexpr std::uint32_t kContinuation = 0xFFFFFFFFu;
inline constexpr std::int64_t kBodyAlignment = 64;
// Metadata larger than this is refused before anything is allocated for it.
inline constexpr std::int64_t kMaxMetadataBytes = 64 * 1024 * 1024;
inline constexpr int kMaxDepth = 64;

inline std::int64_t pad_to(std::int64_t n, std::int64_t a) {
  return (n + a - 1) / a * a;
}

// Appends the continuation marker, the padded length and the metadata
// padded to 8 bytes.
void append_metadata(const std::string& metadata, std::string& out);

// The verified Message flatbuffer, or nullptr with the reason in `error`.
const fb::Message* parse_message(std::span<const std::uint8_t> metadata, std::string* error);

}  // namespace tavro::arrow::ipc
