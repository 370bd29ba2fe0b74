#include "encoders/modernbert.h"
#include "encoders/modernbert_classifier.h"
#include "encoders/weight_loading.h"

#include <sys/resource.h>

#include <fstream>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "encoders/testing/text_checkpoints.h"
#include "encoders/testing/torch_reference.h"
#include "lora/adapter_files.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::encoders {
namespace {

using testing::ModernBertShape;
using testing::TextCheckpoint;

EncoderResult<ModernBertModel> load(
    const TextCheckpoint& ckpt, EncoderLoadOptions options = EncoderLoadOptions::text_defaults(),
    std::shared_ptr<lora::VarMap> vars = nullptr) {
  return testing::load_tower<ModernBertModel>(ckpt, std::move(options), std::move(vars));
}

// The largest difference over real tokens: padding positions carry no
// meaning.
double masked_diff(const at::Tensor& a, const at::Tensor& b, const at::Tensor& mask) {
  at::Tensor keep = mask.to(at::kDouble).unsqueeze(-1);
  return ((a.to(at::kDouble) - b.to(at::kDouble)) * keep).abs().max().item<double>();
}

TEST(ModernBertEncoder, HiddenStatesAndEveryPoolingMatchTorch) {
  tavro::testing::TempDir dir("modern-ref");
  ModernBertShape shape;
  auto ckpt = testing::write_modernbert_checkpoint(dir.path() / "m", shape, "", 7);
  // Rows below (5) and above (17, 64) the window of 8.
  auto batch = testing::token_batch({5, 17, 64}, 64, shape.vocab, 3);
  auto ref = testing::torch_reference(
      "modernbert", testing::modernbert_reference_inputs(ckpt, batch.ids, batch.mask, shape));
  ASSERT_EQ(ref.count("hidden"), 1u);
  auto model = load(ckpt);
  ASSERT_OK(model);
  EXPECT_EQ(model->local_window(), 4u);
  ASSERT_EQ(model->layers().size(), 3u);
  EXPECT_FALSE(model->layers()[0].window.has_value());
  EXPECT_EQ(model->layers()[1].window, 4u);
  EXPECT_FALSE(model->layers()[0].attn_norm.has_value());
  auto hidden = model->forward(batch.ids, batch.mask);
  ASSERT_OK(hidden);
  EXPECT_LT(masked_diff(*hidden, ref["hidden"], batch.mask), 1e-5);
  testing::expect_every_tower_pooling<ModernBertModel>(ckpt, batch, ref);
  at::Tensor ids17 = batch.ids.narrow(0, 1, 1).narrow(1, 0, 17);
  at::Tensor mask17 = batch.mask.narrow(0, 1, 1).narrow(1, 0, 17);
  auto alone = model->forward(ids17, mask17);
  ASSERT_OK(alone);
  EXPECT_LT(masked_diff(*alone, hidden->narrow(0, 1, 1).narrow(1, 0, 17), mask17), 1e-5);

  // The model. prefix reads the same tower.
  auto prefixed = testing::write_modernbert_checkpoint(dir.path() / "p", shape, "model.", 7);
  auto p = load(prefixed);
  ASSERT_OK(p);
  auto hp = p->forward(batch.ids, batch.mask);
  ASSERT_OK(hp);
  EXPECT_EQ((*hp - *hidden).abs().max().item<double>(), 0.0);
}

TEST(ModernBertEncoder, LoadAndForwardRefusals) {
  tavro::testing::TempDir dir("modern-load");
  ModernBertShape shape;
  struct Case {
    std::string name;
    std::string extra_config;
    std::string_view error;
  };
  const Case cases[] = {
      {"every", R"("global_attn_every_n_layers": 0)",
       "global_attn_every_n_layers must be > 0 (1 = every layer global)"},
      {"heads", R"("num_attention_heads": 10)",
       "hidden_size (64) must be divisible by num_attention_heads (10)"},
      {"dropout", R"("attention_dropout": 0.1)",
       "attention_dropout must be 0.0 (this port implements no attention dropout), got 0.1"},
      {"activation", R"("hidden_activation": "silu")", "hidden_activation to string \"silu\""},
      {"rope", R"("max_position_embeddings": 1099511627776)",
       "rotary tables of max_position_embeddings 1099511627776 x head_dim 64 exceed the limit"},
  };
  for (const Case& c : cases) {
    auto ckpt =
        testing::write_modernbert_checkpoint(dir.path() / c.name, shape, "", 1, c.extra_config);
    // Each refusal comes before any weight is read.
    std::filesystem::remove(ckpt.files[0]);
    auto got = load(ckpt);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().display().find(c.error), std::string::npos)
        << c.name << ": " << got.error().display();
    EXPECT_NE(got.error().as<EncoderError::Configuration>(), nullptr) << c.name;
  }
  auto ckpt = testing::write_modernbert_checkpoint(dir.path() / "ok", shape, "", 1);
  auto missing = ckpt;
  missing.tensors.erase("layers.2.mlp.Wi.weight");
  ASSERT_OK(lora::write_adapter_tensors(missing.files[0], missing.tensors));
  auto refused = load(missing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("layers.2.mlp.Wi.weight"), std::string::npos)
      << refused.error().display();

