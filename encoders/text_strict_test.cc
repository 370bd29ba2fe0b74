// The text towers with TAVRO_KERNELS_STRICT set (read once per process): a
// head width the fused attention block cannot take is refused naming the op
// and the predicate, while the steps that only decline (the flash transport,
// the memory-efficient kernel) never refuse.

#include <functional>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "encoders/bert.h"
#include "encoders/distilbert.h"
#include "encoders/modernbert.h"
#include "encoders/testing/text_checkpoints.h"
#include "kernels/admission.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::encoders {
namespace {

using Forward = std::function<EncoderResult<at::Tensor>(const testing::TokenBatch&,
                                                        std::vector<AttentionTrace>*)>;

template <typename Model>
Forward loaded(const testing::TextCheckpoint& ckpt) {
  auto model = testing::load_tower<Model>(ckpt);
  EXPECT_TRUE(model.has_value()) << model.error().display();
  auto shared = std::make_shared<Model>(std::move(*model));
  return [shared](const testing::TokenBatch& batch, std::vector<AttentionTrace>* traces) {
    return shared->forward(batch.ids, batch.mask, traces);
  };
}

TEST(TextTowersStrict, NarrowHeadsRefusedWideHeadsRun) {
  ASSERT_TRUE(kernels::strict_admission());
  tavro::testing::TempDir dir("text-strict");
  auto towers = [&](std::uint64_t heads, const std::string& tag) {
    testing::BertShape bert;
    bert.heads = heads;
    testing::ModernBertShape modern;
    modern.heads = heads;
    modern.positions = 8192;
    return std::vector<std::pair<std::string, Forward>>{
        {"bert",
         loaded<BertModel>(testing::write_bert_checkpoint(dir.path() / ("b" + tag), bert, "", 1))},
        {"distilbert", loaded<DistilBertModel>(testing::write_distilbert_checkpoint(
                           dir.path() / ("d" + tag), bert, 1))},
        {"modernbert", loaded<ModernBertModel>(testing::write_modernbert_checkpoint(
                           dir.path() / ("m" + tag), modern, "", 1))},
    };
  };
  auto sixteen = testing::token_batch({16, 9}, 16, 100, 1);
  for (auto& [name, forward] : towers(1, "64")) {
    std::vector<AttentionTrace> traces;
    ASSERT_OK(forward(sixteen, &traces)) << name;
    ASSERT_FALSE(traces.empty()) << name;
    EXPECT_EQ(traces[0].block_reason, "domain_ok") << name;
  }
  // Past the fused block's longest sequence the memory-efficient kernel
  // takes ModernBERT's layers; its decline at short lengths refused nothing.
  auto modern_long = towers(1, "64l")[2].second;
  std::vector<AttentionTrace> traces;
  ASSERT_OK(modern_long(testing::token_batch({4500}, 4500, 100, 2), &traces));
  for (const auto& t : traces) EXPECT_EQ(t.path, AttentionPath::MemEfficient);

  for (auto& [name, forward] : towers(2, "32")) {
    auto refused = forward(sixteen, nullptr);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_TRUE(refused.error().is<EncoderError::Kernel>()) << name;
    EXPECT_EQ(refused.error().display(),
              "Kernel: fused op `attention_block_fused` refused in STRICT admission mode: "
              "predicate `head_dim_is_attention_block_fixed_head_dim` failed")
        << name;
  }
}

}  // namespace
}  // namespace tavro::encoders
