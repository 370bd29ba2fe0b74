// The local model backend over checkpoints the tests write: bundles, loads,
// the loaded-model cache, forwards by task, row inputs and the typed
// out-of-memory path.

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "ai/inference/backend.h"
#include "ai/inference/local_model.h"
#include "ai/inference/model_bundle.h"
#include "ai/inference/model_cache.h"
#include "ai/inference/testing/cpu_model.h"
#include "ai/model/model_files.h"
#include "db/catalog/testing/repo_test_support.h"
#include "encoders/bert.h"
#include "encoders/distilbert.h"
#include "encoders/modernbert.h"
#include "encoders/testing/text_checkpoints.h"
#include "encoders/testing/torch_reference.h"
#include "lora/adapter_files.h"
#include "platform/tokenizers/testing/fixtures.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::inference {
namespace {

namespace fs = std::filesystem;
using encoders::testing::BertShape;

std::string corpus() {
  std::mt19937 rng(7);
  return tokenizers::testing::synthetic_text(rng, 400);
}

// A BERT checkpoint with a tokenizer.json whose ids fit its vocabulary.
fs::path write_model(const fs::path& dir, std::uint64_t seed, const std::string& extra = "",
                     BertShape shape = {}) {
  fs::create_directories(dir);
  const auto tok = tokenizers::testing::bert_json(corpus(), 60);
  shape.vocab = std::max<std::uint64_t>(shape.vocab, tok["model"]["vocab"].size() + 1);
  encoders::testing::write_bert_checkpoint(dir, shape, "", seed, extra);
  std::ofstream(dir / "tokenizer.json") << tok.dump();
  return dir;
}

arrow::Array strings(const std::vector<std::optional<std::string>>& values,
                     arrow::DataTypePtr type = arrow::utf8()) {
  arrow::BinaryBuilder b(type);
  for (const auto& v : values) v ? b.append(*v) : b.append_null();
  return *b.finish();
}

struct Cache {
  std::shared_ptr<ModelCache> cache;
  std::atomic<int> builds{0};
  std::function<Status(const model::CacheKey&)> hook;
};

std::shared_ptr<const concurrency::GpuScheduler> cpu_scheduler(
    std::optional<std::uint64_t> host_bytes = std::nullopt, const fs::path& tmp = {}) {
  config::MemoryInfoPaths paths;
  if (host_bytes) {
    // A host of `2 * host_bytes`: models may take half of it.
    std::ofstream(tmp / "meminfo") << "MemTotal: " << (2 * *host_bytes / 1024) << " kB\n";
    paths.meminfo = tmp / "meminfo";
    paths.cgroup_v2_max = tmp / "none";
    paths.cgroup_v1_limit = tmp / "none";
  }
  auto s = concurrency::GpuScheduler::create({-1}, config::MemoryLimit::percent(90), 2,
                                             concurrency::CudaDriver::open(), paths);
  EXPECT_TRUE(s.has_value());
  return std::make_shared<const concurrency::GpuScheduler>(std::move(*s));
}

std::unique_ptr<Cache> make_cache(const fs::path& root,
                                  std::shared_ptr<const concurrency::GpuScheduler> scheduler = {},
                                  std::size_t max_loaded = 8, std::int32_t device = -1,
                                  std::optional<catalog::Catalog> records = std::nullopt) {
  auto c = std::make_unique<Cache>();
  ModelCacheOptions o;
  o.device_request.devices = {-1};
  o.device_request.ordinal = device;
  o.scheduler = scheduler ? std::move(scheduler) : cpu_scheduler();
  o.max_loaded_models = max_loaded;
  o.local_model_root = root;
  if (records) o.catalog.emplace(std::move(*records), db::TenantBinding::make());
  auto* raw = c.get();
  o.before_build = [raw](const model::CacheKey& k) -> Status {
    raw->builds++;
    if (raw->hook) return raw->hook(k);
    return {};
  };
  c->cache = std::make_shared<ModelCache>(std::move(o));
  return c;
}

model::ModelSource local(const fs::path& p) {
  return model::ModelSource::local(p.string());
}

// --- bundle ------------------------------------------------------------------

TEST(ModelBundle, DigestIsTheFilesNotTheirPlaceAndFingerprintsNoticeTouches) {
  testing::TempDir tmp;
  write_model(tmp.path() / "a", 3);
  fs::create_directories(tmp.path() / "b");
  for (const auto& e : fs::directory_iterator(tmp.path() / "a"))
    fs::copy(e.path(), tmp.path() / "b" / e.path().filename());
  auto resolve = [](const fs::path& d) {
    return model::resolve_model_directory(d, local(d), ModelTask::TextEmbedding);
  };
  auto a = load_model_bundle(*resolve(tmp.path() / "a"), ComputePrecision::F32);
  auto b = load_model_bundle(*resolve(tmp.path() / "b"), ComputePrecision::F32);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ((*a)->content_digest, (*b)->content_digest);
  EXPECT_EQ((*a)->content_digest.size(), 64u);
  EXPECT_EQ(*(*a)->files_unchanged(), true);

  // A new modification time: the fingerprint changes, the digest does not.
  const auto config = tmp.path() / "b" / "config.json";
  fs::last_write_time(config, fs::last_write_time(config) + std::chrono::seconds(5));
  EXPECT_EQ(*(*b)->files_unchanged(), false);
  auto touched = load_model_bundle(*resolve(tmp.path() / "b"), ComputePrecision::F32);
  EXPECT_EQ((*touched)->content_digest, (*a)->content_digest);

  // One byte more: another digest.
  std::ofstream(tmp.path() / "b" / "tokenizer.json", std::ios::app) << " ";
  auto changed = load_model_bundle(*resolve(tmp.path() / "b"), ComputePrecision::F32);
  EXPECT_NE((*changed)->content_digest, (*a)->content_digest);
}

TEST(ModelBundle, ComputePrecisionRules) {
  using nlohmann::json;
  const std::vector<std::pair<json, std::optional<ComputePrecision>>> cases = {
      {json{{"compute_precision", "bf16"}}, ComputePrecision::Bf16},
      {json{{"compute_precision", {{"f16", nullptr}}}}, ComputePrecision::F16},
      {json{{"compute_precision", "fp16"}}, std::nullopt},
      {json{{"compute_precision", 16}}, std::nullopt},
      {json{{"compute_precision", {{"f16", 1}}}}, std::nullopt},
      {json{{"hidden_size", 8}}, std::nullopt},
  };
  for (const auto& [config, want] : cases)
    EXPECT_EQ(config_compute_precision(config), want) << config.dump();
}

TEST(ModelBundle, AdapterDirectoryMissingAFileIsRefused) {
  testing::TempDir tmp;
  write_model(tmp.path() / "m", 1);
  fs::create_directories(tmp.path() / "adapter");
  std::ofstream(tmp.path() / "adapter" / "adapter_config.json") << "{}";
  auto resolved = model::resolve_model_directory(tmp.path() / "m", local(tmp.path() / "m"),
                                                 ModelTask::TextEmbedding);
  ASSERT_OK(resolved);
  resolved->adapter_path = tmp.path() / "adapter";
  auto b = load_model_bundle(*resolved, ComputePrecision::F32);
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().display().find("resolved adapter_path " + (tmp.path() / "adapter").string() +
                                     " is missing adapter_config.json and/or adapter.safetensors"),
            std::string::npos)
      << b.error().display();
}

