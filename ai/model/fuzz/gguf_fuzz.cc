// libFuzzer entry for the GGUF header reader: any bytes must give a header
// or a refusal, never a crash, and never an allocation the file cannot
// back. A header that reads must place every whole-block tensor inside the
// file, so a tensor can be read without a further check.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ai/model/gguf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavro::model;
  GgufMemorySource src(std::span<const std::uint8_t>(data, size));
  auto header = parse_gguf_header(src);
  if (!header) return 0;
  if (header->data_offset > size) __builtin_trap();
  volatile std::uint8_t sink = 0;
  for (const auto& t : header->tensors) {
    if (!t.whole_blocks) continue;
    std::uint64_t at = header->data_offset + t.offset;
    if (at > size || t.bytes > size - at) __builtin_trap();
    if (t.bytes > 0) sink = sink ^ data[at] ^ data[at + t.bytes - 1];
  }
  return 0;
}
