#include "encoders/testing/open_clip_checkpoint.h"

#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/model/safetensors.h"
#include "lora/var_store.h"
#include "platform/tokenizers/testing/fixtures.h"

namespace tavro::encoders::testing {

std::map<std::string, at::Tensor> read_f64_tensors(const std::filesystem::path& file) {
  std::map<std::string, at::Tensor> out;
  auto header = model::SafetensorsFile::open(file);
  EXPECT_TRUE(header.has_value()) << file;
  auto store = lora::safetensors_store({file});
  EXPECT_TRUE(store.has_value()) << file;
  if (!header || !store) return out;
  for (const auto& t : header->header().tensors) {
    std::vector<std::int64_t> shape(t.shape.begin(), t.shape.end());
    auto got = (*store)->get(t.name, shape, std::nullopt, at::kDouble, at::kCPU);
    EXPECT_TRUE(got.has_value()) << t.name;
    if (got) out.emplace(t.name, got->clone());
  }
  return out;
}

bool run_reference_script(std::string_view script, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string command = fmt::format("/usr/bin/python3 {}/encoders/testing/{} {}",
                                          TAVRO_SOURCE_ROOT, script, dir.string());
  const int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << command
                   << ": the reference needs Debian's python3-torch and python3-numpy "
                      "(installed by scripts/setup)";
  return rc == 0;
}

OpenClipCheckpoint write_open_clip_checkpoint(const std::filesystem::path& dir) {
  const bool written = run_reference_script("open_clip_reference.py", dir);
  OpenClipCheckpoint c;
  c.dir = dir;
  c.files = {dir / "open_clip_model.safetensors"};
  if (!written) return c;
  std::ifstream config(dir / "open_clip_config.json");
  c.config = nlohmann::json::parse(config);
  c.reference = read_f64_tensors(dir / "reference.safetensors");
  std::mt19937 rng(5);
  const auto merges =
      tokenizers::testing::clip_merges(tokenizers::testing::synthetic_text(rng, 20000));
  std::ofstream(dir / "bpe_simple_vocab_16e6.txt.gz", std::ios::binary)
      << tokenizers::testing::gzip(tokenizers::testing::clip_vocab_text(merges));
  return c;
}

}  // namespace tavro::encoders::testing