  ckpt = testing::write_modernbert_checkpoint(dir.path() / "ok2", shape, "", 1);
  auto model = load(ckpt);
  ASSERT_OK(model);
  auto batch = testing::token_batch({3, 4}, 4, shape.vocab, 1);
  auto wide_mask = at::ones({2, 5}, at::kLong);
  auto shape_refused = model->forward(batch.ids, wide_mask);
  ASSERT_FALSE(shape_refused.has_value());
  EXPECT_NE(shape_refused.error().display().find(
                "mask shape [2, 5] does not match input_ids shape [2, 4]"),
            std::string::npos);
  auto full = testing::token_batch({64}, 64, shape.vocab, 1);
  ASSERT_OK(model->forward(full.ids, full.mask));
  auto over = testing::token_batch({65}, 65, shape.vocab, 1);
  auto too_long = model->forward(over.ids, over.mask);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_NE(too_long.error().as<EncoderError::SequenceTooLong>(), nullptr);
}

TEST(ModernBertTransport, MaskAnalysisRowsAndBand) {
  auto holds = analyse_flash_mask(at::tensor({1, 1, 1, 0, 0, 1, 1, 1, 1, 1}).view({2, 5}));
  ASSERT_OK(holds);
  const auto* h = std::get_if<FlashHolds>(&*holds);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->lengths, (std::vector<std::uint64_t>{3, 5}));
  EXPECT_TRUE(h->gather.equal(at::tensor({0, 1, 2, 5, 6, 7, 8, 9}, at::kLong)));
  EXPECT_EQ(h->total, 8u);
  EXPECT_FALSE(h->dense);
  auto dense = analyse_flash_mask(at::ones({2, 3}));
  ASSERT_OK(dense);
  EXPECT_TRUE(std::get<FlashHolds>(*dense).dense);
  const std::pair<at::Tensor, std::string_view> declines[] = {
      {at::tensor({1, 0, 1}).view({1, 3}), "mask_is_prefix_every_row"},
      {at::tensor({1, 1, 0, 0}).view({2, 2}), "every_row_length_ge_1"},
  };
  for (const auto& [mask, reason] : declines) {
    auto got = analyse_flash_mask(mask);
    ASSERT_OK(got);
    const auto* d = std::get_if<FlashDeclined>(&*got);
    ASSERT_NE(d, nullptr) << reason;
    EXPECT_EQ(d->reason, reason);
    EXPECT_EQ(d->outcome, kernels::PredicateOutcome::DomainMiss);
  }
  auto cpu = decide_flash_admission(at::kCPU, at::kBFloat16, 64, at::ones({1, 3}));
  ASSERT_OK(cpu);
  EXPECT_EQ(std::get<FlashDeclined>(*cpu).reason, "device_is_cuda");

  at::Tensor x = at::randn({2, 5, 3});
  auto unpadded = unpad_rows(x, h->gather);
  ASSERT_OK(unpadded);
  EXPECT_EQ(unpadded->size(0), 8);
  auto repadded = repad_rows(*unpadded, h->gather, 2, 5);
  ASSERT_OK(repadded);
  at::Tensor expected = x.clone();
  expected[0].narrow(0, 3, 2).zero_();
  EXPECT_TRUE(repadded->equal(expected));

  auto band = sliding_window_band(4, 1, at::kCPU);
  ASSERT_OK(band);
  EXPECT_TRUE(band->equal(at::tensor({0.f, 0.f, -10000.f, -10000.f, 0.f, 0.f, 0.f, -10000.f,
                                      -10000.f, 0.f, 0.f, 0.f, -10000.f, -10000.f, 0.f, 0.f})
                              .view({1, 1, 4, 4})));
  BandCache cache;
  auto first = cache.get(4, 1, at::kCPU);
  auto second = cache.get(4, 1, at::kCPU);
  ASSERT_OK(first);
  ASSERT_OK(second);
  EXPECT_TRUE(first->is_same(*second));
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(ModernBertEncoder, BandCacheStaysBoundedOverManyLengths) {
  tavro::testing::TempDir dir("modern-bands");
  ModernBertShape shape;
  shape.positions = 400;
  shape.layers = 2;
  auto model = load(testing::write_modernbert_checkpoint(dir.path() / "m", shape, "", 1));
  ASSERT_OK(model);
  // The longest length first sets the peak one forward needs; 199 shorter
  // ones may then reuse that memory but not add to it. Bands kept for ever
  // would hold about 4 bytes x (400^3 - 200^3) / 3, some 70 MiB. One
  // thread keeps the 200 forwards quick on a busy machine.
  at::set_num_threads(1);
  auto run = [&](std::int64_t n) {
    auto batch = testing::token_batch({n}, n, shape.vocab, static_cast<std::uint64_t>(n));
    ASSERT_OK(model->forward(batch.ids, batch.mask));
    ASSERT_LE(model->cached_bands(), BandCache::kCapacity) << n;
  };
  run(400);
  run(400);
  long after_one = peak_rss_kib();
  for (std::int64_t n = 399; n > 200; --n) run(n);
  EXPECT_EQ(model->cached_bands(), BandCache::kCapacity);
  EXPECT_LT(peak_rss_kib() - after_one, 16 * 1024) << "peak grew by more than 16 MiB";
}

