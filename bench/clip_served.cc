// GenerateEmbeddings of TAVRO_BENCH_CLIP_FILES (default 2,000) PNG files
// through the tavro-server binary against the same work in process: the
// files read, decoded, preprocessed and embedded by the loaded model in
// batches of 32. The model is the tiny OpenCLIP checkpoint the tests write,
// so the ratio measures what the served path adds around the model: the
// source scan, the path checks, the batching and the table write.
// `ratio` is the in-process time over the served time (the goal is at
// least 0.8). The anchor runs its forwards on the threads the server gives
// one forward (at most four), one batch after another.

#include <benchmark/benchmark.h>

#include <ATen/Parallel.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "ai/inference/backend.h"
#include "ai/inference/local_model.h"
#include "ai/inference/media/testing/image_writers.h"
#include "ai/model/model_files.h"
#include "base/quoting.h"
#include "bench/grpc_caller.h"
#include "encoders/testing/open_clip_checkpoint.h"
#include "platform/engine/engine.h"
#include "server/testing/server_process.h"
#include "tavro/v1/catalog.pb.h"
#include "tavro/v1/embedding.pb.h"

namespace {

using namespace tavro;
namespace fs = std::filesystem;
namespace media = inference::media;

constexpr std::string_view kTenant = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
constexpr std::size_t kBatch = 32;

void must(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "clip served bench: {}\n", what);
    std::abort();
  }
}

std::size_t files_wanted() {
  const char* v = std::getenv("TAVRO_BENCH_CLIP_FILES");
  return v ? static_cast<std::size_t>(std::stoull(v)) : 2'000;
}

struct Corpus {
  fs::path dir = server::testing::fresh_dir("clip-served-bench");
  std::vector<fs::path> files;

  fs::path data() const { return dir / "data"; }
  fs::path model() const { return dir / "models" / "clip"; }

