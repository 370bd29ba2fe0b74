#include "encoders/encoder.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "encoders/testing/text_checkpoints.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::encoders {
namespace {

TEST(EncoderInterface, TextTowersRefuseOtherModalitiesAndFacts) {
  tavro::testing::TempDir dir("encoder");
  testing::BertShape shape;
  auto options = EncoderLoadOptions::text_defaults();
  options.lora.target_modules = {"all-linear"};
  options.lora.lora_rank = 2;
  options.lora.lora_alpha = 4;
  auto bert_ckpt = testing::write_bert_checkpoint(dir.path() / "b", shape, "", 1);
  auto distil_ckpt = testing::write_distilbert_checkpoint(dir.path() / "d", shape, 1);
  auto modern_ckpt =
      testing::write_modernbert_checkpoint(dir.path() / "m", testing::ModernBertShape{}, "", 1);
  auto vars = [] { return std::make_shared<lora::VarMap>(); };
  std::vector<Encoder> encoders;
  auto bert = BertModel::load_dir(options, bert_ckpt.dir, bert_ckpt.files, at::kCPU, vars());
  ASSERT_OK(bert);
  encoders.emplace_back(std::move(*bert));
  auto distil =
      DistilBertModel::load_dir(options, distil_ckpt.dir, distil_ckpt.files, at::kCPU, vars());
  ASSERT_OK(distil);
  encoders.emplace_back(std::move(*distil));
  auto modern =
      ModernBertModel::load_dir(options, modern_ckpt.dir, modern_ckpt.files, at::kCPU, vars());
  ASSERT_OK(modern);
  encoders.emplace_back(std::move(*modern));
  const std::size_t slots[] = {2 * 6, 2 * 6, 3 * 4};
  for (std::size_t e = 0; e < encoders.size(); ++e) {
    Encoder& enc = encoders[e];
    EXPECT_EQ(enc.modality(), Modality::Text);
    auto image = enc.encode(ImageInput{at::zeros({1, 3, 4, 4})});
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().display().find("encoder modality mismatch: this encoder consumes "
                                           "text input, but a image batch was supplied") !=
                  std::string::npos,
              true)
        << image.error().display();
    auto mel = enc.num_mel_bins();
    ASSERT_FALSE(mel.has_value());
    EXPECT_NE(mel.error().display().find(
                  "num_mel_bins is a preprocessing property of audio encoders and this encoder "
                  "consumes text input"),
              std::string::npos);
    EXPECT_FALSE(enc.image_size().has_value());
    auto max = enc.max_seq_length();
    ASSERT_OK(max);
    EXPECT_EQ(*max, 64u);
    auto probe = enc.probe_input(at::kCPU);
    ASSERT_OK(probe);
    auto embedded = enc.encode(*probe);
    ASSERT_OK(embedded);
    EXPECT_EQ(embedded->sizes(), (std::vector<std::int64_t>{1, 64}));
    EXPECT_EQ(enc.trainable_vars().size(), 2 * slots[e]);
    auto exported = enc.export_adapter_tensors();
    ASSERT_OK(exported);
    EXPECT_EQ(exported->size(), 2 * slots[e]);
    ASSERT_OK(enc.import_adapter_tensors(*exported));
  }
}

}  // namespace
}  // namespace tavro::encoders
