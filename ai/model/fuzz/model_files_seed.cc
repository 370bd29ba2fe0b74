// Writes the fuzz targets' starting inputs: small valid safetensors and
// GGUF files, from the writers the tests use.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "ai/model/safetensors.h"
#include "ai/model/testing/gguf_writer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <safetensors corpus> <gguf corpus>\n", argv[0]);
    return 2;
  }
  using namespace tavro::model;
  std::vector<std::uint8_t> a(24, 1), b(3, 2);
  std::vector<SafetensorsEntry> entries{{"w", SafetensorsDtype::F32, {2, 3}, a},
                                        {"b", SafetensorsDtype::U8, {3}, b}};
  if (!write_safetensors(std::filesystem::path(argv[1]) / "two.safetensors", entries)) return 1;
  if (!write_safetensors(std::filesystem::path(argv[1]) / "empty.safetensors", {})) return 1;

  auto write = [&](const char* name, const testing::GgufBuilder& g) {
    auto bytes = g.bytes();
    std::ofstream(std::filesystem::path(argv[2]) / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  write("meta.gguf", testing::GgufBuilder()
                         .meta_string("general.architecture", "bert")
                         .meta_u32("general.alignment", 32)
                         .tensor({"a", {32}, 2, {}})
                         .tensor({"b", {4, 2}, 0, {}}));
  write("kquant.gguf",
        testing::GgufBuilder().tensor({"q", {256}, 12, {}}).tensor({"h", {8}, 1, {}}));
  return 0;
}
