#include "bench/served_generation.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "ai/inference/testing/cpu_model.h"
#include "ai/model/model_files.h"
#include "base/quoting.h"
#include "bench/grpc_caller.h"
#include "platform/engine/engine.h"
#include "server/testing/server_process.h"
#include "tavro/v1/catalog.pb.h"

namespace tavro::bench {

namespace fs = std::filesystem;

constexpr std::string_view kTenant = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void ServedCorpus::write_source_and_config(const std::string& source) const {
  {
    std::ofstream list(dir / "paths.csv");
    list << "id,path\n";
    for (std::size_t i = 0; i < files.size(); ++i) list << i << ',' << files[i].string() << '\n';
  }
  fs::create_directories(data() / source);
  auto engine = engine::Engine::open({});
  must(engine.has_value(), "engine");
  auto conn = (*engine)->connect();
  must(conn.has_value(), "connection");
  auto copied = (*conn)->execute(fmt::format(
      "COPY (SELECT * FROM read_csv({}, header = true, columns = {{'id': 'BIGINT', 'path': "
      "'VARCHAR'}})) TO {} (FORMAT parquet)",
      quote_string_literal((dir / "paths.csv").string()),
      quote_string_literal((data() / source / "d.parquet").string())));
  must(copied.has_value(), copied ? "" : copied.error().display());
  server::testing::write_model_server_config(dir / "tavro.toml", dir, data(),
                                             "[logging]\nlevel = \"warn\"\n");
}

std::shared_ptr<const inference::LocalModel> load_cpu_model(const fs::path& dir,
                                                            model::ModelTask task) {
  auto m = tavro::testing::load_on_cpu(dir, task);
  must(m.has_value(), m ? "" : m.error().display());
  return *m;
}

double in_process_seconds(const ServedCorpus& c, model::ModelTask task) {
  constexpr std::size_t kBatch = 32;
  auto m = load_cpu_model(c.model(), task);
  return seconds_of([&] {
    for (std::size_t begin = 0; begin < c.files.size(); begin += kBatch) {
      arrow::BinaryBuilder cells(arrow::binary());
      for (std::size_t i = begin; i < std::min(c.files.size(), begin + kBatch); ++i) {
        std::ifstream in(c.files[i], std::ios::binary);
        cells.append(std::string(std::istreambuf_iterator<char>(in), {}));
      }
      auto prepared = m->prepare({*cells.finish()}, task);
      must(prepared.has_value(), prepared ? "" : prepared.error().display());
      auto out = m->forward(*prepared);
      must(out.has_value(), out ? "" : out.error().display());
      benchmark::DoNotOptimize(out->embedding_at(0));
    }
  });
}

double served_generation_seconds(const ServedCorpus& c, const std::string& source,
                                 v1::embedding::Modality modality) {
  server::testing::ServerProcess server(
      TAVRO_SERVER_BINARY, std::vector<std::string>{"--config", (c.dir / "tavro.toml").string()},
      std::vector<std::pair<std::string, std::string>>{
          {"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}});
  must(server.wait_listening(), "the server did not start: " + server.output());
  GrpcCaller caller(server.flight_port(), kTenant);
  v1::catalog::AddSourceRequest add;
  add.set_source_id(source);
  add.set_source_kind(v1::catalog::SOURCE_KIND_FILE);
  add.mutable_connection()->set_url((c.data() / source).string());
  add.mutable_connection()->set_format(v1::catalog::FILE_FORMAT_PARQUET);
  caller.must_call("/tavro.v1.catalog.CatalogService/AddSource", add.SerializeAsString());
  // The model loaded before the clock starts, as the anchor's is.
  v1::embedding::EncodeQueryRequest warm;
  warm.set_model_id(c.model().string());
  warm.set_modality(modality);
  {
    std::ifstream in(c.files.front(), std::ios::binary);
    warm.set_data(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  caller.must_call("/tavro.v1.embedding.EmbeddingService/EncodeQuery", warm.SerializeAsString());
  v1::embedding::GenerateEmbeddingsRequest generate;
  generate.set_source_id(source);
  generate.set_model_id(c.model().string());
  generate.set_key_column("id");
  generate.add_columns("path");
  generate.set_modality(modality);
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

}  // namespace tavro::bench
