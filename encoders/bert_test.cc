#include "encoders/bert.h"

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

EncoderResult<BertModel> load(const TextCheckpoint& ckpt,
                              EncoderLoadOptions options = EncoderLoadOptions::text_defaults(),
                              std::shared_ptr<lora::VarMap> vars = nullptr) {
  return testing::load_tower<BertModel>(ckpt, std::move(options), std::move(vars));
}

using testing::max_diff;

TEST(BertEncoder, HiddenStatesAndEveryPoolingMatchTorch) {
  tavro::testing::TempDir dir("bert-ref");
  BertShape shape;
  auto ckpt = testing::write_bert_checkpoint(dir.path() / "m", shape, "", 7);
  auto batch = testing::token_batch({5, 17, 64}, 64, shape.vocab, 3);
  auto ref = testing::torch_reference("bert", testing::reference_inputs(ckpt, batch, shape));
  ASSERT_EQ(ref.count("hidden"), 1u);

  auto model = load(ckpt);
  ASSERT_OK(model);
  auto hidden = model->forward(batch.ids, batch.mask);
  ASSERT_OK(hidden);
  EXPECT_LT(max_diff(*hidden, ref["hidden"]), 1e-5);

  testing::expect_every_tower_pooling<BertModel>(ckpt, batch, ref);

  // A row's real-token states do not depend on the padding after it.
  auto alone = model->forward(batch.ids.narrow(0, 0, 1).narrow(1, 0, 5),
                              batch.mask.narrow(0, 0, 1).narrow(1, 0, 5));
  ASSERT_OK(alone);
  EXPECT_LT(max_diff(*alone, hidden->narrow(0, 0, 1).narrow(1, 0, 5)), 1e-5);
}

TEST(BertEncoder, LoadingNamesAndRefusals) {
  tavro::testing::TempDir dir("bert-load");
  BertShape shape;
  auto bare = testing::write_bert_checkpoint(dir.path() / "bare", shape, "", 1);
  auto prefixed = testing::write_bert_checkpoint(dir.path() / "prefixed", shape, "bert.", 1);
  auto batch = testing::token_batch({5, 9}, 9, shape.vocab, 2);
  auto a = load(bare);
  auto b = load(prefixed);
  ASSERT_OK(a);
  ASSERT_OK(b);
  auto ha = a->forward(batch.ids, batch.mask);
  auto hb = b->forward(batch.ids, batch.mask);
  ASSERT_OK(ha);
  ASSERT_OK(hb);
  EXPECT_EQ(max_diff(*ha, *hb), 0.0);

  // Both forms in one file: only the prefixed names are read.
  {
    auto other = testing::write_bert_checkpoint(dir.path() / "other", shape, "", 99);
    lora::TensorMap both;
    for (const auto& [k, v] : other.tensors) both[k] = v;
    for (const auto& [k, v] : bare.tensors) both["bert." + k] = v;
    ASSERT_OK(lora::write_adapter_tensors(other.files[0], both));
    auto c = load(other);
    ASSERT_OK(c);
    auto hc = c->forward(batch.ids, batch.mask);
    ASSERT_OK(hc);
    EXPECT_EQ(max_diff(*ha, *hc), 0.0);
  }

  struct Case {
    std::string name;
    std::function<void(TextCheckpoint&)> edit;
    std::string_view kind_text;  // a piece of the error's display
  };
  auto drop = [](std::string tensor) {
    return [tensor](TextCheckpoint& c) {
      c.tensors.erase(tensor);
      ASSERT_OK(lora::write_adapter_tensors(c.files[0], c.tensors));
    };
  };
  auto config = [](std::string text) {
    return [text](TextCheckpoint& c) { std::ofstream(c.dir / "config.json") << text; };
  };
  const Case cases[] = {
      {"missing", drop("encoder.layer.1.attention.self.value.bias"),
       "encoder.layer.1.attention.self.value.bias"},
      {"wrong_shape",
       [](TextCheckpoint& c) {
         c.tensors["encoder.layer.0.intermediate.dense.weight"] = at::zeros({64, 128});
         ASSERT_OK(lora::write_adapter_tensors(c.files[0], c.tensors));
       },
       "encoder.layer.0.intermediate.dense.weight"},
      {"activation", [](TextCheckpoint&) {}, "hidden_act to string \"relu\""},
      {"config", config(R"({"hidden_size": 64})"),
       "Failed to parse BERT config: missing field `num_hidden_layers`"},
  };
  for (const Case& c : cases) {
    auto ckpt = testing::write_bert_checkpoint(
        dir.path() / c.name, shape, "", 1, c.name == "activation" ? R"("hidden_act": "relu")" : "");
    c.edit(ckpt);
    auto got = load(ckpt);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().display().find(c.kind_text), std::string::npos)
        << c.name << ": " << got.error().display();
  }
  // The activation is refused before any weight is read.
  auto no_weights =
      testing::write_bert_checkpoint(dir.path() / "act2", shape, "", 1, R"("hidden_act": "relu")");
  std::filesystem::remove(no_weights.files[0]);
  auto act = load(no_weights);
  ASSERT_FALSE(act.has_value());
  EXPECT_NE(act.error().display().find("hidden_act"), std::string::npos);
  EXPECT_TRUE(load(testing::write_bert_checkpoint(dir.path() / "gelu", shape, "", 1,
                                                  R"("hidden_act": "gelu")"))
                  .has_value());
}

