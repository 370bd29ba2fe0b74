// CLAP audio through the real tavro-server binary: a CLAP checkpoint under
// [models] local_model_root, WAV, FLAC, Vorbis and MP3 clips under a [sources] roots
// entry, EncodeQuery AUDIO from @grpc/grpc-js (server/testing/clap_client.js),
// audio tables generated from a source of paths and of bytes, searched by a
// clip, and annotate over the clips.

#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/inference/local_model.h"
#include "ai/inference/testing/cpu_model.h"
#include "ai/model/model_files.h"
#include "base/quoting.h"
#include "encoders/testing/htsat_checkpoint.h"
#include "platform/engine/engine.h"
#include "server/testing/parquet_source.h"
#include "server/testing/server_process.h"
#include "tests/support/assert_ok.h"

namespace tavro::server::testing {
namespace {

namespace fs = std::filesystem;

const std::string kClient = std::string(TAVRO_SOURCE_ROOT) + "/server/testing/clap_client.js";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A 16-bit clip of two tones whose pitch and loudness differ per seed.
std::vector<short> tones(int rate, int channels, std::size_t frames, int seed) {
  std::vector<short> out(frames * static_cast<std::size_t>(channels));
  const double f1 = 110.0 * (seed + 1), f2 = 37.0 * (seed + 3);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    for (int c = 0; c < channels; ++c) {
      const double v = 0.4 * std::sin(2 * M_PI * f1 * t + c) + 0.3 * std::sin(2 * M_PI * f2 * t);
      out[i * channels + c] = static_cast<short>(v * 30000.0 / (1 + seed % 3));
    }
  }
  return out;
}

void write_clip(const fs::path& path, int format, int rate, int channels,
                const std::vector<short>& samples) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  const auto frames = static_cast<sf_count_t>(samples.size() / channels);
  EXPECT_EQ(sf_writef_short(f, samples.data(), frames), frames);
  sf_close(f);
}

std::string json_vector(const std::vector<float>& v) {
  return fmt::format("[{}]", fmt::join(v, ", "));
}

class ClapServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("clap-server");
    fs::create_directories(data() / "clips");
    encoders::testing::write_htsat_checkpoint(model_dir());
    // WAV and FLAC in mono and stereo at 16, 44.1 and 48 kHz, then Vorbis
    // and MP3; shorter and longer than the model's one-second clip.
    struct Format {
      const char* extension;
      int format;
    };
    const Format wav{"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16};
    const Format flac{"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16};
    const Format formats[] = {wav,
                              flac,
                              wav,
                              flac,
                              wav,
                              flac,
                              {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
                              {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III}};
    const int rates[] = {16000, 44100, 48000};
    for (int i = 0; i < 8; ++i) {
      const int rate = rates[i % 3];
      const int channels = 1 + (i / 3) % 2;
      const auto frames = static_cast<std::size_t>(rate * (0.5 + 0.4 * i));
      const std::string name = fmt::format("clip{}.{}", i, formats[i].extension);
      ASSERT_NO_FATAL_FAILURE(write_clip(data() / "clips" / name, formats[i].format, rate, channels,
                                         tones(rate, channels, frames, i)));
      files_.push_back(name);
    }
    std::ofstream(data() / "broken.wav", std::ios::binary) << std::string(300, '\x5a');
    ASSERT_NO_FATAL_FAILURE(write_clip(data() / "long.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000,
                                       1, std::vector<short>(std::size_t{301} * 16000, 0)));
    write_model_server_config(dir_ / "tavro.toml", dir_, data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path data() const { return dir_ / "data"; }
  fs::path model_dir() const { return dir_ / "models" / "clap"; }

  // The clips' vectors from the model loaded in this process.
  std::vector<std::vector<float>> in_process() {
    auto m = tavro::testing::load_on_cpu(model_dir(), model::ModelTask::AudioEmbedding);
    EXPECT_OK(m);
    arrow::BinaryBuilder clips(arrow::binary());
    for (const auto& f : files_) clips.append(read_file(data() / "clips" / f));
    auto out = (*m)->forward(*(*m)->prepare({*clips.finish()}, model::ModelTask::AudioEmbedding));
    EXPECT_OK(out);
    std::vector<std::vector<float>> vectors;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      auto v = out->embedding_at(i);
      EXPECT_OK(v);
      vectors.push_back(v ? *v : std::vector<float>{});
    }
    return vectors;
  }

  void write_expected(const std::vector<std::vector<float>>& vectors) {
    std::string json = R"({"clips": [)";
    for (std::size_t i = 0; i < files_.size(); ++i)
      json += fmt::format(R"({}{{"file": "{}", "vector": {}}})", i ? ", " : "", files_[i],
                          json_vector(vectors[i]));
    std::ofstream(data() / "expected.json") << json << "]}";
  }

  std::unique_ptr<ServerProcess> start() {
    auto server = std::make_unique<ServerProcess>(
        TAVRO_SERVER_BINARY, std::vector<std::string>{"--config", (dir_ / "tavro.toml").string()},
        std::vector<std::pair<std::string, std::string>>{
            {"TAVRO_AUDIT_MASTER_KEY", std::string(64, 'a')}});
    EXPECT_TRUE(server->wait_listening()) << server->output();
    return server;
  }

  fs::path dir_;
  std::vector<std::string> files_;
};

// EncodeQuery AUDIO gives the in-process vectors; GenerateEmbeddings AUDIO
// over a column of paths and one of bytes gives them too, and a clip's own
// query finds it first; rows that cannot be embedded end a generation naming
// the row, and annotate answers every row, those as errors.
TEST_F(ClapServer, AudioTablesQueriesAndAnnotate) {
  const auto want = in_process();
  ASSERT_EQ(want.size(), files_.size());
  ASSERT_NO_FATAL_FAILURE(write_expected(want));
  std::string rows;
  for (std::size_t i = 0; i < files_.size(); ++i)
    rows += fmt::format(
        "{}SELECT {}::BIGINT AS id, filename AS path, content AS bytes FROM read_blob({})",
        i ? " UNION ALL " : "", i, quote_string_literal((data() / "clips" / files_[i]).string()));
  ASSERT_NO_FATAL_FAILURE(write_parquet_rows(data() / "clips_src" / "d.parquet", rows));
  const std::string first = quote_string_literal((data() / "clips" / files_[0]).string());
  for (const auto& [id, second] : std::vector<std::pair<std::string, std::string>>{
           {"with_null", "NULL"},
           {"with_broken", quote_string_literal((data() / "broken.wav").string())},
           {"with_long", quote_string_literal((data() / "long.wav").string())}})
    ASSERT_NO_FATAL_FAILURE(write_parquet_rows(
        data() / id / "d.parquet",
        fmt::format("SELECT * FROM (VALUES (0::BIGINT, {}), (1::BIGINT, {}::VARCHAR)) t(id, path)",
                    first, second)));

  auto server = start();
  auto [status, out] = run_node(TAVRO_NODE, kClient, "audio", server->flight_port(),
                                {data().string(), model_dir().string()});
  ASSERT_EQ(status, 0) << out << "\nserver:\n" << server->output();
  std::smatch m;
  for (const std::string label : {"PATHS", "BYTES"}) {
    ASSERT_TRUE(std::regex_search(out, m, std::regex(label + "=(\\S+)"))) << out;
    const auto vectors = read_table_vectors(dir_ / "art", m[1]);
    ASSERT_EQ(vectors.size(), files_.size()) << label;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const auto& got = vectors.at(std::to_string(i));
      ASSERT_EQ(got.size(), want[i].size()) << label << " " << i;
      for (std::size_t k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got[k], want[i][k], 1e-5) << label << " clip " << i << " component " << k;
    }
  }
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->output();
}

}  // namespace
}  // namespace tavro::server::testing
