#include "platform/arrow/ipc_format.h"

#include "platform/arrow/ipc.h"

namespace tavro::arrow::ipc {

namespace {

void append_prefix(std::size_t metadata_size, std::string& out) {
  auto meta_len =
      static_cast<std::int32_t>(pad_to(static_cast<std::int64_t>(metadata_size) + 8, 8) - 8);
  std::uint32_t marker = kContinuation;
  out.append(reinterpret_cast<const char*>(&marker), 4);
  out.append(reinterpret_cast<const char*>(&meta_len), 4);
}

}  // namespace

void append_metadata(const std::string& metadata, std::string& out) {
  append_prefix(metadata.size(), out);
  out += metadata;
  out.append(
      static_cast<std::size_t>(pad_to(static_cast<std::int64_t>(metadata.size()) + 8, 8) - 8) -
          metadata.size(),
      '\0');
}

void append_framed(const EncodedMessage& m, std::string& out) {
  append_metadata(m.metadata, out);
  out += m.body;
}

void append_end_of_stream(std::string& out) {
  std::uint32_t marker = kContinuation, zero = 0;
  out.append(reinterpret_cast<const char*>(&marker), 4);
  out.append(reinterpret_cast<const char*>(&zero), 4);
}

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

}  // namespace tavro::arrow::ipc