TEST(ModernBertEncoder, LongSequenceRunsMemoryEfficientWithoutMasks) {
  tavro::testing::TempDir dir("modern-long");
  ModernBertShape shape;
  shape.positions = 8192;
  auto model = load(testing::write_modernbert_checkpoint(dir.path() / "m", shape, "", 1));
  ASSERT_OK(model);
  auto batch = testing::token_batch({5000}, 5000, shape.vocab, 1);
  std::vector<AttentionTrace> traces;
  auto hidden = model->forward(batch.ids, batch.mask, &traces);
  ASSERT_OK(hidden);
  ASSERT_EQ(traces.size(), 3u);
  for (const auto& t : traces) EXPECT_EQ(t.path, AttentionPath::MemEfficient);
  EXPECT_EQ(model->cached_bands(), 0u);
  EXPECT_TRUE(hidden->isfinite().all().item<bool>());

  // The position limit itself runs; one token more is refused.
  auto limit = testing::token_batch({8192}, 8192, shape.vocab, 2);
  ASSERT_OK(model->forward(limit.ids, limit.mask));
  EXPECT_EQ(model->cached_bands(), 0u);
  auto over = testing::token_batch({8193}, 8193, shape.vocab, 2);
  auto refused = model->forward(over.ids, over.mask);
  ASSERT_FALSE(refused.has_value());
  const auto* too_long = refused.error().as<EncoderError::SequenceTooLong>();
  ASSERT_NE(too_long, nullptr);
  EXPECT_EQ(too_long->length, 8193u);
  EXPECT_EQ(too_long->max_position_embeddings, 8192u);
}

