#include "ai/model/gguf_densify.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <random>

#include "ai/model/testing/gguf_writer.h"
#include "kernels/half_float.h"
#include "kernels/testing/random_blocks.h"
#include "tests/support/temp_dir.h"

namespace tavro::model {
namespace {

using kernels::BlockFormat;
using testing::GgufBuilder;
using testing::GgufTestTensor;

// GGUF type ids of the published format.
constexpr std::uint32_t kF32 = 0, kF16 = 1, kQ4_0 = 2, kQ5_0 = 6, kQ8_0 = 8, kQ4K = 12, kQ6K = 14,
                        kQ8K = 15;

// Points the system temporary directory at a folder of the test's own, so
// the scratch directories densification makes can be counted.
class ScratchRoot {
 public:
  explicit ScratchRoot(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~ScratchRoot() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++n;
    return n;
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

std::vector<std::uint8_t> f32_bytes(const std::vector<float>& v) {
  std::vector<std::uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

std::vector<std::uint8_t> f16_bytes(const std::vector<float>& v) {
  std::vector<std::uint8_t> out;
  for (float x : v) {
    auto h = kernels::f32_to_f16(x);
    out.push_back(static_cast<std::uint8_t>(h & 0xFF));
    out.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  return out;
}

std::vector<float> bf16_values(std::span<const std::uint8_t> bytes) {
  std::vector<float> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(kernels::bf16_to_f32(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8))));
  }
  return out;
}

std::vector<float> bf16_rounded(const std::vector<float>& v) {
  std::vector<float> out;
  for (float x : v) out.push_back(kernels::bf16_to_f32(kernels::f32_to_bf16(x)));
  return out;
}

std::vector<float> dequantized(BlockFormat format, const std::vector<std::uint8_t>& blocks) {
  std::vector<float> out(blocks.size() / kernels::block_layout(format).block_bytes *
                         kernels::block_layout(format).block_elements);
  EXPECT_TRUE(kernels::dequantize_blocks(format, blocks, out));
  return out;
}

// A one-layer ModernBERT checkpoint: the four layer linears in three block
// formats and F16, a bias the family never asks for, an F16 embedding and a
// quantized tensor outside the layers.
TEST(GgufDensify, KeepsLayerLinearsAndDensifiesTheRest) {
  tavro::testing::TempDir dir("gguf-densify");
  ScratchRoot scratch(dir.path() / "tmp");
  std::mt19937 rng(42);
  auto wqkv = kernels::testing::random_blocks(BlockFormat::Q4K, 3, rng, 10, 14);     // [3, 256]
  auto wi = kernels::testing::random_blocks(BlockFormat::Q8_0, 2 * 8, rng, 10, 14);  // [2, 256]
  auto wo = kernels::testing::random_blocks(BlockFormat::Q6K, 2, rng, 10, 14);       // [2, 256]
  auto extra = kernels::testing::random_blocks(BlockFormat::Q5_0, 2, rng, 10, 14);   // [64]
  std::vector<float> emb = {0.5f, -1.25f, 3.0f, 1e-3f, 7.0f, -0.0f, 2.5f, 100.0f};
  std::vector<float> attn_wo(256 * 2);
  for (std::size_t i = 0; i < attn_wo.size(); ++i) attn_wo[i] = static_cast<float>(i) / 64.0f;
  std::vector<float> bias = {1.0f, 2.0f, 3.0f};
  auto path = dir.path() / "model.gguf";
  GgufBuilder()
      .tensor({"model.embeddings.tok_embeddings.weight", {4, 2}, kF16, f16_bytes(emb)})
      .tensor({"model.layers.0.attn.Wqkv.weight", {256, 3}, kQ4K, wqkv})
      .tensor({"model.layers.0.attn.Wqkv.bias", {3}, kF32, f32_bytes(bias)})
      .tensor({"model.layers.0.attn.Wo.weight", {256, 2}, kF16, f16_bytes(attn_wo)})
      .tensor({"model.layers.0.mlp.Wi.weight", {256, 2}, kQ8_0, wi})
      .tensor({"model.layers.0.mlp.Wo.weight", {256, 2}, kQ6K, wo})
      .tensor({"extra.quantized", {64}, kQ5_0, extra})
      .write(path);

  std::filesystem::path scratch_dir;
  {
    auto w = densify_gguf(path, EncoderFamily::ModernBert, 1, ComputeDtype::BF16, "m");
    ASSERT_TRUE(w.has_value()) << w.error().display();
    scratch_dir = w->scratch_dir.path();
    EXPECT_EQ(w->densified_path, scratch_dir / "densified.safetensors");
    EXPECT_EQ(scratch_dir.parent_path(), dir.path() / "tmp");

    ASSERT_EQ(w->layers.size(), 4u);
    struct Kept {
      const char* path;
      std::optional<BlockFormat> format;  // none: dense
      std::vector<std::uint64_t> shape;
      const std::vector<std::uint8_t>* blocks;
    };
    const std::vector<Kept> kept = {
        {"model.layers.0.attn.Wqkv", BlockFormat::Q4K, {3, 256}, &wqkv},
        {"model.layers.0.attn.Wo", std::nullopt, {2, 256}, nullptr},
        {"model.layers.0.mlp.Wi", BlockFormat::Q8_0, {2, 256}, &wi},
        {"model.layers.0.mlp.Wo", BlockFormat::Q6K, {2, 256}, &wo},
    };
    for (const auto& k : kept) {
      SCOPED_TRACE(k.path);
      const auto& linear = w->layers.at(k.path);
      EXPECT_FALSE(linear.bias);
      if (k.format) {
        const auto* q =
            std::get_if<std::shared_ptr<const kernels::QuantizedWeight>>(&linear.weight);
        ASSERT_TRUE(q && *q);
        EXPECT_EQ((*q)->format, *k.format);
        EXPECT_EQ((*q)->shape, k.shape);
        EXPECT_EQ((*q)->blocks, *k.blocks);
      } else {
        const auto* d = std::get_if<std::shared_ptr<const DenseTensor>>(&linear.weight);
        ASSERT_TRUE(d && *d);
        EXPECT_EQ((*d)->dtype, SafetensorsDtype::BF16);
        EXPECT_EQ((*d)->shape, k.shape);
        EXPECT_EQ(bf16_values((*d)->bytes), bf16_rounded(attn_wo));
      }
    }

    auto file = SafetensorsFile::open(w->densified_path);
    ASSERT_TRUE(file.has_value()) << file.error();
    ASSERT_EQ(file->header().tensors.size(), 3u);
    struct Densified {
      const char* name;
      std::vector<std::uint64_t> shape;
      std::vector<float> values;
    };
    const std::vector<Densified> densified = {
        {"model.embeddings.tok_embeddings.weight", {2, 4}, bf16_rounded(emb)},
        {"model.layers.0.attn.Wqkv.bias", {3}, bias},
        {"extra.quantized", {64}, bf16_rounded(dequantized(BlockFormat::Q5_0, extra))},
    };
    for (const auto& want : densified) {
      SCOPED_TRACE(want.name);
      const auto* t = file->find(want.name);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->dtype, SafetensorsDtype::BF16);
      EXPECT_EQ(t->shape, want.shape);
      EXPECT_EQ(bf16_values(file->data(*t)), want.values);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(scratch_dir));
  EXPECT_EQ(scratch.entries(), 0u);
}

// A BERT layer's biases are kept with their linear, dense, and stay out of
// the densified file; with no layers everything is densified.
TEST(GgufDensify, BiasesTravelWithTheirLinear) {
  tavro::testing::TempDir dir("gguf-densify");
  ScratchRoot scratch(dir.path() / "tmp");
  std::mt19937 rng(7);
  GgufBuilder b;
  const char* suffixes[] = {".attention.self.query", ".attention.self.key",
                            ".attention.self.value", ".attention.output.dense",
                            ".intermediate.dense",   ".output.dense"};
  for (const char* s : suffixes) {
    std::string base = std::string("encoder.layer.0") + s;
    b.tensor({base + ".weight",
              {32, 2},
              kQ4_0,
              kernels::testing::random_blocks(BlockFormat::Q4_0, 2, rng, 10, 14)});
    b.tensor({base + ".bias", {2}, kF32, f32_bytes({0.25f, -4.0f})});
  }
  auto path = dir.path() / "model.gguf";
  b.write(path);

  auto w = densify_gguf(path, EncoderFamily::Bert, 1, ComputeDtype::F32, "m");
  ASSERT_TRUE(w.has_value()) << w.error().display();
  ASSERT_EQ(w->layers.size(), 6u);
  for (const auto& [name, linear] : w->layers) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(linear.bias);
    EXPECT_EQ(linear.bias->dtype, SafetensorsDtype::F32);
    EXPECT_EQ(linear.bias->bytes, f32_bytes({0.25f, -4.0f}));
  }
  auto file = SafetensorsFile::open(w->densified_path);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_TRUE(file->header().tensors.empty());