TEST(ModelBundle, DominantQuantization) {
  using G = model::GgmlType;
  std::vector<G> a(40, G::Q4K), b(36, G::Q4K);
  a.insert(a.end(), 32, G::Q6K);
  b.insert(b.end(), 36, G::Q6K);
  EXPECT_EQ(dominant_quantization(a), QuantizationKind::Q4k);
  EXPECT_EQ(dominant_quantization(b), QuantizationKind::Q6k);
  EXPECT_EQ(dominant_quantization(std::vector<G>(10, G::F16)), std::nullopt);
}

TEST(ModelBundle, ReadModelDimensions) {
  using nlohmann::json;
  EXPECT_EQ(read_model_dimensions(
                json{{"hidden_size", 768}, {"num_hidden_layers", 12}, {"num_attention_heads", 12}}),
            (ModelDimensions{768, 12, 12, 3072}));
  EXPECT_EQ(read_model_dimensions(json{{"hidden_size", 768}, {"num_hidden_layers", 12}}),
            std::nullopt);
  EXPECT_EQ(
      read_model_dimensions(json::parse(
          R"({"model_cfg": {"embed_dim": 512, "vision_cfg": {"width": 768, "layers": 12}}})")),
      (ModelDimensions{512, 12, 12, 3072}));
  EXPECT_EQ(
      read_model_dimensions(json::parse(
          R"({"model_type": "clap_audio_model", "projection_dim": 512, "audio_config": {"hidden_size": 768,
                    "depths": [2, 2, 6, 2], "num_attention_heads": [4, 8, 16, 32]}})")),
      (ModelDimensions{512, 4, 32, 3072}));
}

// --- load ----------------------------------------------------------------------

Result<std::shared_ptr<const LocalModel>> load_with_adapter(
    const fs::path& dir, const std::optional<fs::path>& adapter, ModelTask task,
    ComputePrecision precision = ComputePrecision::F32) {
  return testing::load_on_cpu(dir, task, adapter, precision);
}

Result<std::shared_ptr<const LocalModel>> load_dir(const fs::path& dir, ModelTask task) {
  return load_with_adapter(dir, std::nullopt, task);
}

TEST(LocalLoad, RefusalsNameWhatIsAtFault) {
  testing::TempDir tmp;
  struct Case {
    std::string name, extra, pooling, want;
  };
  const std::vector<Case> cases = {
      {"bf16", R"("compute_precision": "bf16")", "",
       "bf16 inference requires a CUDA device with compute capability >= 8.0"},
      {"gpt2", R"("model_type": "gpt2")", "", "Unsupported model architecture 'gpt2'"},
      {"two_modes", "", R"({"pooling_mode_cls_token": true, "pooling_mode_mean_tokens": true})",
       "declares 2 distinct pooling strategies from [\"pooling_mode_cls_token\", "
       "\"pooling_mode_mean_tokens\"]"},
      {"last_token", "", R"({"pooling_mode_lasttoken": true, "pooling_mode_cls_token": false})",
       "unsupported pooling mode(s) [\"pooling_mode_lasttoken\"]"},
      {"no_flag", "", R"({"pooling_mode_cls_token": false})",
       "declares no true pooling_mode_* flag"},
      {"array", "", "[]", "1_Pooling/config.json is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto dir = write_model(tmp.path() / c.name, 1, c.extra);
    if (!c.pooling.empty()) {
      fs::create_directories(dir / "1_Pooling");
      std::ofstream(dir / "1_Pooling" / "config.json") << c.pooling;
    }
    if (c.name == "bf16") {
      // Unreadable weights: the refusal comes before any weight is opened.
      auto resolved = model::resolve_model_directory(dir, local(dir), ModelTask::TextEmbedding);
      ASSERT_OK(resolved);
      std::ofstream(dir / "model.safetensors", std::ios::trunc) << "not a checkpoint";
      auto bundle = std::make_shared<ModelBundle>();
      bundle->compute_precision = ComputePrecision::Bf16;
      bundle->dimensions = {64, 2, 1, 128};
      concurrency::DeviceRequest req;
      req.devices = {-1};
      req.ordinal = -1;
      auto m = load_local_model(*resolved, bundle, req, concurrency::CudaDriver::open());
      ASSERT_FALSE(m.has_value());
      EXPECT_NE(m.error().display().find(c.want), std::string::npos) << m.error().display();
      continue;
    }
    auto m = load_dir(dir, ModelTask::TextEmbedding);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_NE(m.error().display().find(c.want), std::string::npos) << m.error().display();
  }
}

TEST(LocalLoad, Id2LabelParsing) {
  auto a = parse_id2label(nlohmann::json::parse(R"({"0": "NEG", "1": "POS", "x": "BAD", "2": 5})"));
  EXPECT_EQ(a, (LabelMap{{0, "NEG"}, {1, "POS"}}));
  EXPECT_EQ(parse_id2label(nlohmann::json::parse(R"({"+1": "ONE"})")), (LabelMap{{1, "ONE"}}));
  EXPECT_EQ(parse_id2label(nlohmann::json::parse(R"({"4294967296": "BIG", "-1": "N"})")),
            LabelMap{});
}

TEST(LocalLoad, AudioFeatureConfigRefusesValuesPast32Bits) {
  auto config = nlohmann::json::parse(
      R"({"feature_size": 64, "sampling_rate": 4294983296, "fft_window_size": 1024,
          "hop_length": 480, "frequency_min": 50, "frequency_max": 14000, "max_length_s": 10})");
  auto r = parse_audio_feature_config(config);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().display().find("sampling_rate"), std::string::npos) << r.error().display();
  config["sampling_rate"] = 48000;
  config["hop_length"] = 480.0;
  EXPECT_EQ(parse_audio_feature_config(config).error().display(),
            "Inference error: missing integer field 'hop_length'");
  config["hop_length"] = 480;
  ASSERT_OK(parse_audio_feature_config(config));
  EXPECT_EQ(parse_audio_feature_config(config)->sampling_rate, 48000u);
}

