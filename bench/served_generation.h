#pragma once

// What the served-generation benches share: a scratch directory holding a
// model under models/<name>, media files under data/ and a Parquet source of
// their paths; the model loaded in this process on the CPU; and one timed
// GenerateEmbeddings of that source through the tavro-server binary, the
// model warmed by an EncodeQuery before the clock starts.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ai/inference/local_model.h"
#include "bench/must.h"
#include "bench/run_fixture.h"
#include "tavro/v1/embedding.pb.h"

namespace tavro::bench {

double seconds_of(const std::function<void()>& work);

// The scratch directory goes with the corpus.
struct ServedCorpus {
  ServedCorpus(std::filesystem::path d, std::string name)
      : dir(std::move(d)), model_name(std::move(name)) {}
  ServedCorpus(const ServedCorpus&) = delete;
  ServedCorpus& operator=(const ServedCorpus&) = delete;
  ~ServedCorpus() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::filesystem::path dir;
  std::string model_name;
  std::vector<std::filesystem::path> files;

  std::filesystem::path data() const { return dir / "data"; }
  std::filesystem::path model() const { return dir / "models" / model_name; }
  // The Parquet source (id, path) of `files` under data()/<source>, and the
  // server's configuration.
  void write_source_and_config(const std::string& source) const;
};

std::shared_ptr<const inference::LocalModel> load_cpu_model(const std::filesystem::path& dir,
                                                            model::ModelTask task);

// Seconds of the same work in this process: the files read, decoded,
// preprocessed and embedded by the loaded model in batches of 32.
double in_process_seconds(const ServedCorpus& c, model::ModelTask task);

// Seconds of GenerateEmbeddings over the path column of `source`.
double served_generation_seconds(const ServedCorpus& c, const std::string& source,
                                 v1::embedding::Modality modality);

}  // namespace tavro::bench