TEST(ModernBertEncoder, AdapterTargetsAndRoundTrip) {
  tavro::testing::TempDir dir("modern-lora");
  ModernBertShape shape;
  auto ckpt = testing::write_modernbert_checkpoint(dir.path() / "m", shape, "", 1);
  struct Case {
    std::vector<std::string> targets;
    std::vector<std::string_view> adapted;
  };
  const Case cases[] = {
      {{"Wqkv", "mlp.Wo"}, {"Wqkv", "mlp.Wo"}},
      {{"Wo"}, {"Wo", "mlp.Wo"}},
      {{"all-linear"}, {"Wqkv", "Wo", "Wi", "mlp.Wo"}},
  };
  for (const Case& c : cases) {
    auto options = EncoderLoadOptions::text_defaults();
    options.lora.target_modules = c.targets;
    options.lora.lora_rank = 4;
    options.lora.lora_alpha = 8;
    auto model = load(ckpt, options);
    ASSERT_OK(model);
    testing::expect_adapted_sites(*model, 3, c.adapted);
  }
  auto options = EncoderLoadOptions::text_defaults();
  options.lora.target_modules = {"Wqkv", "mlp.Wo"};
  options.lora.lora_rank = 4;
  options.lora.lora_alpha = 8;
  options.lora.dropout = 0.2f;
  options.lora.dropout_seed = 13;
  auto model = load(ckpt, options);
  ASSERT_OK(model);
  auto exported = model->named_adapter_tensors();
  ASSERT_OK(exported);
  at::Generator gen = at::detail::createCPUGenerator(3);
  for (auto& [k, v] : *exported) v = at::randn(v.sizes(), gen) * 0.1;
  ASSERT_OK(model->import_adapter_tensors(*exported));
  auto walk = model->trainable_tensors();
  EXPECT_TRUE(walk[0].equal((*exported)["layer.0.Wqkv.lora_a"]));
  EXPECT_TRUE(walk[2].equal((*exported)["layer.0.mlp.Wo.lora_a"]));
  model->set_training(false);
  auto batch = testing::token_batch({5, 12}, 12, shape.vocab, 2);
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
  EXPECT_LT(masked_diff(*again, *trained, batch.mask), 1e-6);

  // Dropout positions round-trip under "<layer name>.dropout": a tower
  // restored to another's positions draws the same masks next.
  model->set_training(true);
  ASSERT_OK(model->forward(batch.ids, batch.mask));
  ASSERT_OK(model->forward(batch.ids, batch.mask));
  auto positions = model->dropout_positions();
  ASSERT_EQ(positions.size(), 6u);
  ASSERT_EQ(positions.count("layer.2.mlp.Wo.dropout"), 1u);
  EXPECT_GT(positions["layer.2.mlp.Wo.dropout"], 0u);
  served->restore_dropout_positions(positions);
  EXPECT_EQ(served->dropout_positions(), positions);
  served->set_training(true);
  auto next = model->forward(batch.ids, batch.mask);
  auto restored = served->forward(batch.ids, batch.mask);
  ASSERT_OK(next);
  ASSERT_OK(restored);
  EXPECT_LT(masked_diff(*next, *restored, batch.mask), 1e-6);
  auto fresh = load(ckpt, options);
  ASSERT_OK(fresh);
  fresh->set_training(true);
  auto unrestored = fresh->forward(batch.ids, batch.mask);
  ASSERT_OK(unrestored);
  EXPECT_GT(masked_diff(*unrestored, *next, batch.mask), 1e-4);
}

TEST(ModernBertClassifier, LogitsMatchTorch) {
  tavro::testing::TempDir dir("modern-cls");
  ModernBertShape shape;
  auto ckpt = testing::write_modernbert_checkpoint(dir.path() / "m", shape, "model.", 5);
  lora::TensorMap file;
  for (const auto& [k, v] : ckpt.tensors) file["model." + k] = v;
  at::Generator gen = at::detail::createCPUGenerator(2);
  file["classifier.weight"] = at::randn({3, 64}, gen);
  file["classifier.bias"] = at::randn({3}, gen);
  ASSERT_OK(lora::write_adapter_tensors(ckpt.files[0], file));
  ckpt.tensors["classifier.weight"] = file["classifier.weight"];
  ckpt.tensors["classifier.bias"] = file["classifier.bias"];
  auto batch = testing::token_batch({5, 17, 1}, 17, shape.vocab, 3);
  auto ref = testing::torch_reference(
      "modernbert", testing::modernbert_reference_inputs(ckpt, batch.ids, batch.mask, shape));
  ASSERT_EQ(ref.count("logits"), 1u);
  auto encoder = load(ckpt);
  ASSERT_OK(encoder);
  auto source = open_checkpoint_source(ckpt.files, model::ComputeDtype::F32, at::kCPU);
  ASSERT_OK(source);
  auto wrong = attach_modernbert_classifier(*load(ckpt), 4, *source);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().display().find("classifier.weight"), std::string::npos);
  auto classifier = attach_modernbert_classifier(std::move(*encoder), 3, *source);
  ASSERT_OK(classifier);
  auto logits = modernbert_classify(*classifier, batch.ids, batch.mask);
  ASSERT_OK(logits);
  ASSERT_EQ(logits->sizes(), (std::vector<std::int64_t>{3, 3}));
  EXPECT_LT((*logits - ref["logits"]).abs().max().item<double>(), 1e-5);
}

}  // namespace
}  // namespace tavro::encoders