TEST(BertEncoder, SequenceLimitAndAttentionCascade) {
  tavro::testing::TempDir dir("bert-seq");
  BertShape shape;
  auto model = load(testing::write_bert_checkpoint(dir.path() / "m", shape, "", 1));
  ASSERT_OK(model);
  auto full = testing::token_batch({64}, 64, shape.vocab, 1);
  ASSERT_OK(model->forward(full.ids, full.mask));
  auto over = testing::token_batch({65}, 65, shape.vocab, 1);
  auto refused = model->forward(over.ids, over.mask);
  ASSERT_FALSE(refused.has_value());
  const auto* too_long = refused.error().as<EncoderError::SequenceTooLong>();
  ASSERT_NE(too_long, nullptr);
  EXPECT_EQ(too_long->length, 65u);
  EXPECT_EQ(too_long->max_position_embeddings, 64u);
  EXPECT_EQ(refused.error().display(),
            "Sequence length 65 exceeds model's max_position_embeddings 64");

  // Head width 64 passes the fused block's checks; 32 fails on its width.
  // On the CPU both run the eager composition.
  auto sixteen = testing::token_batch({16}, 16, shape.vocab, 1);
  std::vector<AttentionTrace> traces;
  ASSERT_OK(model->forward(sixteen.ids, sixteen.mask, &traces));
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].block_reason, "domain_ok");
  EXPECT_EQ(traces[0].mem_efficient_reason, "seq_within_attention_block_max_seq");
  BertShape narrow = shape;
  narrow.heads = 2;
  auto two_heads = load(testing::write_bert_checkpoint(dir.path() / "n", narrow, "", 1));
  ASSERT_OK(two_heads);
  ASSERT_OK(two_heads->forward(sixteen.ids, sixteen.mask, &traces));
  EXPECT_EQ(traces[1].block_reason, "head_dim_is_attention_block_fixed_head_dim");
  EXPECT_EQ(traces[1].path, AttentionPath::Eager);
}

lora::LoraSettings lora_settings(std::vector<std::string> targets) {
  lora::LoraSettings s;
  s.target_modules = std::move(targets);
  s.lora_rank = 4;
  s.lora_alpha = 8;
  s.init_seed = 5;
  s.dropout = 0.1f;
  s.dropout_seed = 9;
  return s;
}

