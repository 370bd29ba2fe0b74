// A GGUF base as the loaders receive it: the layer linears kept in their
// block format behind the weight source, everything else densified into
// a safetensors file. Each family's tower from a Q8_0 file the test writes
// must equal the torch forward of the dequantised weights.

#include <functional>
#include <set>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ai/model/gguf_densify.h"
#include "encoders/bert.h"
#include "encoders/distilbert.h"
#include "encoders/modernbert.h"
#include "encoders/quantized_base_lookup.h"
#include "encoders/testing/text_checkpoints.h"
#include "encoders/testing/torch_reference.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::encoders {
namespace {

using testing::TextCheckpoint;

struct Loaded {
  at::Tensor hidden;
  std::size_t quantized_slots = 0;
  std::size_t slots = 0;
};

template <typename Layers>
void count_slots(const Layers& layers, Loaded& out) {
  for (const auto& layer : layers) {
    for (const auto& linear : layer.linears) {
      ++out.slots;
      if (linear.base().quantized() != nullptr) ++out.quantized_slots;
    }
  }
}

template <typename Model>
EncoderResult<Loaded> load_and_run(const EncoderLoadOptions& options, const TextCheckpoint& ckpt,
                                   const std::filesystem::path& densified,
                                   const testing::TokenBatch& batch) {
  auto model =
      Model::load_dir(options, ckpt.dir, {densified}, at::kCPU, std::make_shared<lora::VarMap>());
  if (!model) return std::unexpected(model.error());
  auto hidden = model->forward(batch.ids, batch.mask);
  if (!hidden) return std::unexpected(hidden.error());
  Loaded out{*hidden};
  count_slots(model->layers(), out);
  return out;
}

TEST(GgufCheckpoint, Q8_0LayersMatchTheirDequantisedReference) {
  tavro::testing::TempDir dir("text-gguf");
  testing::BertShape bert_shape;
  testing::ModernBertShape modern_shape;
  auto batch = testing::token_batch({5, 17, 64}, 64, bert_shape.vocab, 3);
  struct Case {
    std::string name;
    model::EncoderFamily family;
    std::uint64_t layers;
    std::string prefix;  // before the checkpoint's own names in the file
    TextCheckpoint ckpt;
    std::function<EncoderResult<Loaded>(const EncoderLoadOptions&, const TextCheckpoint&,
                                        const std::filesystem::path&)>
        load;
    std::function<std::map<std::string, at::Tensor>(const TextCheckpoint&)> reference;
  };
  auto bert_reference = [&](const std::string& op) {
    return [&, op](const TextCheckpoint& c) {
      return testing::torch_reference(op, testing::reference_inputs(c, batch, bert_shape));
    };
  };
  std::vector<Case> cases;
  cases.push_back(
      {"bert", model::EncoderFamily::Bert, bert_shape.layers, "bert.",
       testing::write_bert_checkpoint(dir.path() / "bert", bert_shape, "bert.", 7),
       [&](auto& o, auto& c, auto& d) { return load_and_run<BertModel>(o, c, d, batch); },
       bert_reference("bert")});
  cases.push_back(
      {"distilbert", model::EncoderFamily::DistilBert, bert_shape.layers, "",
       testing::write_distilbert_checkpoint(dir.path() / "distil", bert_shape, 8),
       [&](auto& o, auto& c, auto& d) { return load_and_run<DistilBertModel>(o, c, d, batch); },
       bert_reference("distilbert")});
  cases.push_back(
      {"modernbert", model::EncoderFamily::ModernBert, modern_shape.layers, "model.",
       testing::write_modernbert_checkpoint(dir.path() / "modern", modern_shape, "model.", 9),
       [&](auto& o, auto& c, auto& d) { return load_and_run<ModernBertModel>(o, c, d, batch); },
       [&](const TextCheckpoint& c) {
         return testing::torch_reference("modernbert", testing::modernbert_reference_inputs(
                                                           c, batch.ids, batch.mask, modern_shape));
       }});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> names;
    for (const auto& [k, v] : c.ckpt.tensors) names.insert(c.prefix + k);
    std::set<std::string> quantized;
    for (const auto& r : model::required_layer_tensors(c.family, names, c.layers)) {
      quantized.insert(r.module_path + ".weight");
    }
    ASSERT_EQ(quantized.size(), c.layers * (c.family == model::EncoderFamily::ModernBert ? 4 : 6));
    auto gguf = c.ckpt.dir / "model.gguf";
    TextCheckpoint dequantised = c.ckpt;
    dequantised.tensors = testing::write_q8_0_gguf(c.ckpt, c.prefix, quantized, gguf);
    auto weights = model::densify_gguf(gguf, c.family, c.layers, model::ComputeDtype::F32, c.name);
    ASSERT_TRUE(weights.has_value()) << weights.error().display();

    auto options = EncoderLoadOptions::text_defaults();
    options.weight_source = quantized_base_lookup(
        std::make_shared<const std::map<std::string, model::GgufLinear>>(weights->layers));
    auto got = c.load(options, c.ckpt, weights->densified_path);
    ASSERT_OK(got);
    EXPECT_EQ(got->quantized_slots, got->slots);
    EXPECT_EQ(got->slots, quantized.size());

    auto ref = c.reference(dequantised);
    ASSERT_EQ(ref.count("hidden"), 1u);
    EXPECT_LT(testing::masked_diff(got->hidden, ref["hidden"], batch.mask), 1e-4);
    // The quantization is visible: the original weights give another tower.
    auto original = c.reference(c.ckpt);
    EXPECT_GT(testing::masked_diff(original["hidden"], ref["hidden"], batch.mask), 1e-4);
  }
}

}  // namespace
}  // namespace tavro::encoders
