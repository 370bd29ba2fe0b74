// libFuzzer entry for the safetensors header reader: any bytes, taken as a
// whole file, must give a header or a refusal, never a crash. A header that
// reads must keep every tensor's range inside the data section with exactly
// the bytes its shape and dtype need, so the loader can take the bytes on
// its word.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ai/model/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavro::model;
  if (size < 8) return 0;
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | data[i];
  if (n > size - 8) return 0;
  std::string_view json(reinterpret_cast<const char*>(data) + 8, n);
  std::uint64_t data_size = size - 8 - n;
  auto header = parse_safetensors_header(json, data_size, "fuzz.safetensors");
  if (!header) return 0;
  const std::uint8_t* base = data + 8 + n;
  volatile std::uint8_t sink = 0;
  for (const auto& t : header->tensors) {
    if (t.begin > t.end || t.end > data_size) __builtin_trap();
    if (saturating_mul(element_count(t.shape), stored_width(t.dtype)) != t.end - t.begin)
      __builtin_trap();
    if (t.end > t.begin) sink = sink ^ base[t.begin] ^ base[t.end - 1];
  }
  return 0;
}
