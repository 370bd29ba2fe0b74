// The local backend against its anchors, in one run: prepare and forward of
// a 6-layer, 384-wide random BERT (text embedding, batch 32, sequence 128)
// at 1, 4 and 16 threads against our tokenizer plus a plain libtorch
// composition of the same weights; the tokenizer alone (its share of the
// forward); and a hit of the loaded-model cache.

#include <benchmark/benchmark.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "ai/inference/local_model.h"
#include "ai/inference/model_cache.h"
#include "bench/plain_bert.h"
#include "encoders/testing/text_checkpoints.h"
#include "platform/tokenizers/testing/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace tavro;

struct Fixture {
  fs::path root;
  fs::path dir;
  encoders::testing::BertShape shape;
  lora::TensorMap weights;
  std::shared_ptr<const inference::LocalModel> model;
  std::shared_ptr<inference::ModelCache> cache;
  arrow::Array texts;
  std::vector<std::string> text_values;
  std::shared_ptr<const tokenizers::Tokenizer> tokenizer;

  Fixture() {
    root = fs::temp_directory_path() / fmt::format("tavro-local-backend-bench-{}", ::getpid());
    dir = root / "bert";
    shape.hidden = 384;
    shape.heads = 6;
    shape.layers = 6;
    shape.intermediate = 1536;
    shape.positions = 512;
    std::mt19937 rng(3);
    const auto corpus = tokenizers::testing::synthetic_text(rng, 4000);
    const auto tok = tokenizers::testing::bert_json(corpus, 400);
    shape.vocab = tok["model"]["vocab"].size() + 1;
    auto written = encoders::testing::write_bert_checkpoint(dir, shape, "", 5);
    weights = written.tensors;
    std::ofstream(dir / "tokenizer.json") << tok.dump();
    // 32 texts of about 128 tokens each.
    arrow::BinaryBuilder b(arrow::utf8());
    for (int i = 0; i < 32; ++i) {
      text_values.push_back(tokenizers::testing::synthetic_text(rng, 56));
      b.append(text_values.back());
    }
    texts = *b.finish();
    auto resolved = model::resolve_model_directory(dir, model::ModelSource::local(dir.string()),
                                                   model::ModelTask::TextEmbedding);
    auto bundle = inference::load_model_bundle(*resolved, config::ComputePrecision::F32);
    concurrency::DeviceRequest req;
    req.devices = {-1};
    req.ordinal = -1;
    model = *inference::load_local_model(*resolved, *bundle, req, concurrency::CudaDriver::open());
    auto t = tokenizers::Tokenizer::from_file(dir / "tokenizer.json");
    tokenizer = std::make_shared<const tokenizers::Tokenizer>(*t->with_truncation(512));

    inference::ModelCacheOptions o;
    o.device_request = req;
    o.scheduler =
        std::make_shared<const concurrency::GpuScheduler>(*concurrency::GpuScheduler::create(
            {-1}, config::MemoryLimit::percent(90), 4, concurrency::CudaDriver::open()));
    o.local_model_root = root;
    cache = std::make_shared<inference::ModelCache>(std::move(o));
    (void)cache->get_or_load(model::ModelSource::local(dir.string()),
                             model::ModelTask::TextEmbedding);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The same BERT as plain tensor operations over the checkpoint's tensors.
at::Tensor plain_bert(const Fixture& f, const at::Tensor& ids, const at::Tensor& mask) {
  return tavro::bench::plain_bert(f.weights, f.shape, ids, mask);
}

void BM_LocalPrepareForward(benchmark::State& state) {
  auto& f = fixture();
  at::set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto p = f.model->prepare({f.texts}, model::ModelTask::TextEmbedding);
    auto out = f.model->forward(std::move(*p));
    benchmark::DoNotOptimize(out->float_outputs[0].data());
  }
}
BENCHMARK(BM_LocalPrepareForward)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

void BM_TokenizerPlusPlainComposition(benchmark::State& state) {
  auto& f = fixture();
  at::set_num_threads(static_cast<int>(state.range(0)));
  std::vector<std::string_view> views(f.text_values.begin(), f.text_values.end());
  for (auto _ : state) {
    auto batch = f.tokenizer->encode_batch(views, true);
    std::size_t longest = 0;
    for (const auto& r : batch->ids) longest = std::max(longest, r.size());
    batch->pad_to(longest);
    std::vector<std::int64_t> ids, mask;
    for (std::size_t r = 0; r < batch->size(); ++r) {
      ids.insert(ids.end(), batch->ids[r].begin(), batch->ids[r].end());
      mask.insert(mask.end(), batch->attention_mask[r].begin(), batch->attention_mask[r].end());
    }
    const auto rows = static_cast<std::int64_t>(batch->size());
    auto ti = at::tensor(ids, at::kLong).reshape({rows, -1});
    auto tm = at::tensor(mask, at::kLong).reshape({rows, -1});
    auto pooled = plain_bert(f, ti, tm).contiguous();
    benchmark::DoNotOptimize(pooled.data_ptr<float>());
  }
}
BENCHMARK(BM_TokenizerPlusPlainComposition)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

void BM_TokenizeOnly(benchmark::State& state) {
  auto& f = fixture();
  std::vector<std::string_view> views(f.text_values.begin(), f.text_values.end());
  for (auto _ : state) {
    auto batch = f.model->tokenize_texts(views);
    benchmark::DoNotOptimize(batch->ids.data());
  }
  state.counters["tokens_row0"] =
      static_cast<double>(f.model->tokenize_texts(views)->ids[0].size());
}
BENCHMARK(BM_TokenizeOnly)->Unit(benchmark::kMillisecond);

void BM_CacheHit(benchmark::State& state) {
  auto& f = fixture();
  const auto source = model::ModelSource::local(f.dir.string());
  for (auto _ : state) {
    auto h = f.cache->get_or_load(source, model::ModelTask::TextEmbedding);
    benchmark::DoNotOptimize(&h->runner());
  }
}
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