  auto all = densify_gguf(path, EncoderFamily::Bert, 0, ComputeDtype::F32, "m");
  ASSERT_TRUE(all.has_value()) << all.error().display();
  EXPECT_TRUE(all->layers.empty());
  auto all_file = SafetensorsFile::open(all->densified_path);
  ASSERT_TRUE(all_file.has_value());
  EXPECT_EQ(all_file->header().tensors.size(), 12u);
}

// The first failure ends densification with nothing left on disk, whether
// it comes before the scratch directory exists or after.
TEST(GgufDensify, FailuresLeaveNothingBehind) {
  tavro::testing::TempDir dir("gguf-densify");
  ScratchRoot scratch(dir.path() / "tmp");
  const std::string layer = "model.layers.0";
  auto layer_tensors = [&](GgufBuilder& b) {
    for (const char* s : {".attn.Wqkv", ".attn.Wo", ".mlp.Wi", ".mlp.Wo"}) {
      b.tensor({layer + s + ".weight", {32, 1}, kQ8_0, {}});
    }
  };
  struct Case {
    const char* what;
    std::function<void(GgufBuilder&)> extra;
    std::string text;
  };
  const auto p = (dir.path() / "model.gguf").string();
  const std::vector<Case> cases = {
      {"a refused type outside the layers",
       [](GgufBuilder& b) {
         b.tensor({"pooler.dense.weight", {256}, kQ8K, {}});
       },
       "Model error: m: GGUF tensor 'pooler.dense.weight' in " + p +
           " has unsupported dtype Q8K — expected a k-quant format (q4_0..q6k) or F32/F16/BF16"},
      {"a tensor that is not whole blocks, read after the scratch directory exists",
       [](GgufBuilder& b) {
         b.tensor({"odd", {33}, kQ4_0, {}});
       },
       "Model error: m: failed to read GGUF tensor 'odd': 33 values are not a whole number of "
       "Q4_0 blocks of 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GgufBuilder b;
    layer_tensors(b);
    c.extra(b);
    b.write(p);
    auto w = densify_gguf(p, EncoderFamily::ModernBert, 1, ComputeDtype::F16, "m");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().display(), c.text);
    EXPECT_EQ(scratch.entries(), 0u);
  }
  auto missing = densify_gguf(dir.path() / "absent.gguf", EncoderFamily::ModernBert, 1,
                              ComputeDtype::F16, "m");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "Model error: m: failed to open " +
                                           (dir.path() / "absent.gguf").string() +
                                           ": No such file or directory");
}

}  // namespace
}  // namespace tavro::model