void write_adapter(const fs::path& dir, const job::SavedAdapter& adapter,
                   const lora::TensorMap& tensors) {
  fs::create_directories(dir);
  ASSERT_TRUE(lora::write_adapter_config(dir, tensors, adapter).has_value());
  ASSERT_TRUE(lora::write_adapter_tensors(dir / "adapter.safetensors", tensors).has_value());
}

TEST(LocalLoad, SavedAdaptersAreCheckedAgainstTheBase) {
  testing::TempDir tmp;
  auto dir = write_model(tmp.path() / "m", 2);
  job::AdapterConfig distil;
  distil.model_type = "distilbert";
  distil.lora_rank = 2;
  distil.lora_alpha = 4;
  write_adapter(tmp.path() / "distil", distil, {{"x", at::zeros({1})}});
  auto m = load_with_adapter(dir, tmp.path() / "distil", ModelTask::TextEmbedding);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().display().find(
                "saved adapter targets architecture family DistilBert (adapter_config.json "
                "model_type 'distilbert') but the base model is Bert (model_type 'bert')"),
            std::string::npos)
      << m.error().display();

  job::AdapterConfig vision = distil;
  vision.model_type = "bert";
  vision.tower = model::Tower::Vision;
  write_adapter(tmp.path() / "vision", vision, {{"x", at::zeros({1})}});
  m = load_with_adapter(dir, tmp.path() / "vision", ModelTask::TextEmbedding);
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().display().find("saved adapter names tower Some(Vision), which a Bert base "
                                     "model does not have (its towers: text)"),
            std::string::npos)
      << m.error().display();
}

TEST(LocalLoad, ProjectionHeadOverAnIdentityBaseLeavesEmbeddingsWhenItsUpdateIsZero) {
  testing::TempDir tmp;
  auto dir = write_model(tmp.path() / "m", 4);
  job::ProjectionHeadConfig head;
  head.lora_rank = 2;
  head.lora_alpha = 2;
  write_adapter(
      tmp.path() / "head", head,
      {{"projection.lora_a", at::randn({2, 64})}, {"projection.lora_b", at::zeros({64, 2})}});
  auto plain = load_dir(dir, ModelTask::TextEmbedding);
  auto headed = load_with_adapter(dir, tmp.path() / "head", ModelTask::TextEmbedding);
  ASSERT_OK(plain);
  ASSERT_OK(headed);
  ASSERT_TRUE((*headed)->projection_head.has_value());
  auto col = strings({"the cat sat", "on a mat"});
  auto a = (*plain)->forward(*(*plain)->prepare({col}, ModelTask::TextEmbedding));
  auto b = (*headed)->forward(*(*headed)->prepare({col}, ModelTask::TextEmbedding));
  ASSERT_OK(a);
  ASSERT_OK(b);
  ASSERT_EQ(a->float_outputs[0].size(), b->float_outputs[0].size());
  for (std::size_t i = 0; i < a->float_outputs[0].size(); ++i)
    EXPECT_NEAR(a->float_outputs[0][i], b->float_outputs[0][i], 1e-6);
}

TEST(LocalLoad, ClassificationOnAWarmEmbeddingEntryIsRefused) {
  testing::TempDir tmp;
  auto m = load_dir(write_model(tmp.path() / "m", 5), ModelTask::TextEmbedding);
  ASSERT_OK(m);
  auto p = (*m)->prepare({strings({"x"})}, ModelTask::Classification);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().display(),
            "Inference error: model was not loaded for classification; this warm entry's text "
            "forward pass does not produce classification logits");
}

// --- forward -------------------------------------------------------------------