  Corpus() {
    fs::create_directories(data() / "images");
    encoders::testing::write_open_clip_checkpoint(model());
    const std::size_t n = files_wanted();
    std::ofstream list(dir / "paths.csv");
    list << "id,path\n";
    for (std::size_t i = 0; i < n; ++i) {
      const auto image =
          media::testing::random_image(160, 120, 3, 8, static_cast<std::uint32_t>(i + 1));
      files.push_back(data() / "images" / fmt::format("image{}.png", i));
      std::ofstream(files.back(), std::ios::binary) << media::testing::encode_png(image);
      list << i << ',' << files.back().string() << '\n';
    }
    list.close();
    fs::create_directories(data() / "shots");
    auto engine = engine::Engine::open({});
    must(engine.has_value(), "engine");
    auto conn = (*engine)->connect();
    must(conn.has_value(), "connection");
    auto copied = (*conn)->execute(fmt::format(
        "COPY (SELECT * FROM read_csv({}, header = true, columns = {{'id': 'BIGINT', 'path': "
        "'VARCHAR'}})) TO {} (FORMAT parquet)",
        quote_string_literal((dir / "paths.csv").string()),
        quote_string_literal((data() / "shots" / "d.parquet").string())));
    must(copied.has_value(), copied ? "" : copied.error().display());
    std::ofstream(dir / "tavro.toml")
        << "artifact_dir = \"" << (dir / "art").string() << "\"\n"
        << "[server]\nflight_listen = \"127.0.0.1:0\"\nhealth_listen = \"127.0.0.1:0\"\n"
        << "[gpu]\ndevice = -1\n"
        << "[models]\nlocal_model_root = \"" << (dir / "models").string() << "\"\n"
        << "[sources]\nroots = [\"" << data().string() << "\"]\n"
        << "[worker]\nenabled = false\n[logging]\nlevel = \"warn\"\n";
  }
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Corpus* the_corpus = nullptr;

// Deleted at exit, so the files go with the bench.
Corpus& corpus() {
  if (!the_corpus) {
    the_corpus = new Corpus;
    std::atexit([] {
      delete the_corpus;
      the_corpus = nullptr;
    });
  }
  return *the_corpus;
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The files in batches of 32: read, decoded, preprocessed and embedded by
// the model loaded in this process.
double in_process_seconds(const Corpus& c) {
  auto resolved = model::resolve_model_directory(
      c.model(), model::ModelSource::local(c.model().string()), model::ModelTask::ImageEmbedding);
  must(resolved.has_value(), resolved ? "" : resolved.error().display());
  auto bundle = inference::load_model_bundle(*resolved, config::ComputePrecision::F32);
  must(bundle.has_value(), bundle ? "" : bundle.error().display());
  concurrency::DeviceRequest req;
  req.devices = {-1};
  req.ordinal = -1;
  auto m = inference::load_local_model(*resolved, *bundle, req, concurrency::CudaDriver::open());
  must(m.has_value(), m ? "" : m.error().display());
  return seconds_of([&] {
    for (std::size_t begin = 0; begin < c.files.size(); begin += kBatch) {
      arrow::BinaryBuilder images(arrow::binary());
      for (std::size_t i = begin; i < std::min(c.files.size(), begin + kBatch); ++i) {
        std::ifstream in(c.files[i], std::ios::binary);
        images.append(std::string(std::istreambuf_iterator<char>(in), {}));
      }
      auto prepared = (*m)->prepare({*images.finish()}, model::ModelTask::ImageEmbedding);
      must(prepared.has_value(), prepared ? "" : prepared.error().display());
      auto out = (*m)->forward(*prepared);
      must(out.has_value(), out ? "" : out.error().display());
      benchmark::DoNotOptimize(out->embedding_at(0));
    }
  });
}

double served_seconds(const Corpus& c) {
  server::testing::ServerProcess server(
      TAVRO_SERVER_BINARY, std::vector<std::string>{"--config", (c.dir / "tavro.toml").string()},
      std::vector<std::pair<std::string, std::string>>{
          {"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}});
  must(server.wait_listening(), "the server did not start: " + server.output());
  bench::GrpcCaller caller(server.flight_port(), kTenant);
  v1::catalog::AddSourceRequest add;
  add.set_source_id("shots");
  add.set_source_kind(v1::catalog::SOURCE_KIND_FILE);
  add.mutable_connection()->set_url((c.data() / "shots").string());
  add.mutable_connection()->set_format(v1::catalog::FILE_FORMAT_PARQUET);
  caller.must_call("/tavro.v1.catalog.CatalogService/AddSource", add.SerializeAsString());
  // The model loaded before the clock starts, as the anchor's is.
  v1::embedding::EncodeQueryRequest warm;
  warm.set_model_id(c.model().string());
  warm.set_modality(v1::embedding::MODALITY_IMAGE);
  {
    std::ifstream in(c.files.front(), std::ios::binary);
    warm.set_data(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  caller.must_call("/tavro.v1.embedding.EmbeddingService/EncodeQuery", warm.SerializeAsString());
  v1::embedding::GenerateEmbeddingsRequest generate;
  generate.set_source_id("shots");
  generate.set_model_id(c.model().string());
  generate.set_key_column("id");
  generate.add_columns("path");
  generate.set_modality(v1::embedding::MODALITY_IMAGE);
  generate.set_cache(v1::CACHE_POLICY_BYPASS);
  std::string reply;
  const double s = seconds_of([&] {
    reply = caller.must_call("/tavro.v1.embedding.EmbeddingService/GenerateEmbeddings",
                             generate.SerializeAsString());
  });
  v1::embedding::GenerateEmbeddingsResponse made;
  must(made.ParseFromString(reply) && made.row_count() == c.files.size(),
       fmt::format("the served table holds {} rows", made.row_count()));
  server.signal(SIGTERM);
  server.wait_exit();
  return s;
}

void BM_GenerateEmbeddingsOfPngFiles(benchmark::State& state) {
  // The server's own split of the cores: a forward on at most four threads.
  at::set_num_threads(
      inference::cpu_thread_plan(std::thread::hardware_concurrency()).intra_op_threads);
  Corpus& c = corpus();
  double anchor = 0, served = 0;
  for (auto _ : state) {
    anchor = in_process_seconds(c);
    served = served_seconds(c);
    state.SetIterationTime(served);
  }
  state.counters["files_per_s"] = static_cast<double>(c.files.size()) / served;
  state.counters["in_process_files_per_s"] = static_cast<double>(c.files.size()) / anchor;
  state.counters["ratio"] = anchor / served;
}
BENCHMARK(BM_GenerateEmbeddingsOfPngFiles)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
