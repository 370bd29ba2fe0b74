#include "lora/adapter_files.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::lora {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

job::AdapterConfig config(std::uint64_t rank) {
  job::AdapterConfig c;
  c.model_type = "bert";
  c.lora_rank = rank;
  c.lora_alpha = 16;
  c.target_modules = {"query"};
  return c;
}

TEST(AdapterFiles, WriteReadBackAndReplace) {
  testing::TempDir root("adapter");
  auto dir = root.path() / "runs" / "a" / "final";
  TensorMap weights{{"enc.q.lora_a", at::randn({8, 16})},
                    {"enc.q.lora_b", at::randn({16, 8}).to(at::kBFloat16)}};
  ASSERT_OK(write_adapter_config(dir, weights, job::SavedAdapter{config(8)}));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "created owner-only";
  ASSERT_EQ(::stat((root.path() / "runs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto back = read_adapter_tensors(dir / kAdapterWeightsFile);
  ASSERT_OK(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_TRUE(at::equal(back->at("enc.q.lora_a"), weights.at("enc.q.lora_a")));
  EXPECT_TRUE(at::equal(back->at("enc.q.lora_b"), weights.at("enc.q.lora_b").to(at::kFloat)));
  auto saved = job::read_saved_adapter(slurp(dir / kAdapterConfigFile));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, job::SavedAdapter{config(8)});

  ASSERT_OK(write_adapter_config(dir, {{"x", at::zeros({2})}}, job::SavedAdapter{config(2)}));
  auto replaced = read_adapter_tensors(dir / kAdapterWeightsFile);
  ASSERT_OK(replaced);
  EXPECT_EQ(replaced->size(), 1u);
  EXPECT_EQ(std::get<job::AdapterConfig>(*job::read_saved_adapter(slurp(dir / kAdapterConfigFile)))
                .lora_rank,
            2u);
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "temporaries are gone";
  }
}

// A write that fails once the new weights are complete, before anything is
// renamed, leaves the previous pair as it was.
TEST(AdapterFiles, FailedWriteKeepsThePreviousPair) {
  testing::TempDir root("adapter");
  auto dir = root.path() / "ckpt";
  TensorMap old{{"s.lora_a", at::full({2, 4}, 1.0)}};
  ASSERT_OK(write_adapter_config(dir, old, job::SavedAdapter{config(2)}));
  std::string old_config = slurp(dir / kAdapterConfigFile);
  // Something in the way of the configuration's temporary file.
  std::filesystem::create_directories(dir / ".adapter_config.json.tmp" / "blocker");
  auto failed = write_adapter_config(dir, {{"s.lora_a", at::full({3, 4}, 2.0)}},
                                     job::SavedAdapter{config(3)});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().display().starts_with("I/O: cannot write"))
      << failed.error().display();
  EXPECT_EQ(slurp(dir / kAdapterConfigFile), old_config);
  auto weights = read_adapter_tensors(dir / kAdapterWeightsFile);
  ASSERT_OK(weights);
  EXPECT_TRUE(at::equal(weights->at("s.lora_a"), old.at("s.lora_a")));
  EXPECT_FALSE(std::filesystem::exists(dir / ".adapter.safetensors.tmp"));

  // An integer tensor cannot be stored: the tensor kind, nothing replaced.
  std::filesystem::remove_all(dir / ".adapter_config.json.tmp");
  auto ints =
      write_adapter_config(dir, {{"i", at::zeros({2}, at::kLong)}}, job::SavedAdapter{config(4)});
  ASSERT_FALSE(ints.has_value());
  EXPECT_EQ(ints.error().display(),
            "LoRA tensor: tensor `i`: dtype I64 is not stored in adapter files");
  EXPECT_EQ(slurp(dir / kAdapterConfigFile), old_config);
}

}  // namespace
}  // namespace tavro::lora