TEST(LocalForward, TextEmbeddingsMatchTheTowerReferenceAndKeepEveryRow) {
  testing::TempDir tmp;
  BertShape shape;
  auto dir = write_model(tmp.path() / "m", 11, "", shape);
  auto m = load_dir(dir, ModelTask::TextEmbedding);
  ASSERT_OK(m);
  auto col = strings({"the first row", "an other one", std::nullopt, "", "the last, 42"});
  auto prepared = (*m)->prepare({col}, ModelTask::TextEmbedding);
  ASSERT_OK(prepared);
  EXPECT_EQ(prepared->positions, (std::vector<std::uint32_t>{0, 1, 4}));
  const auto& tokens = std::get<PreparedInput::Tokens>(prepared->payload);
  encoders::testing::TokenBatch batch{tokens.ids, tokens.mask};
  auto checkpoint = encoders::testing::write_bert_checkpoint(tmp.path() / "ref", shape, "", 11);
  shape.vocab = std::max<std::uint64_t>(shape.vocab, 0);
  auto out = (*m)->forward(std::move(*prepared));
  ASSERT_OK(out);
  ASSERT_EQ(out->head_shapes, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 64}}));
  EXPECT_EQ(out->row_status, (std::vector<std::uint8_t>{1, 1, 0, 0, 1}));
  EXPECT_EQ(out->row_errors[2], "Empty or null text input");
  EXPECT_EQ(out->row_errors[3], "Empty or null text input");
  // The reference runs on the checkpoint as written (the model's own, by
  // seed and shape) over the same token ids.
  BertShape ref_shape = shape;
  ref_shape.vocab = std::max<std::uint64_t>(
      shape.vocab, tokenizers::testing::bert_json(corpus(), 60)["model"]["vocab"].size() + 1);
  auto written = encoders::testing::write_bert_checkpoint(tmp.path() / "ref2", ref_shape, "", 11);
  auto ref = encoders::testing::torch_reference(
      "bert", encoders::testing::reference_inputs(written, batch, ref_shape));
  const auto& head = out->float_outputs[0];
  const std::vector<std::uint32_t> rows = {0, 1, 4};
  for (std::size_t b = 0; b < rows.size(); ++b) {
    double norm = 0;
    for (std::size_t j = 0; j < 64; ++j) {
      const float v = head[rows[b] * 64 + j];
      norm += static_cast<double>(v) * v;
      EXPECT_NEAR(v, ref["mean"][b][j].item<double>(), 1e-5);
    }
    EXPECT_NEAR(norm, 1.0, 1e-5);
  }
  for (std::size_t j = 0; j < 64; ++j) EXPECT_EQ(head[2 * 64 + j], 0.0f);
  // The forward's kernel admissions are in the model's tally.
  EXPECT_NE((*m)->admission_tally(), kernels::AdmissionSnapshot{});
}

// DistilBERT and ModernBERT checkpoints load by their model type and embed
// as their own towers do over the same ids.
TEST(LocalForward, EveryTextFamilyEmbedsAsItsTower) {
  testing::TempDir tmp;
  const auto tok = tokenizers::testing::bert_json(corpus(), 60);
  const std::uint64_t vocab = tok["model"]["vocab"].size() + 1;
  BertShape bert;
  bert.vocab = vocab;
  encoders::testing::ModernBertShape modern;
  modern.vocab = vocab;
  auto distil_dir = tmp.path() / "distil", modern_dir = tmp.path() / "modern";
  encoders::testing::write_distilbert_checkpoint(distil_dir, bert, 51);
  encoders::testing::write_modernbert_checkpoint(modern_dir, modern, "", 52);
  for (const auto& d : {distil_dir, modern_dir}) std::ofstream(d / "tokenizer.json") << tok.dump();
  auto col = strings({"the first row", "another, longer row of the text"});
  for (const auto& dir : {distil_dir, modern_dir}) {
    auto m = load_dir(dir, ModelTask::TextEmbedding);
    ASSERT_OK(m);
    auto prepared = (*m)->prepare({col}, ModelTask::TextEmbedding);
    ASSERT_OK(prepared);
    const auto& tokens = std::get<PreparedInput::Tokens>(prepared->payload);
    auto ids = tokens.ids, mask = tokens.mask;
    auto out = (*m)->forward(std::move(*prepared));
    ASSERT_OK(out);
    auto files = std::vector<fs::path>{dir / "model.safetensors"};
    auto options = encoders::EncoderLoadOptions::text_defaults();
    at::Tensor want;
    if (dir == distil_dir) {
      auto tower = encoders::DistilBertModel::load_dir(options, dir, files, at::kCPU,
                                                       std::make_shared<lora::VarMap>());
      ASSERT_TRUE(tower.has_value());
      want = *tower->embed(ids, mask);
    } else {
      auto tower = encoders::ModernBertModel::load_dir(options, dir, files, at::kCPU,
                                                       std::make_shared<lora::VarMap>());
      ASSERT_TRUE(tower.has_value());
      want = *tower->embed(ids, mask);
    }
    ASSERT_EQ(out->head_shapes.front().second, static_cast<std::uint64_t>(want.size(1)));
    for (std::int64_t r = 0; r < 2; ++r)
      for (std::int64_t j = 0; j < want.size(1); ++j)
        EXPECT_NEAR(out->float_outputs[0][r * want.size(1) + j], want[r][j].item<float>(), 1e-5)
            << dir;
  }
}

// A GGUF checkpoint served through the cache keeps its layer linears in
// Q8_0 blocks: it embeds as a safetensors checkpoint of the dequantised
// weights does, and visibly unlike the weights before quantisation.
TEST(LocalForward, GgufCheckpointEmbedsAsItsDequantisedSafetensors) {
  testing::TempDir tmp;
  const auto tok = tokenizers::testing::bert_json(corpus(), 60);
  BertShape shape;
  shape.vocab = tok["model"]["vocab"].size() + 1;
  const std::string prefix = "bert.";
  auto original =
      encoders::testing::write_bert_checkpoint(tmp.path() / "original", shape, prefix, 27);
  std::set<std::string> names, quantized;
  for (const auto& [name, t] : original.tensors) names.insert(prefix + name);
  for (const auto& r :
       model::required_layer_tensors(model::EncoderFamily::Bert, names, shape.layers))
    quantized.insert(r.module_path + ".weight");
  ASSERT_EQ(quantized.size(), shape.layers * 6);
  const auto gguf = tmp.path() / "gguf", dense = tmp.path() / "dense";
  for (const auto& d : {gguf, dense}) {
    fs::create_directories(d);
    fs::copy(original.dir / "config.json", d / "config.json");
  }
  for (const auto& d : {original.dir, gguf, dense})
    std::ofstream(d / "tokenizer.json") << tok.dump();
  auto dequantised =
      encoders::testing::write_q8_0_gguf(original, prefix, quantized, gguf / "model.gguf");
  ASSERT_TRUE(lora::write_adapter_tensors(dense / "model.safetensors", dequantised).has_value());

  auto c = make_cache(tmp.path());
  auto handle = c->cache->get_or_load(local(gguf), ModelTask::TextEmbedding);
  ASSERT_OK(handle);
  EXPECT_EQ(handle->bundle().quantization, QuantizationKind::Q8_0);
  auto col = strings({"the first row", "another, longer row of the text", "42"});
  auto got = run_model(handle->runner(), {col}, ModelTask::TextEmbedding);
  ASSERT_OK(got);
  auto embed = [&](const fs::path& dir) {
    auto m = load_dir(dir, ModelTask::TextEmbedding);
    EXPECT_TRUE(m.has_value()) << m.error().display();
    auto out = (*m)->forward(*(*m)->prepare({col}, ModelTask::TextEmbedding));
    EXPECT_TRUE(out.has_value()) << out.error().display();
    return out->float_outputs[0];
  };
  const auto want = embed(dense), before = embed(original.dir);
  const auto& head = got->float_outputs[0];
  ASSERT_EQ(head.size(), want.size());
  double to_dense = 0, to_original = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    to_dense = std::max(to_dense, std::abs(static_cast<double>(head[i]) - want[i]));
    to_original = std::max(to_original, std::abs(static_cast<double>(head[i]) - before[i]));
  }
  EXPECT_LT(to_dense, 1e-4);
  EXPECT_GT(to_original, 1e-4);
}