TEST(BertEncoder, AdapterTargetsWalksAndRoundTrips) {
  tavro::testing::TempDir dir("bert-lora");
  BertShape shape;
  auto ckpt = testing::write_bert_checkpoint(dir.path() / "m", shape, "", 1);
  struct Case {
    std::vector<std::string> targets;
    std::vector<std::string_view> adapted;
  };
  const Case cases[] = {
      {{"query", "value"}, {"query", "value"}},
      {{"dense"}, {"dense", "intermediate_dense", "output_dense"}},
      {{"all-linear"}, {"query", "key", "value", "dense", "intermediate_dense", "output_dense"}},
  };
  for (const Case& c : cases) {
    auto options = EncoderLoadOptions::text_defaults();
    options.lora = lora_settings(c.targets);
    auto model = load(ckpt, options);
    ASSERT_OK(model);
    testing::expect_adapted_sites(*model, 2, c.adapted);
  }

  // Export, then import into a fresh tower and load from the file: equal
  // adapters and equal outputs.
  auto options = EncoderLoadOptions::text_defaults();
  options.lora = lora_settings({"query", "value"});
  auto vars = std::make_shared<lora::VarMap>();
  auto trained = load(ckpt, options, vars);
  ASSERT_OK(trained);
  auto exported = trained->named_adapter_tensors();
  ASSERT_OK(exported);
  at::Generator gen = at::detail::createCPUGenerator(11);
  for (auto& [k, v] : *exported) v = at::randn(v.sizes(), gen) * 0.1;
  ASSERT_OK(trained->import_adapter_tensors(*exported));
  auto walk = trained->trainable_tensors();
  ASSERT_EQ(walk.size(), 8u);
  EXPECT_TRUE(walk[0].equal((*exported)["layer.0.query.lora_a"]));
  EXPECT_TRUE(walk[3].equal((*exported)["layer.0.value.lora_b"]));
  EXPECT_TRUE(walk[4].equal((*exported)["layer.1.query.lora_a"]));
  trained->set_training(false);
  auto batch = testing::token_batch({5, 12}, 12, shape.vocab, 4);
  auto base_model = load(ckpt);
  ASSERT_OK(base_model);
  auto plain = base_model->forward(batch.ids, batch.mask);
  auto adapted = trained->forward(batch.ids, batch.mask);
  ASSERT_OK(plain);
  ASSERT_OK(adapted);
  EXPECT_GT(max_diff(*plain, *adapted), 1e-3);

  auto fresh = load(ckpt, options);
  ASSERT_OK(fresh);
  ASSERT_OK(fresh->import_adapter_tensors(*exported));
  fresh->set_training(false);
  auto again = fresh->forward(batch.ids, batch.mask);
  ASSERT_OK(again);
  EXPECT_LT(max_diff(*again, *adapted), 1e-6);

  auto file = dir.path() / "adapter.safetensors";
  ASSERT_OK(lora::write_adapter_tensors(file, *exported));
  auto from_file_options = options;
  from_file_options.adapter_path = file;
  auto from_file = load(ckpt, from_file_options);
  ASSERT_OK(from_file);
  from_file->set_training(false);
  auto read_back = from_file->forward(batch.ids, batch.mask);
  ASSERT_OK(read_back);
  EXPECT_LT(max_diff(*read_back, *adapted), 1e-6);

  // Dropout positions round-trip under "<layer name>.dropout".
  trained->set_training(true);
  ASSERT_OK(trained->forward(batch.ids, batch.mask));
  auto positions = trained->dropout_positions();
  ASSERT_EQ(positions.size(), 4u);
  ASSERT_EQ(positions.count("layer.1.value.dropout"), 1u);
  EXPECT_GT(positions["layer.1.value.dropout"], 0u);
  fresh->restore_dropout_positions(positions);
  EXPECT_EQ(fresh->dropout_positions(), positions);
}

}  // namespace
}  // namespace tavro::encoders
