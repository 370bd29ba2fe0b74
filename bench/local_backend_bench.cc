// The local backend against its anchors, in one run: prepare and forward of
// a 6-layer, 384-wide random BERT (text embedding, batch 32, sequence 128)
// at 1, 4 and 16 threads against our tokenizer plus a plain libtorch
// composition of the same weights; the tokenizer alone (its share of the
// forward); a hit of the loaded-model cache; and EncodeQuery of one
// 32-token text through the real tavro-server binary against the same
// encoding in this process (the model already loaded on both sides).

#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "ai/inference/backend.h"
#include "ai/inference/local_model.h"
#include "ai/inference/model_cache.h"
#include "bench/plain_bert.h"
#include "encoders/testing/text_checkpoints.h"
#include "platform/tokenizers/testing/fixtures.h"
#include "server/testing/server_process.h"
#include "tavro/v1/embedding.pb.h"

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
  // One text of 32 tokens (the two markers included).
  std::string query;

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
    std::string words = tokenizers::testing::synthetic_text(rng, 64);
    for (std::size_t end = words.find(' '); end != std::string::npos;
         end = words.find(' ', end + 1)) {
      query = words.substr(0, end);
      auto t = tokenizers::Tokenizer::from_file(dir / "tokenizer.json");
      if (t->encode_batch({query}, true)->ids[0].size() >= 32) break;
    }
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

// Both sides run the forward with the intra-op threads the server's
// [engine] execution_threads gives it.
constexpr std::size_t kServerThreads = 4;

void BM_EncodeQueryInProcess(benchmark::State& state) {
  auto& f = fixture();
  at::set_num_threads(inference::cpu_thread_plan(kServerThreads).intra_op_threads);
  const auto source = model::ModelSource::local(f.dir.string());
  for (auto _ : state) {
    arrow::BinaryBuilder b(arrow::utf8());
    b.append(f.query);
    auto column = *b.finish();
    auto h = f.cache->get_or_load(source, model::ModelTask::TextEmbedding);
    auto out = inference::run_model(h->runner(), {column}, model::ModelTask::TextEmbedding);
    auto v = out->embedding_at(0);
    benchmark::DoNotOptimize(v->data());
  }
  state.counters["tokens"] = static_cast<double>(f.model->tokenize_texts({f.query})->ids[0].size());
}
BENCHMARK(BM_EncodeQueryInProcess)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The binary over the fixture's model root, the model preloaded so no
// request pays its load.
struct EncodeServer {
  fs::path dir = server::testing::fresh_dir("encode-query-bench");
  std::unique_ptr<server::testing::ServerProcess> process;
  std::unique_ptr<grpc::GenericStub> stub;

  explicit EncodeServer(const Fixture& f) {
    std::ofstream(dir / "tavro.toml")
        << "artifact_dir = \"" << (dir / "art").string() << "\"\n"
        << "[server]\nflight_listen = \"127.0.0.1:0\"\nhealth_listen = \"127.0.0.1:0\"\n"
        << "preload_models = [{ id = \"" << f.dir.string() << "\", task = \"text_embedding\" }]\n"
        << "[engine]\nexecution_threads = " << kServerThreads << "\n"
        << "[gpu]\ndevice = -1\n[models]\nlocal_model_root = \"" << f.root.string() << "\"\n"
        << "[worker]\nenabled = false\n[logging]\nlevel = \"warn\"\n";
    process = std::make_unique<server::testing::ServerProcess>(
        TAVRO_SERVER_BINARY, std::vector<std::string>{"--config", (dir / "tavro.toml").string()},
        std::vector<std::pair<std::string, std::string>>{
            {"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}});
    if (!process->wait_listening()) std::abort();
    stub = std::make_unique<grpc::GenericStub>(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(process->flight_port()), grpc::InsecureChannelCredentials()));
  }
  ~EncodeServer() {
    process->signal(SIGTERM);
    process->wait_exit();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // One EncodeQuery call; the width of the vector answered, 0 on failure.
  std::size_t encode(const std::string& request) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    grpc::Slice slice(request);
    grpc::ByteBuffer in(&slice, 1), out;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    grpc::Status status;
    stub->UnaryCall(&ctx, "/tavro.v1.embedding.EmbeddingService/EncodeQuery", grpc::StubOptions(),
                    &in, &out, [&](grpc::Status s) {
                      std::lock_guard lock(mu);
                      status = std::move(s);
                      done = true;
                      cv.notify_one();
                    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    if (!status.ok()) return 0;
    std::vector<grpc::Slice> slices;
    (void)out.Dump(&slices);
    std::string bytes;
    for (const auto& sl : slices)
      bytes.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    v1::embedding::EncodeQueryResponse reply;
    if (!reply.ParseFromString(bytes)) return 0;
    return static_cast<std::size_t>(reply.vector_size());
  }
};

void BM_EncodeQueryThroughTheBinary(benchmark::State& state) {
  auto& f = fixture();
  static EncodeServer server(f);
  v1::embedding::EncodeQueryRequest request;
  request.set_model_id(f.dir.string());
  request.set_modality(v1::embedding::MODALITY_TEXT);
  request.set_text(f.query);
  const std::string bytes = request.SerializeAsString();
  // The first call waits out the preload; the next ones reach every handler
  // thread, each of which builds its own intra-op thread team on its first
  // forward, so the timed calls see the server in its steady state.
  static const bool warm = [&] {
    for (int i = 0; i < 256; ++i)
      if (server.encode(bytes) != f.shape.hidden) return false;
    return true;
  }();
  if (!warm) {
    state.SkipWithError("EncodeQuery failed");
    return;
  }
  for (auto _ : state) {
    if (server.encode(bytes) != f.shape.hidden) {
      state.SkipWithError("EncodeQuery failed");
      return;
    }
  }
}
BENCHMARK(BM_EncodeQueryThroughTheBinary)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