TEST(LocalForward, RowCostsAreTokenCountsAndBinaryColumnsAreRefused) {
  testing::TempDir tmp;
  auto m = load_dir(write_model(tmp.path() / "m", 12), ModelTask::TextEmbedding);
  ASSERT_OK(m);
  auto col = strings({"the cat", "", "a much longer row of words here"});
  auto costs = (*m)->row_costs({col}, ModelTask::TextEmbedding);
  ASSERT_OK(costs);
  auto tokens = (*m)->tokenize_texts({"the cat", "a much longer row of words here"});
  ASSERT_OK(tokens);
  EXPECT_EQ(*costs,
            (std::vector<std::uint32_t>{static_cast<std::uint32_t>(tokens->ids[0].size()), 0,
                                        static_cast<std::uint32_t>(tokens->ids[1].size())}));
  auto binary = (*m)->prepare({strings({"abc"}, arrow::large_binary())}, ModelTask::TextEmbedding);
  ASSERT_FALSE(binary.has_value());
  EXPECT_EQ(binary.error().display(),
            "Inference error: text embedding input column has type LargeBinary, which holds raw "
            "binary bytes, not text — refusing to silently embed the bytes as an empty string for "
            "every row");
}

TEST(LocalForward, ClassificationLabelsScoresAndFallbackNames) {
  testing::TempDir tmp;
  // Label 7 is missing from id2label; the classifier has as many outputs
  // as labels named, so index 1 ("pos") and 0 ("neg").
  auto dir = write_model(tmp.path() / "m", 13, R"("id2label": {"0": "neg", "1": "pos"})");
  {
    auto tensors = lora::read_adapter_tensors(dir / "model.safetensors");
    ASSERT_TRUE(tensors.has_value());
    (*tensors)["classifier.weight"] = at::zeros({2, 64});
    (*tensors)["classifier.bias"] = at::tensor({0.0f, std::log(9.0f)});
    ASSERT_TRUE(lora::write_adapter_tensors(dir / "model.safetensors", *tensors).has_value());
  }
  auto m = load_dir(dir, ModelTask::Classification);
  ASSERT_OK(m);
  auto out = (*m)->forward(*(*m)->prepare({strings({"some text", ""})}, ModelTask::Classification));
  ASSERT_OK(out);
  EXPECT_EQ(out->string_outputs[0][0], "pos");
  // Members by label name, each value the shortest text of its double.
  EXPECT_TRUE(out->string_outputs[1][0].starts_with("{\"neg\":0.09999"))
      << out->string_outputs[1][0];
  EXPECT_TRUE(out->string_outputs[1][0].ends_with(",\"pos\":0.8999999761581421}"))
      << out->string_outputs[1][0];
  EXPECT_NEAR(out->float_outputs[0][0], 0.9f, 1e-6);
  EXPECT_EQ(out->string_outputs[0][1], "");
  EXPECT_EQ(out->float_outputs[0][1], 0.0f);

  auto seven = write_model(tmp.path() / "seven", 13, R"("id2label": {"0": "a", "1": "b"})");
  {
    auto tensors = lora::read_adapter_tensors(seven / "model.safetensors");
    (*tensors)["classifier.weight"] = at::zeros({2, 64});
    (*tensors)["classifier.bias"] = at::zeros({2});
    ASSERT_TRUE(lora::write_adapter_tensors(seven / "model.safetensors", *tensors).has_value());
  }
  // A label map without the winning index names the row LABEL_<index>.
  auto loaded = load_dir(seven, ModelTask::Classification);
  ASSERT_OK(loaded);
  auto& mutable_model = const_cast<LocalModel&>(**loaded);
  mutable_model.id2label = LabelMap{{0, "a"}};
  auto tie =
      mutable_model.forward(*mutable_model.prepare({strings({"x"})}, ModelTask::Classification));
  ASSERT_OK(tie);
  EXPECT_EQ(tie->string_outputs[0][0], "LABEL_1");
}

// Every real token wins B-PER, so each is a span of its own: their byte
// offsets slice the multibyte text exactly.
fs::path write_ner_model(const fs::path& dir, float first_bias) {
  auto d = write_model(dir, 14, R"("id2label": {"0": "O", "1": "B-PER", "2": "I-PER"})");
  auto tensors = lora::read_adapter_tensors(d / "model.safetensors");
  EXPECT_TRUE(tensors.has_value());
  (*tensors)["classifier.weight"] = at::zeros({3, 64});
  (*tensors)["classifier.bias"] = at::tensor({first_bias, 5.0f, 0.0f});
  EXPECT_TRUE(lora::write_adapter_tensors(d / "model.safetensors", *tensors).has_value());
  return d;
}

