#include "platform/flight/flight_message.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/support/slice.h>

namespace tavro::flight {
namespace {

// FlightData field tags (field number << 3 | length-delimited).
constexpr std::uint32_t kDataHeaderTag = (2u << 3) | 2u;
constexpr std::uint32_t kDataBodyTag = (1000u << 3) | 2u;

// Pieces smaller than this are copied next to their neighbours: a slice of
// its own costs gRPC a reference count and an iovec, and copying a few
// kilobytes costs less.
constexpr std::int64_t kMinReferencedBytes = 16 * 1024;

void append_varint(std::uint64_t v, std::string& out) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Each referenced slice holds its own reference to the owner; gRPC drops
// the slice (and with it that reference) from whichever thread finishes
// with it.
void release_owner(void* owner) {
  delete static_cast<std::shared_ptr<const void>*>(owner);
}

}  // namespace

FlightMessage wire_message(const FlightData& data) {
  grpc::Slice slice(data.ByteSizeLong());
  data.SerializeWithCachedSizesToArray(const_cast<std::uint8_t*>(slice.begin()));
  return grpc::ByteBuffer(&slice, 1);
}

FlightMessage wire_message(const arrow::ipc::ReferencedMessage& message) {
  static const char kZeros[64] = {};
  std::vector<grpc::Slice> slices;
  std::string copied;
  copied.reserve(message.metadata.size() + 32);
  append_varint(kDataHeaderTag, copied);
  append_varint(message.metadata.size(), copied);
  copied += message.metadata;
  append_varint(kDataBodyTag, copied);
  append_varint(static_cast<std::uint64_t>(message.body_size), copied);
  auto flush = [&] {
    if (copied.empty()) return;
    slices.emplace_back(copied);
    copied.clear();
  };
  for (const auto& piece : message.pieces) {
    if (piece.size >= kMinReferencedBytes) {
      flush();
      slices.emplace_back(const_cast<std::uint8_t*>(piece.data),
                          static_cast<std::size_t>(piece.size), &release_owner,
                          new std::shared_ptr<const void>(message.owner));
    } else if (piece.size > 0) {
      copied.append(reinterpret_cast<const char*>(piece.data),
                    static_cast<std::size_t>(piece.size));
    }
    for (std::int64_t left = piece.padding; left > 0;) {
      auto n = std::min<std::int64_t>(left, sizeof kZeros);
      copied.append(kZeros, static_cast<std::size_t>(n));
      left -= n;
    }
  }
  flush();
  return grpc::ByteBuffer(slices.data(), slices.size());
}

}  // namespace tavro::flight
