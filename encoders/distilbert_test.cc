#include "encoders/distilbert.h"

#include <fstream>

#include <ATen/ATen.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "encoders/testing/text_checkpoints.h"
#include "encoders/testing/torch_reference.h"
#include "lora/adapter_files.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::encoders {
namespace {

using testing::BertShape;
using testing::TextCheckpoint;

EncoderResult<DistilBertModel> load(
    const TextCheckpoint& ckpt, EncoderLoadOptions options = EncoderLoadOptions::text_defaults(),
    std::shared_ptr<lora::VarMap> vars = nullptr) {
  return testing::load_tower<DistilBertModel>(ckpt, std::move(options), std::move(vars));
}

using testing::max_diff;

TEST(DistilBertEncoder, HiddenStatesAndEveryPoolingMatchTorch) {
  tavro::testing::TempDir dir("distil-ref");
  BertShape shape;
  auto ckpt = testing::write_distilbert_checkpoint(dir.path() / "m", shape, 7);
  auto batch = testing::token_batch({5, 17, 64}, 64, shape.vocab, 3);
  auto ref = testing::torch_reference("distilbert", testing::reference_inputs(ckpt, batch, shape));
  ASSERT_EQ(ref.count("hidden"), 1u);
  auto model = load(ckpt);
  ASSERT_OK(model);
  std::vector<AttentionTrace> traces;
  auto hidden = model->forward(batch.ids, batch.mask, &traces);
  ASSERT_OK(hidden);
  EXPECT_LT(max_diff(*hidden, ref["hidden"]), 1e-5);
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].block_reason, "domain_ok");

  testing::expect_every_tower_pooling<DistilBertModel>(ckpt, batch, ref);
  auto alone = model->forward(batch.ids.narrow(0, 1, 1).narrow(1, 0, 17),
                              batch.mask.narrow(0, 1, 1).narrow(1, 0, 17));
  ASSERT_OK(alone);
  EXPECT_LT(max_diff(*alone, hidden->narrow(0, 1, 1).narrow(1, 0, 17)), 1e-5);

  auto over = testing::token_batch({65}, 65, shape.vocab, 1);
  auto refused = model->forward(over.ids, over.mask);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().as<EncoderError::SequenceTooLong>(), nullptr);
}

TEST(DistilBertEncoder, LoadRefusals) {
  tavro::testing::TempDir dir("distil-load");
  BertShape shape;
  auto rename = [](std::string from, std::string to) {
    return [from, to](TextCheckpoint& c) {
      auto node = c.tensors.extract(from);
      node.key() = to;
      c.tensors.insert(std::move(node));
      ASSERT_OK(lora::write_adapter_tensors(c.files[0], c.tensors));
    };
  };
  struct Case {
    std::string name;
    std::string extra_config;
    std::function<void(TextCheckpoint&)> edit;
    std::string_view error;  // empty: loads
  };
  const Case cases[] = {
      {"legacy_embeddings", "",
       [&](TextCheckpoint& c) {
         rename("distilbert.embeddings.LayerNorm.weight",
                "distilbert.embeddings.LayerNorm.gamma")(c);
         rename("distilbert.embeddings.LayerNorm.bias", "distilbert.embeddings.LayerNorm.beta")(c);
       },
       ""},
      {"legacy_layer", "",
       rename("distilbert.transformer.layer.0.sa_layer_norm.weight",
              "distilbert.transformer.layer.0.sa_layer_norm.gamma"),
       "distilbert.transformer.layer.0.sa_layer_norm.weight"},
      {"missing", "",
       [](TextCheckpoint& c) {
         c.tensors.erase("distilbert.transformer.layer.1.ffn.lin2.bias");
         ASSERT_OK(lora::write_adapter_tensors(c.files[0], c.tensors));
       },
       "distilbert.transformer.layer.1.ffn.lin2.bias"},
      {"heads", "\"n_heads\": 10", [](TextCheckpoint&) {},
       "hidden_size 64 not divisible by num_attention_heads 10"},
      {"no_heads", "\"n_heads\": 0", [](TextCheckpoint&) {},
       "hidden_size 64 not divisible by num_attention_heads 0"},
      {"activation", "\"activation\": \"relu\"", [](TextCheckpoint&) {},
       "activation to string \"relu\""},
  };
  for (const Case& c : cases) {
    auto ckpt = testing::write_distilbert_checkpoint(dir.path() / c.name, shape, 1, c.extra_config);
    c.edit(ckpt);
    auto got = load(ckpt);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().display().find(c.error), std::string::npos)
        << c.name << ": " << got.error().display();
  }
}

TEST(DistilBertEncoder, AdaptersUseOneLayerNameEverywhere) {
  tavro::testing::TempDir dir("distil-lora");
  BertShape shape;
  auto ckpt = testing::write_distilbert_checkpoint(dir.path() / "m", shape, 1);
  auto options = EncoderLoadOptions::text_defaults();
  options.lora.target_modules = {"q_lin"};
  options.lora.lora_rank = 4;
  options.lora.lora_alpha = 8;
  options.lora.dropout = 0.1f;
  auto vars = std::make_shared<lora::VarMap>();
  auto model = load(ckpt, options, vars);
  ASSERT_OK(model);
  // Created, exported and named for dropout under "layer.{i}.q_lin".
  std::vector<std::string> created;
  for (const auto& [k, v] : vars->all()) created.push_back(k);
  const std::vector<std::string> expected = {"layer.0.q_lin.lora_a", "layer.0.q_lin.lora_b",
                                             "layer.1.q_lin.lora_a", "layer.1.q_lin.lora_b"};
  EXPECT_EQ(created, expected);
  auto exported = model->named_adapter_tensors();
  ASSERT_OK(exported);
  std::vector<std::string> names;
  for (auto& [k, v] : *exported) names.push_back(k);
  EXPECT_EQ(names, expected);
  auto batch = testing::token_batch({5, 9}, 9, shape.vocab, 2);
  ASSERT_OK(model->forward(batch.ids, batch.mask));
  auto positions = model->dropout_positions();
  EXPECT_EQ(positions.count("layer.0.q_lin.dropout"), 1u);

  // The exported file serves a fresh tower.
  at::Generator gen = at::detail::createCPUGenerator(3);
  for (auto& [k, v] : *exported) v = at::randn(v.sizes(), gen) * 0.1;
  ASSERT_OK(model->import_adapter_tensors(*exported));
  model->set_training(false);
  auto trained = model->forward(batch.ids, batch.mask);
  ASSERT_OK(trained);
  auto file = dir.path() / "adapter.safetensors";
  ASSERT_OK(lora::write_adapter_tensors(file, *exported));
  options.adapter_path = file;
  auto served = load(ckpt, options);
  ASSERT_OK(served);
  served->set_training(false);
  auto again = served->forward(batch.ids, batch.mask);
  ASSERT_OK(again);
  EXPECT_LT(max_diff(*again, *trained), 1e-6);
  auto plain = load(ckpt);
  ASSERT_OK(plain);
  auto base = plain->forward(batch.ids, batch.mask);
  ASSERT_OK(base);
  EXPECT_GT(max_diff(*base, *trained), 1e-3);
}

}  // namespace
}  // namespace tavro::encoders