TEST(LocalForward, NerSpansCarryByteOffsetsAndANanRowFailsTheChunk) {
  testing::TempDir tmp;
  auto m = load_dir(write_ner_model(tmp.path() / "m", 0.0f), ModelTask::Ner);
  ASSERT_OK(m);
  ASSERT_TRUE((*m)->ner_head.has_value());
  const std::string text = "z\xc3\xab \xe6\x9d\xb1\xe4\xba\xac";  // "zë 東京"
  auto out = (*m)->forward(*(*m)->prepare({strings({"", text})}, ModelTask::Ner));
  ASSERT_OK(out);
  EXPECT_EQ(out->string_outputs[0][0], "");
  auto spans = nlohmann::json::parse(out->string_outputs[0][1]);
  ASSERT_FALSE(spans.empty()) << out->string_outputs[0][1];
  bool three_byte = false;
  for (const auto& e : spans) {
    const auto start = e["start"].get<std::size_t>(), end = e["end"].get<std::size_t>();
    EXPECT_EQ(e["label"], "PER");
    EXPECT_EQ(e["text"].get<std::string>(), text.substr(start, end - start));
    three_byte = three_byte || end - start == 3;
  }
  EXPECT_TRUE(three_byte) << out->string_outputs[0][1];
  // An output without an embedding head gives no vector.
  EXPECT_EQ(out->embedding_at(1).error().display(),
            "Inference error: BackendOutput has no output-head shape");

  auto nan = load_dir(write_ner_model(tmp.path() / "nan", std::nanf("")), ModelTask::Ner);
  ASSERT_OK(nan);
  auto failed = (*nan)->forward(*(*nan)->prepare({strings({"", "a b"})}, ModelTask::Ner));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().display().starts_with(
      "Inference error: NER row 1: non-finite logits — model diverged or checkpoint corrupt ("))
      << failed.error().display();
}

TEST(LocalForward, RegressionRunsTheDistributionHeadInTargetUnits) {
  testing::TempDir tmp;
  auto dir = write_model(tmp.path() / "m", 15);
  job::ProjectionHeadConfig head;
  head.lora_rank = 2;
  head.lora_alpha = 2;  // scaling 1
  head.target_scaler = job::TargetScaler{10.0, 2.0};
  head.regression_form = job::DistributionForm{};
  const auto a = at::randn({2, 64});
  const auto b = at::randn({2, 2});
  write_adapter(tmp.path() / "head", head,
                {{"distribution.lora_a", a}, {"distribution.lora_b", b}});
  auto plain = load_dir(dir, ModelTask::TextEmbedding);
  auto m = load_with_adapter(dir, tmp.path() / "head", ModelTask::Regression);
  ASSERT_OK(plain);
  ASSERT_OK(m);
  auto col = strings({"a regression row", ""});
  auto e = (*plain)->forward(*(*plain)->prepare({col}, ModelTask::TextEmbedding));
  auto out = (*m)->forward(*(*m)->prepare({col}, ModelTask::Regression));
  ASSERT_OK(e);
  ASSERT_OK(out);
  ASSERT_EQ(out->head_shapes, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 2}}));
  auto x =
      at::tensor(std::vector<float>(e->float_outputs[0].begin(), e->float_outputs[0].begin() + 64))
          .reshape({1, 64});
  auto raw = at::matmul(at::matmul(x, a.t()), b.t());
  EXPECT_NEAR(out->float_outputs[0][0], raw[0][0].item<float>() * 2.0f + 10.0f, 1e-4);
  EXPECT_NEAR(out->float_outputs[0][1], raw[0][1].item<float>(), 1e-4);
  EXPECT_EQ(out->float_outputs[0][2], 0.0f);
  EXPECT_EQ(out->float_outputs[0][3], 0.0f);
  EXPECT_EQ(out->row_errors[1], "Empty or null text input");
  // A model without a distribution head refuses even an empty chunk.
  auto none =
      (*plain)->forward(PreparedInput{{}, {}, {}, PreparedInput::Empty{}, ModelTask::Regression});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().display().find("needs a fine-tuned distributional head") !=
              std::string::npos);
}

TEST(LocalForward, RegressionDestandardisesAGaussianHead) {
  auto out = destandardise_head_output(at::tensor({0.5f, 0.3f}).reshape({1, 2}),
                                       job::DistributionForm{}, 10.0, 2.0);
  ASSERT_OK(out);
  EXPECT_NEAR((*out)[0][0].item<float>(), 11.0f, 1e-6);
  EXPECT_NEAR((*out)[0][1].item<float>(), 0.3f, 1e-6);
  auto wide = destandardise_head_output(at::zeros({1, 3}), job::DistributionForm{}, 10.0, 2.0);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(
      wide.error().display(),
      "Fine-tune error: Gaussian head de-standardisation expects width 2 (mean, raw_std), got 3");
}

// --- row inputs ----------------------------------------------------------------

TEST(RowInputs, PathCellsOutsideTheRootsAllReadAlike) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "root");
  std::ofstream(tmp.path() / "root" / "ok.bin") << "BYTES";
  const auto fifo = tmp.path() / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<fs::path> roots = {tmp.path() / "root"};
  MediaDecoder<std::string> decode = [](std::string_view b) -> Result<std::string> {
    return std::string(b);
  };
  auto text_of = [&](const std::string& path) {
    auto r =
        media_inputs_from_columns<std::string>({strings({path})}, Medium::Image, decode, roots);
    EXPECT_FALSE(r.has_value());
    std::string t = r ? "" : r.error().display();
    const auto at = t.find(path);
    return at == std::string::npos ? t : t.erase(at, path.size());
  };
  const auto reference = text_of("/etc/passwd");
  EXPECT_EQ(text_of("/nonexistent"), reference);
  EXPECT_EQ(text_of((tmp.path() / "root" / ".." / "x").string()), reference);
  // A FIFO outside the roots is never opened: opening it would block.
  EXPECT_EQ(text_of(fifo.string()), reference);
  auto ok = media_inputs_from_columns<std::string>(
      {strings({(tmp.path() / "root" / "ok.bin").string(), std::nullopt})}, Medium::Image, decode,
      roots);
  ASSERT_OK(ok);
  EXPECT_EQ(std::get<std::string>((*ok)[0]), "BYTES");
  EXPECT_TRUE(std::holds_alternative<std::monostate>((*ok)[1]));
}

TEST(RowInputs, TextRowsJoinColumnsAndAnnotateDecodeErrors) {
  auto texts = text_inputs_from_columns(
      {strings({"a", "a", std::nullopt}), strings({"b", std::nullopt, std::nullopt})});
  ASSERT_OK(texts);
  EXPECT_EQ(*texts, (std::vector<std::string>{"a b", "a", ""}));
  EXPECT_EQ(text_inputs_from_columns({}).error().display(),
            "Inference error: No content columns provided");
  TavroError e = TavroError::Inference{"Failed to decode audio at row 3: bad header"};
  EXPECT_EQ(annotate_decode_error(e, "audio", 3, "a.wav").display(),
            "Inference error: Failed to decode audio at row 3: bad header (path 'a.wav')");
  EXPECT_EQ(annotate_decode_error(e, "audio", 4, "a.wav").display(), e.display());
}

// --- typed out of memory ---------------------------------------------------------

TEST(ForwardErrors, OutOfMemoryIsTypedNeverReadFromText) {
  install_typed_cpu_oom();
  const auto before = thread_allocation_failures();
  bool typed = false;
  try {
    auto t = at::empty({std::int64_t{1} << 60}, at::kByte);
  } catch (const c10::OutOfMemoryError&) {
    typed = true;
  }
  EXPECT_TRUE(typed);
  EXPECT_EQ(thread_allocation_failures(), before + 1);

  auto room = classify_forward_failure(TavroError::Inference{"bloom filter room"}, false);
  EXPECT_FALSE(room.out_of_memory());
  auto oom = classify_forward_failure(TavroError::Inference{"could not allocate"}, true);
  EXPECT_TRUE(oom.out_of_memory());
  EXPECT_EQ(oom.display(), "Inference error: could not allocate");
}

TEST(Backend, ForwardsWaitForTheDevicesPermitAndRefuseForeignChunks) {
  testing::TempDir tmp;
  write_model(tmp.path() / "m", 27);
  // One forward permit on this device.
  auto s = concurrency::GpuScheduler::create({-1}, config::MemoryLimit::percent(90), 1,
                                             concurrency::CudaDriver::open());
  ASSERT_OK(s);
  auto c = make_cache(tmp.path(), std::make_shared<const concurrency::GpuScheduler>(std::move(*s)));
  InferenceContext context(c->cache, std::nullopt);
  auto backend = context.load(local(tmp.path() / "m"), ModelTask::TextEmbedding);
  ASSERT_OK(backend);
  EXPECT_EQ((*backend)->embedding_dim(), 64u);
  EXPECT_EQ((*backend)->regression_form(), nullptr);
  EXPECT_EQ((*backend)->target_std(), std::nullopt);
  EXPECT_EQ(*(*backend)->max_row_cost(ModelTask::TextEmbedding), 64u);
  EXPECT_EQ(*(*backend)->max_row_cost(ModelTask::ImageEmbedding), 1u);

  std::optional<ForwardPermit> first((*backend)->admit_forward());
  std::atomic<bool> second_admitted{false};
  std::thread t([&] {
    auto permit = (*backend)->admit_forward();
    second_admitted = true;
    auto chunk = (*backend)->prepare({strings({"a row"})}, ModelTask::TextEmbedding);
    ASSERT_OK(chunk);
    auto out = (*backend)->forward(std::move(*chunk));
    EXPECT_TRUE(out.has_value());
  });
  // The second caller cannot pass while the first holds the only permit.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_FALSE(second_admitted.load());
    std::this_thread::yield();
  }
  first.reset();
  t.join();
  EXPECT_TRUE(second_admitted.load());

  auto foreign = (*backend)->forward(PreparedChunk{std::string("not a chunk")});
  ASSERT_FALSE(foreign.has_value());
  EXPECT_FALSE(foreign.error().out_of_memory());
  EXPECT_EQ(
      foreign.error().display(),
      "Inference error: a prepared chunk of another runtime reached the local tensor backend");
}

// --- cache -----------------------------------------------------------------------

TEST(ModelCacheTest, ConcurrentRequestsOfOneKeyBuildOnce) {
  testing::TempDir tmp;
  write_model(tmp.path() / "m", 21);
  auto c = make_cache(tmp.path());
  std::vector<std::optional<ModelHandle>> handles(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto h = c->cache->get_or_load(local(tmp.path() / "m"), ModelTask::TextEmbedding);
      if (h) handles[i] = std::move(*h);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c->builds.load(), 1);
  for (const auto& h : handles) {
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(&h->runner(), &handles[0]->runner());
  }
  // Another task is another entry.
  ASSERT_OK(c->cache->get_or_load(local(tmp.path() / "m"), ModelTask::Regression));
  EXPECT_EQ(c->builds.load(), 2);
  EXPECT_EQ(c->cache->loaded_count(), 2u);
  EXPECT_EQ(c->cache->described_count(), 2u);
}

TEST(ModelCacheTest, ReplacedFilesReloadWhileOldHoldersKeepRunning) {
  testing::TempDir tmp;
  auto dir = write_model(tmp.path() / "m", 22);
  auto c = make_cache(tmp.path());
  auto old = c->cache->get_or_load(local(dir), ModelTask::TextEmbedding);
  ASSERT_OK(old);
  write_model(dir, 23);
  const auto cfg = dir / "config.json";
  fs::last_write_time(cfg, fs::last_write_time(cfg) + std::chrono::seconds(3));
  auto fresh = c->cache->get_or_load(local(dir), ModelTask::TextEmbedding);
  ASSERT_OK(fresh);
  EXPECT_EQ(c->builds.load(), 2);
  EXPECT_NE(&fresh->runner(), &old->runner());
  auto ran = run_model(old->runner(), {strings({"still runs"})}, ModelTask::TextEmbedding);
  ASSERT_OK(ran);
}

TEST(ModelCacheTest, AFailedLoadCachesNothingAndAWaiterLoadsNext) {
  testing::TempDir tmp;
  write_model(tmp.path() / "m", 24);
  auto c = make_cache(tmp.path());
  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  c->hook = [&](const model::CacheKey&) -> Status {
    if (calls++ == 0) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
      return fail(TavroError::other("first load fails"));
    }
    return {};
  };
  Result<ModelHandle> first = fail(TavroError::other("unset"));
  std::thread t(
      [&] { first = c->cache->get_or_load(local(tmp.path() / "m"), ModelTask::TextEmbedding); });
  while (calls.load() == 0) std::this_thread::yield();
  Result<ModelHandle> second = fail(TavroError::other("unset"));
  std::thread w(
      [&] { second = c->cache->get_or_load(local(tmp.path() / "m"), ModelTask::TextEmbedding); });
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  t.join();
  w.join();
  EXPECT_FALSE(first.has_value());
  EXPECT_TRUE(second.has_value());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(c->cache->loaded_count(), 1u);
}

TEST(ModelCacheTest, ReferencesReserveNothingAndIdleModelsGiveWayUnderTheBudget) {
  testing::TempDir tmp;
  auto dir = write_model(tmp.path() / "m", 25);
  auto resolved = model::resolve_model_directory(dir, local(dir), ModelTask::TextEmbedding);
  ASSERT_OK(resolved);
  // Room for about three models.
  auto scheduler = cpu_scheduler(resolved->residency_bytes * 3 + 1, tmp.path());
  auto c = make_cache(tmp.path(), scheduler, 0);
  ASSERT_OK(c->cache->get_or_load_reference(local(dir), ModelTask::TextEmbedding));
  EXPECT_EQ(scheduler->device(-1)->used(), 0u);
  EXPECT_EQ(c->cache->loaded_count(), 0u);
  for (int i = 0; i < 50; ++i) {
    auto d = tmp.path() / fmt::format("m{}", i);
    fs::create_directories(d);
    for (const auto& e : fs::directory_iterator(dir)) fs::copy(e.path(), d / e.path().filename());
    ASSERT_OK(c->cache->get_or_load(local(d), ModelTask::TextEmbedding)) << i;
    EXPECT_LE(scheduler->device(-1)->used(), scheduler->device(-1)->capacity());
  }
  EXPECT_LE(c->cache->loaded_count(), 3u);
}

// Each load leaves one models row keyed by the loading task's tenant; a
// row another part of the system manages is left alone, and a training
// job's output refuses the load, which then caches and reserves nothing.
TEST(ModelCacheTest, LoadsAreRecordedInTheCatalog) {
  using catalog::testing::first_column;
  testing::TempDir tmp;
  const auto dir = write_model(tmp.path() / "m", 28);
  catalog::testing::CatalogPlace place(catalog::testing::Backend::Sqlite);
  auto records = place.open_migrated();
  auto scheduler = cpu_scheduler();
  auto c = make_cache(tmp.path(), scheduler, 8, -1, records);
  const auto& tenant = catalog::testing::tenant_a();
  const std::string row =
      "SELECT model_id || ' ' || model_type || ' ' || task || ' ' || status || ' ' || "
      "external_location || ' ' || COALESCE(tenant_id, '-') FROM models ORDER BY model_id";
  {
    db::TenantScope scope(tenant);
    ASSERT_OK(c->cache->get_or_load(local(dir), ModelTask::TextEmbedding));
    // Another task is another load of the same model: the same row, updated.
    ASSERT_OK(c->cache->get_or_load(local(dir), ModelTask::Regression));
  }
  const std::string id = tenant.to_string() + "::" + dir.string() + "::1";
  EXPECT_EQ(first_column(records, row),
            (std::vector<std::string>{fmt::format("{} local regression registered {} {}", id,
                                                  dir.string(), tenant.to_string())}));

  auto run = [&](const std::string& sql) {
    auto r = records.transaction(false, catalog::CatalogIsolation::ReadCommitted,
                                 [&](catalog::CatalogConn& conn) { return conn.execute(sql, {}); });
    ASSERT_TRUE(r.has_value()) << sql;
  };
  auto insert = [&](const std::string& name, const std::string& type, const std::string& prefix) {
    run(fmt::format(
        "INSERT INTO models (model_id, name, model_type, task, backend, version, status, metadata, "
        "artifact_prefix, created_at, updated_at) VALUES ('{0}::1', '{0}', '{1}', "
        "'text_embedding', 'candle', 1, 'registered', '{{}}', {2}, '{3}', '{3}')",
        name, type, prefix.empty() ? "NULL" : "'" + prefix + "'", catalog::testing::kStamp));
  };
  // Without a tenant: shared rows. A fine-tuned model's row is not written.
  const auto tuned = write_model(tmp.path() / "tuned", 29);
  insert(tuned.string(), "fine-tuned", "");
  ASSERT_OK(c->cache->get_or_load(local(tuned), ModelTask::TextEmbedding));
  EXPECT_EQ(first_column(records,
                         "SELECT model_type || ' ' || COALESCE(external_location, '-') "
                         "FROM models WHERE name = '" +
                             tuned.string() + "'"),
            (std::vector<std::string>{"fine-tuned -"}));

  run("INSERT INTO model_artifacts (prefix, state, created_at) VALUES ('s3://b/x', 'published', "
      "'2024-01-01T00:00:00.000000Z')");
  const auto output = write_model(tmp.path() / "output", 30);
  insert(output.string(), "local", "s3://b/x");
  const auto loaded = c->cache->loaded_count();
  const auto used = scheduler->device(-1)->used();
  auto refused = c->cache->get_or_load(local(output), ModelTask::TextEmbedding);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Model error: " + output.string() +
                ": is the output of a training job; its catalog row is written by the job that "
                "produced it and cannot be re-registered");
  EXPECT_EQ(c->cache->loaded_count(), loaded);
  EXPECT_EQ(scheduler->device(-1)->used(), used);
  records.close();
}

TEST(ModelCacheTest, AnUnconfiguredDeviceIsAConfigError) {
  testing::TempDir tmp;
  auto dir = write_model(tmp.path() / "m", 26);
  auto c = make_cache(tmp.path(), {}, 8, 3);
  auto loaded = c->cache->get_or_load(local(dir), ModelTask::TextEmbedding);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().display(),
            "Configuration error: device 3 has no admission budget in this session: it is not one "
            "of the configured [gpu] devices [-1]");
  auto ref = c->cache->get_or_load_reference(local(dir), ModelTask::TextEmbedding);
  ASSERT_FALSE(ref.has_value());
  EXPECT_EQ(ref.error().display(),
            "Configuration error: device 3 is not one of the configured [gpu] devices [-1]");
}

}  // namespace
}  // namespace tavro::inference
