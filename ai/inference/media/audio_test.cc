#include <sndfile.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>

#include <ATen/ATen.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/inference/audio_input.h"
#include "ai/inference/media/audio_decode.h"
#include "ai/inference/media/audio_features.h"
#include "encoders/testing/open_clip_checkpoint.h"
#include "lora/adapter_files.h"
#include "tests/support/assert_ok.h"
#include "tests/support/temp_dir.h"

namespace tavro::inference::media {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the port; `out` is a file or, for "wav", a directory.
void run_port(const std::string& op, const lora::TensorMap& inputs, const fs::path& out) {
  tavro::testing::TempDir dir("audio-port");
  const auto in = dir.path() / "in.safetensors";
  ASSERT_OK(lora::write_adapter_tensors(in, inputs));
  const std::string command =
      fmt::format("/usr/bin/python3 {}/ai/inference/media/testing/audio_reference.py {} {} {}",
                  TAVRO_SOURCE_ROOT, op, in.string(), out.string());
  ASSERT_EQ(std::system(command.c_str()), 0)
      << command << ": the port needs Debian's python3-numpy (installed by scripts/setup)";
}

std::map<std::string, at::Tensor> port_outputs(const std::string& op,
                                               const lora::TensorMap& inputs) {
  tavro::testing::TempDir dir("audio-port-out");
  run_port(op, inputs, dir.path() / "out.safetensors");
  return encoders::testing::read_f64_tensors(dir.path() / "out.safetensors");
}

// Integer PCM frames, interleaved, and how the WAV or FLAC holds them.
struct Pcm {
  int bits;
  int channels;
  int rate;
  std::vector<std::int32_t> values;  // frames x channels, within b bits
};

Pcm random_pcm(int bits, int channels, int rate, std::size_t frames, unsigned seed) {
  std::mt19937 rng(seed);
  const std::int32_t top = (1 << (bits - 1)) - 1;
  std::uniform_int_distribution<std::int32_t> dist(-top - 1, top);
  Pcm p{bits, channels, rate, {}};
  for (std::size_t i = 0; i < frames * channels; ++i) p.values.push_back(dist(rng));
  p.values[0] = -top - 1;  // both ends of the range
  p.values[1] = top;
  return p;
}

// v / 2^(b-1) per channel, averaged in f32 in channel order.
std::vector<float> expected_mono(const Pcm& p) {
  std::vector<float> out;
  const float scale = 1.0f / static_cast<float>(1 << (p.bits - 1));
  for (std::size_t f = 0; f < p.values.size() / p.channels; ++f) {
    float sum = 0.0f;
    for (int c = 0; c < p.channels; ++c)
      sum += static_cast<float>(p.values[f * p.channels + c]) * scale;
    out.push_back(sum / static_cast<float>(p.channels));
  }
  return out;
}

// WAV files from Python's wave module, in the order given.
std::vector<std::string> python_wavs(const std::vector<Pcm>& clips) {
  lora::TensorMap inputs;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const auto& p = clips[i];
    std::vector<double> v(p.values.begin(), p.values.end());
    inputs[fmt::format("wav.{}.samples", i)] =
        at::tensor(v, at::kDouble)
            .view({static_cast<std::int64_t>(v.size() / p.channels), p.channels});
    inputs[fmt::format("wav.{}.meta", i)] =
        at::tensor({double(p.bits), double(p.rate)}, at::kDouble);
  }
  tavro::testing::TempDir dir("audio-wavs");
  run_port("wav", inputs, dir.path());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < clips.size(); ++i)
    out.push_back(read_bytes(dir.path() / fmt::format("{}.wav", i)));
  return out;
}

std::string sndfile_bytes(int format, int channels, int rate, const std::vector<float>* floats,
                          const std::vector<std::int32_t>* ints) {
  tavro::testing::TempDir dir("audio-sndfile");
  const auto path = dir.path() / "clip";
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  if (!f) return {};
  if (floats) {
    sf_writef_float(f, floats->data(), static_cast<sf_count_t>(floats->size() / channels));
  } else {
    sf_writef_int(f, ints->data(), static_cast<sf_count_t>(ints->size() / channels));
  }
  sf_close(f);
  return read_bytes(path);
}

int pcm_subtype(int bits) {
  return bits == 8 ? SF_FORMAT_PCM_S8 : bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24;
}

// libsndfile takes integers at full 32-bit scale.
std::vector<std::int32_t> full_scale(const Pcm& p) {
  std::vector<std::int32_t> wide;
  for (auto v : p.values)
    wide.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << (32 - p.bits)));
  return wide;
}

std::string pcm_file(int container, const Pcm& p) {
  const auto wide = full_scale(p);
  return sndfile_bytes(container | pcm_subtype(p.bits), p.channels, p.rate, nullptr, &wide);
}

std::string flac_of(const Pcm& p) {
  return pcm_file(SF_FORMAT_FLAC, p);
}

TEST(AudioDecode, PcmGivesTheWrittenValuesDownmixedExactly) {
  std::vector<Pcm> clips;
  unsigned seed = 1;
  for (int bits : {8, 16, 24})
    for (int channels : {1, 2})
      for (int rate : {16000, 44100, 48000})
        clips.push_back(random_pcm(bits, channels, rate, 1500, seed++));
  const auto wavs = python_wavs(clips);
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const auto& p = clips[i];
    const auto want = expected_mono(p);
    // AIFF stands for the other containers libsndfile opens.
    for (const auto& [name, bytes] : {std::pair{"wav", wavs[i]}, std::pair{"flac", flac_of(p)},
                                      std::pair{"aiff", pcm_file(SF_FORMAT_AIFF, p)}}) {
      const auto label = fmt::format("{} {}-bit {} ch {} Hz", name, p.bits, p.channels, p.rate);
      auto got = decode_audio_clip(bytes);
      ASSERT_OK(got) << label;
      EXPECT_EQ(got->sample_rate, static_cast<std::uint32_t>(p.rate)) << label;
      ASSERT_EQ(got->samples.size(), want.size()) << label;
      for (std::size_t k = 0; k < want.size(); ++k)
        ASSERT_EQ(got->samples[k], want[k]) << label << " frame " << k;
    }
  }
}

double snr_db(const std::vector<float>& ref, const std::vector<float>& got) {
  double signal = 0, noise = 0;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    signal += double(ref[i]) * ref[i];
    noise += (double(ref[i]) - got[i]) * (double(ref[i]) - got[i]);
  }
  return 10.0 * std::log10(signal / noise);
}

TEST(AudioDecode, LossyFormatsKeepTheFrameCount) {
  struct Case {
    const char* name;
    int format;
    int channels;
    int rate;
  };
  const Case cases[] = {
      {"vorbis mono 16k", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, 16000},
      {"vorbis stereo 44.1k", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 44100},
      {"mp3 mono 16k", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 16000},
      {"mp3 stereo 48k", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 48000},
  };
  for (const auto& c : cases) {
    const std::size_t frames = static_cast<std::size_t>(c.rate);  // one second
    std::vector<float> written;
    std::vector<float> mono;
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = double(i) / c.rate;
      const float a = static_cast<float>(0.4 * std::sin(2 * M_PI * 440 * t));
      const float b = static_cast<float>(0.2 * std::sin(2 * M_PI * 660 * t));
      written.push_back(a);
      if (c.channels == 2) written.push_back(b);
      mono.push_back(c.channels == 2 ? (a + b) / 2.0f : a);
    }
    auto got = decode_audio_clip(sndfile_bytes(c.format, c.channels, c.rate, &written, nullptr));
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(got->sample_rate, static_cast<std::uint32_t>(c.rate)) << c.name;
    ASSERT_EQ(got->samples.size(), frames) << c.name;
    EXPECT_GE(snr_db(mono, got->samples), 25.0) << c.name;
  }
}

TEST(AudioDecode, DegenerateStreams) {
  // Channels x and -x cancel to exact zeros.
  Pcm opposite{16, 2, 16000, {}};
  std::mt19937 rng(4);
  for (int i = 0; i < 800; ++i) {
    const auto v = static_cast<std::int32_t>(rng() % 60000) - 30000;
    opposite.values.push_back(v);
    opposite.values.push_back(-v);
  }
  Pcm empty{16, 1, 16000, {}};
  const Pcm cut = random_pcm(16, 1, 16000, 1000, 5);
  const auto wavs = python_wavs({opposite, empty, cut});
  auto silent = decode_audio_clip(wavs[0]);
  ASSERT_OK(silent);
  ASSERT_EQ(silent->samples.size(), 800u);
  for (float v : silent->samples) ASSERT_EQ(v, 0.0f);

  // A file cut mid-stream keeps what decoded before the cut.
  const std::size_t header = 44;
  auto half = decode_audio_clip(std::string_view(wavs[2]).substr(0, header + 2 * 600 + 1));
  ASSERT_OK(half);
  const auto want = expected_mono(cut);
  ASSERT_EQ(half->samples.size(), 600u);
  for (std::size_t k = 0; k < 600; ++k) ASSERT_EQ(half->samples[k], want[k]);
  // FLAC blocks hold 4096 frames: the cut keeps the whole blocks before it.
  const Pcm longer = random_pcm(16, 1, 16000, 20000, 6);
  const std::string flac = flac_of(longer);
  auto cut_flac = decode_audio_clip(std::string_view(flac).substr(0, flac.size() * 2 / 3));
  ASSERT_OK(cut_flac);
  EXPECT_GE(cut_flac->samples.size(), 8192u);
  EXPECT_LT(cut_flac->samples.size(), 20000u);
  const auto longer_want = expected_mono(longer);
  for (std::size_t k = 0; k < cut_flac->samples.size(); ++k)
    ASSERT_EQ(cut_flac->samples[k], longer_want[k]) << k;

  // Float samples come back as written; a NaN among them refuses the clip.
  std::vector<float> floats = {0.25f, -1.5f, 1e-30f, 3.0f, -0.0f, 0.125f};
  auto as_float =
      decode_audio_clip(sndfile_bytes(SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 16000, &floats, nullptr));
  ASSERT_OK(as_float);
  EXPECT_EQ(as_float->samples,
            (std::vector<float>{(0.25f - 1.5f) / 2, (1e-30f + 3.0f) / 2, (-0.0f + 0.125f) / 2}));
  floats[2] = std::numeric_limits<float>::quiet_NaN();
  const std::string with_nan =
      sndfile_bytes(SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 16000, &floats, nullptr);

  std::string noise(4000, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());
  struct Case {
    std::string bytes;
    const char* text;
  };
  std::string no_rate = wavs[2];
  std::memset(no_rate.data() + 24, 0, 4);  // the fmt chunk's sample rate
  std::string too_fast = wavs[2];
  const std::uint32_t fast = 400000;
  std::memcpy(too_fast.data() + 24, &fast, 4);
  const Case cases[] = {
      {noise, "Inference error: Failed to probe audio container: "},
      {no_rate, "Inference error: Failed to probe audio container: "},
      {too_fast, "Inference error: Audio sample rate 400000 Hz is above the 384000 Hz accepted"},
      {"", "Inference error: Failed to probe audio container: "},
      {wavs[1], "Inference error: Audio stream decoded to zero samples"},
      {with_nan, "Inference error: Audio stream holds a non-finite sample at frame 1"},
  };
  for (const auto& c : cases) {
    auto got = decode_audio_clip(c.bytes);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().display().rfind(c.text, 0), 0u) << got.error().display();
  }
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string silence_wav(std::size_t frames) {
  std::string wav = python_wavs({Pcm{16, 1, 16000, {0}}})[0];
  wav.resize(44);
  const auto bytes = static_cast<std::uint32_t>(frames * 2);
  const std::uint32_t riff = bytes + 36;
  std::memcpy(wav.data() + 4, &riff, 4);
  std::memcpy(wav.data() + 40, &bytes, 4);
  wav.append(bytes, '\0');
  return wav;
}

// 301 s of 16 kHz samples would hold 19 MB of f32; the cap refuses the
// clip before any of it exists. A header declaring 4 GB of data over a
// short file decodes the frames that are there.
TEST(AudioDecode, LengthCapAndLyingHeaders) {
  const std::string over = silence_wav(std::size_t{301} * 16000);
  const std::string at_cap = silence_wav(std::size_t{300} * 16000);
  std::string lying = python_wavs({random_pcm(16, 1, 16000, 1000, 8)})[0];
  const std::uint32_t declared = 0xFFFFFFF0u;
  std::memcpy(lying.data() + 40, &declared, 4);
  const long before = peak_rss_kib();
  auto refused = decode_audio_clip(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Inference error: Audio clip is longer than 300 seconds, the longest accepted");
  auto short_file = decode_audio_clip(lying);
  ASSERT_OK(short_file);
  EXPECT_EQ(short_file->samples.size(), 1000u);
  EXPECT_LT(peak_rss_kib() - before, 4 * 1024);
  auto kept = decode_audio_clip(at_cap);
  ASSERT_OK(kept);
  EXPECT_EQ(kept->samples.size(), std::size_t{300} * 16000);
}

// ---- features ------------------------------------------------------------

// The model geometry of the usual CLAP checkpoints, and a small one.
const AudioFeatureConfig kClap{64, 48000, 1024, 480, 50.0, 14000.0, 10};
const AudioFeatureConfig kSmall{16, 16000, 256, 160, 0.0, 8000.0, 1};

at::Tensor config_tensor(const AudioFeatureConfig& c) {
  return at::tensor(
      {double(c.feature_size), double(c.sampling_rate), double(c.fft_window_size),
       double(c.hop_length), c.frequency_min, c.frequency_max, double(c.max_length_s)},
      at::kDouble);
}

DecodedAudio noise_clip(std::size_t n, std::uint32_t rate, unsigned seed, float scale = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  DecodedAudio a{{}, rate};
  for (std::size_t i = 0; i < n; ++i) a.samples.push_back(dist(rng));
  return a;
}

lora::TensorMap clip_inputs(const AudioFeatureConfig& c, const std::vector<DecodedAudio>& clips) {
  lora::TensorMap in = {{"config", config_tensor(c)}};
  for (std::size_t i = 0; i < clips.size(); ++i) {
    in[fmt::format("clip.{}", i)] =
        at::from_blob(const_cast<float*>(clips[i].samples.data()),
                      {static_cast<std::int64_t>(clips[i].samples.size())}, at::kFloat)
            .to(at::kDouble);
    in[fmt::format("rate.{}", i)] = at::full({1}, double(clips[i].sample_rate), at::kDouble);
  }
  return in;
}

template <typename T>
void expect_bitwise(const std::vector<T>& mine, const at::Tensor& theirs, const std::string& what) {
  const at::Tensor flat = theirs.flatten().contiguous();
  ASSERT_EQ(static_cast<std::size_t>(flat.numel()), mine.size()) << what;
  const double* p = flat.data_ptr<double>();
  for (std::size_t i = 0; i < mine.size(); ++i)
    ASSERT_EQ(mine[i], static_cast<T>(p[i])) << what << " at " << i;
}

TEST(AudioFeatures, ResampleWindowBankAndSpectrogramMatchThePort) {
  const std::vector<DecodedAudio> clips = {noise_clip(16000, 16000, 1), noise_clip(44100, 44100, 2),
                                           noise_clip(48000, 48000, 3), noise_clip(7001, 22050, 4)};
  for (const auto& c : {kClap, kSmall}) {
    auto port = port_outputs("parts", clip_inputs(c, clips));
    const SpectrogramPlan plan = make_spectrogram_plan(c);
    expect_bitwise(hann_window(c.fft_window_size), port["window"], "window");
    expect_bitwise(mel_filter_bank(c), port["bank"], "bank");
    for (std::size_t i = 0; i < clips.size(); ++i) {
      const auto what =
          fmt::format("clip {} at {} Hz to {} Hz", i, clips[i].sample_rate, c.sampling_rate);
      const auto resampled =
          resample_linear(clips[i].samples, clips[i].sample_rate, c.sampling_rate);
      expect_bitwise(resampled, port[fmt::format("resampled.{}", i)], what);
      expect_bitwise(log_mel_spectrogram(clips[i].samples, plan),
                     port[fmt::format("spectrogram.{}", i)], what + " spectrogram");
    }
  }
  EXPECT_EQ(resample_linear(clips[0].samples, 16000, 48000).size(), 48000u);
  EXPECT_EQ(resample_linear(clips[2].samples, 48000, 16000).size(), 16000u);
  EXPECT_EQ(resample_linear(clips[1].samples, 44100, 48000).size(), 48000u);
}

std::vector<float> channel(const at::Tensor& features, std::int64_t clip, std::int64_t ch) {
  const at::Tensor c = features[clip][ch].contiguous();
  return {c.data_ptr<float>(), c.data_ptr<float>() + c.numel()};
}

TEST(AudioFeatures, FusionMatchesThePortAndItsCases) {
  const std::uint64_t s = clip_samples(kClap);
  std::vector<DecodedAudio> clips = {
      noise_clip(s, 48000, 11),                              // exactly S
      noise_clip(s + kClap.hop_length, 48000, 12),           // one hop longer: C = 2
      noise_clip(25 * 16000, 16000, 13),                     // 25 s, resampled
      noise_clip(3 * 44100 + 17, 44100, 14),                 // short: repeated and zero-filled
      DecodedAudio{std::vector<float>(20000, 0.0f), 48000},  // silence
  };
  auto got = preprocess_clap_fusion(clips, kClap, at::kCPU, 3);
  ASSERT_OK(got);
  EXPECT_EQ(got->features.sizes(), (std::vector<std::int64_t>{5, 4, 1001, 64}));
  EXPECT_EQ(got->is_longer, std::vector<bool>(5, true));
  auto port = port_outputs("features", clip_inputs(kClap, clips));
  const at::Tensor mine = got->features.contiguous();
  expect_bitwise(std::vector<float>(mine.data_ptr<float>(), mine.data_ptr<float>() + mine.numel()),
                 port["features"], "features");
  for (std::int64_t ch = 1; ch < 4; ++ch) EXPECT_EQ(channel(mine, 0, ch), channel(mine, 0, 0));
  // C = 2: front 0, middle 1, back 0; channel 0 is the shrunk spectrogram.
  EXPECT_EQ(channel(mine, 1, 3), channel(mine, 1, 1));
  const auto front = channel(mine, 1, 1);
  const auto middle = channel(mine, 1, 2);
  EXPECT_TRUE(std::equal(middle.begin(), middle.end() - 64, front.begin() + 64));
  EXPECT_NE(channel(mine, 1, 0), front);
  EXPECT_NE(channel(mine, 2, 2), channel(mine, 2, 1));
  for (float v : channel(mine, 4, 0)) ASSERT_EQ(v, -100.0f);
}

TEST(AudioFeatures, ConfigurationAndClipRefusalsInTheirOrder) {
  auto with = [](auto edit) {
    AudioFeatureConfig c = kClap;
    edit(c);
    return c;
  };
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    AudioFeatureConfig config;
    const char* text;  // empty: accepted
  };
  const Case cases[] = {
      {with([](auto& c) {
         c.feature_size = 0;
         c.sampling_rate = 0;
       }),
       "Audio n_mels (feature_size) must be positive, got 0"},
      {with([](auto& c) {
         c.sampling_rate = 0;
         c.fft_window_size = 1000;
       }),
       "Audio sample_rate (sampling_rate) must be positive, got 0"},
      {with([](auto& c) {
         c.fft_window_size = 1000;
         c.hop_length = 0;
       }),
       "Audio fft_window_size (1000) must be a power of two >= 2 for the radix-2 FFT"},
      {with([](auto& c) { c.fft_window_size = 1; }),
       "Audio fft_window_size (1) must be a power of two >= 2 for the radix-2 FFT"},
      {with([](auto& c) {
         c.hop_length = 0;
         c.max_length_s = 0;
       }),
       "Audio hop_length must be positive, got 0"},
      {with([](auto& c) {
         c.max_length_s = 0;
         c.frequency_min = -1;
       }),
       "Audio max_length_s must be positive, got 0"},
      {with([](auto& c) {
         c.frequency_min = -1;
         c.frequency_max = nan;
       }),
       "Audio frequency_min must be finite and non-negative, got -1"},
      {with([](auto& c) { c.frequency_min = nan; }),
       "Audio frequency_min must be finite and non-negative, got nan"},
      {with([](auto& c) { c.frequency_max = 50; }),
       "Audio frequency_max (50) must be finite and greater than frequency_min (50)"},
      {with([](auto& c) { c.frequency_max = 30000; }),
       "Audio frequency_max (30000) must not exceed the Nyquist frequency (24000) implied by "
       "sample_rate (48000)"},
      {with([](auto& c) {
         c.sampling_rate = 512;
         c.frequency_max = 256;
         c.frequency_min = 0;
         c.max_length_s = 1;
       }),
       "Audio clip length sampling_rate × max_length_s (512) must exceed fft_window_size / 2 "
       "(512)"},
      {with([](auto& c) {
         c.sampling_rate = 513;
         c.frequency_max = 256;
         c.frequency_min = 0;
         c.max_length_s = 1;
       }),
       ""},
      {with([](auto& c) { c.max_length_s = 1u << 31; }),
       "Audio clip length sampling_rate × max_length_s (103079215104000) exceeds the 16777216 "
       "samples accepted"},
      {with([](auto& c) { c.feature_size = std::uint64_t{1} << 40; }),
       "Audio features per clip (4 channels × 1001 frames × 1099511627776 mel bands) exceed the "
       "16777216 values accepted"},
      {with([](auto& c) { c.feature_size = 8192; }),
       "Audio features per clip (4 channels × 1001 frames × 8192 mel bands) exceed the 16777216 "
       "values accepted"},
      {with([](auto& c) {
         c.fft_window_size = std::uint64_t{1} << 20;
         c.max_length_s = 20;
       }),
       "Audio fft_window_size (1048576) exceeds the 65536 accepted"},
      {with([](auto& c) {
         c.fft_window_size = 65536;
         c.feature_size = 1024;
         c.hop_length = 48000;
       }),
       "Audio mel filter bank (1024 mel bands × 32769 frequency bins) exceeds the 16777216 weights "
       "accepted"},
      {with([](auto& c) { c.sampling_rate = 400000; }),
       "Audio sample_rate (sampling_rate) 400000 Hz exceeds the 384000 Hz accepted"},
      {with([](auto& c) { c.frequency_max = 24000; }), ""},
      {kClap, ""},
  };
  const std::vector<DecodedAudio> one = {noise_clip(100, 48000, 1)};
  const long before = peak_rss_kib();
  for (const auto& c : cases) {
    auto checked = validate_audio_feature_config(c.config);
    auto run = preprocess_clap_fusion(one, c.config, at::kCPU, 1);
    if (*c.text == '\0') {
      EXPECT_OK(checked);
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.text;
    EXPECT_EQ(checked.error().display(), fmt::format("Inference error: {}", c.text));
    ASSERT_FALSE(run.has_value()) << c.text;
    EXPECT_EQ(run.error().display(), checked.error().display());
  }
  // No refused geometry allocated anything of its size.
  EXPECT_LT(peak_rss_kib() - before, 16 * 1024);

  struct ClipCase {
    std::vector<DecodedAudio> clips;
    std::vector<std::uint64_t> rows;
    const char* text;
  };
  const AudioFeatureConfig at16k = with([](auto& c) {
    c.sampling_rate = 16000;
    c.frequency_max = 8000;
  });
  const ClipCase clip_cases[] = {
      {{}, {}, "Cannot preprocess empty audio batch"},
      {one, {0, 1}, "preprocess_clap_fusion: row_ids has 2 entries, expected one per clip (1)"},
      {{one[0], DecodedAudio{{}, 48000}}, {4, 7}, "CLAP fusion row 7: clip has zero samples"},
      {{DecodedAudio{{0.5f}, 0}, DecodedAudio{{}, 48000}},
       {3, 4},
       "CLAP fusion row 3: clip has sample_rate 0"},
      {{DecodedAudio{{0.5f}, 48000}},
       {0},
       "CLAP fusion row 0: resampling 1 sample(s) from 48000 Hz to 16000 Hz rounds to zero "
       "samples"},
      {{DecodedAudio{std::vector<float>(std::size_t{301} * 8000), 8000}, DecodedAudio{{}, 16000}},
       {5, 6},
       "CLAP fusion row 5: 2408000 samples at 8000 Hz last more than 300 seconds, the longest "
       "accepted"},
  };
  for (const auto& c : clip_cases) {
    auto got = preprocess_clap_fusion(c.rows, c.clips, at16k, at::kCPU, 1);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().display(), fmt::format("Inference error: {}", c.text));
  }
  // The form without row numbers counts from 0.
  auto unnumbered = preprocess_clap_fusion({DecodedAudio{{0.5f}, 48000}}, at16k, at::kCPU, 1);
  ASSERT_FALSE(unnumbered.has_value());
  EXPECT_NE(unnumbered.error().display().find("row 0: resampling 1 sample(s)"), std::string::npos);
  std::vector<float> wrong(10);
  auto sized = clap_fusion_features(one[0], 9, kClap, make_spectrogram_plan(kClap), wrong);
  ASSERT_FALSE(sized.has_value());
  EXPECT_EQ(sized.error().display(),
            "Inference error: CLAP fusion row 9: produced 256256 features, expected 10 (time=1001, "
            "n_mels=64)");
}

}  // namespace
}  // namespace tavro::inference::media

namespace tavro::inference {
namespace {

using media::kClap;

arrow::Array column(const std::vector<std::optional<std::string>>& values,
                    arrow::DataTypePtr type) {
  arrow::BinaryBuilder b(type);
  for (const auto& v : values) v ? b.append(*v) : b.append_null();
  return *b.finish();
}

TEST(AudioRows, PreprocessorConfigIsReadThenChecked) {
  const auto base = nlohmann::json::parse(
      R"({"feature_size": 64, "sampling_rate": 48000, "fft_window_size": 1024,
          "hop_length": 480, "frequency_min": 50, "frequency_max": 14000.0, "max_length_s": 10})");
  auto parsed = parse_audio_feature_config(base);
  ASSERT_OK(parsed);
  EXPECT_EQ(*parsed, kClap);
  struct Case {
    const char* key;
    nlohmann::json value;  // null: the key is removed
    const char* text;
  };
  const Case cases[] = {
      {"feature_size", -1, "missing integer field 'feature_size'"},
      {"fft_window_size", nullptr, "missing integer field 'fft_window_size'"},
      {"frequency_min", "50", "missing numeric field 'frequency_min'"},
      {"max_length_s", nullptr, "missing integer field 'max_length_s'"},
      {"fft_window_size", 1000,
       "Audio fft_window_size (1000) must be a power of two >= 2 for the radix-2 FFT"},
      {"frequency_max", 30000,
       "Audio frequency_max (30000) must not exceed the Nyquist frequency (24000) implied by "
       "sample_rate (48000)"},
      {"max_length_s", 2147483648u,
       "Audio clip length sampling_rate × max_length_s (103079215104000) exceeds the 16777216 "
       "samples accepted"},
  };
  for (const auto& c : cases) {
    auto config = base;
    if (c.value.is_null()) {
      config.erase(c.key);
    } else {
      config[c.key] = c.value;
    }
    auto got = parse_audio_feature_config(config);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().display(), fmt::format("Inference error: {}", c.text));
  }
}

TEST(AudioRows, ConfigurationIsCheckedBeforeAnyRow) {
  // Undecodable rows: a refusal here can only come from the configuration.
  const auto rows = column({"not audio", std::nullopt}, arrow::binary());
  struct Case {
    std::optional<AudioFeatureConfig> config;
    std::uint64_t tower_bins;
    const char* text;
  };
  AudioFeatureConfig narrow = kClap;
  const Case cases[] = {
      {std::nullopt, 64, "No audio feature-extractor config loaded"},
      {narrow, 128,
       "Audio feature-extractor feature_size (64) does not match the tower's num_mel_bins (128)"},
  };
  for (const auto& c : cases) {
    auto got = prepare_audio_rows(c.config, c.tower_bins, {rows}, {}, at::kCPU, 1);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().display(), fmt::format("Inference error: {}", c.text));
  }
  auto nulls = prepare_audio_rows(
      kClap, 64, {column({std::nullopt, std::nullopt}, arrow::binary())}, {}, at::kCPU, 1);
  ASSERT_OK(nulls);
  EXPECT_TRUE(std::holds_alternative<PreparedInput::Empty>(nulls->payload));
  EXPECT_EQ(nulls->task, ModelTask::AudioEmbedding);
  EXPECT_EQ(nulls->row_status, (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(nulls->row_errors, (std::vector<std::string>(2, "Null or missing audio input")));
}

TEST(AudioRows, EachRowFailsAloneAndTheRestBecomeOneBatch) {
  tavro::testing::TempDir root("audio-rows");
  const auto good = media::python_wavs({media::random_pcm(16, 2, 16000, 4000, 21)})[0];
  const auto other = media::flac_of(media::random_pcm(24, 1, 48000, 9000, 22));
  const std::string too_long = media::silence_wav(std::size_t{301} * 16000);
  { std::ofstream(root.path() / "long.wav", std::ios::binary) << too_long; }
  { std::ofstream(root.path() / "b.flac", std::ios::binary) << other; }
  auto bytes = prepare_audio_rows(
      kClap, 64, {column({good, std::nullopt, "garbage bytes", other}, arrow::binary())}, {},
      at::kCPU, 2);
  ASSERT_OK(bytes);
  EXPECT_EQ(bytes->positions, (std::vector<std::uint32_t>{0, 3}));
  EXPECT_EQ(bytes->row_status, (std::vector<std::uint8_t>{1, 0, 0, 1}));
  EXPECT_EQ(bytes->row_errors[1], "Null or missing audio input");
  EXPECT_EQ(bytes->row_errors[2].rfind("Inference error: Failed to decode audio at row 2: "
                                       "Inference error: Failed to probe audio container: ",
                                       0),
            0u)
      << bytes->row_errors[2];
  const auto* audio = std::get_if<PreparedInput::Audio>(&bytes->payload);
  ASSERT_NE(audio, nullptr);
  auto direct = media::preprocess_clap_fusion(
      {*media::decode_audio_clip(good), *media::decode_audio_clip(other)}, kClap, at::kCPU, 1);
  ASSERT_OK(direct);
  EXPECT_TRUE(at::equal(audio->features, direct->features));
  EXPECT_EQ(audio->is_longer, (std::vector<bool>{true, true}));

  const auto long_path = (root.path() / "long.wav").string();
  auto paths = prepare_audio_rows(
      kClap, 64, {column({long_path, (root.path() / "b.flac").string()}, arrow::utf8())},
      {root.path()}, at::kCPU, 1);
  ASSERT_OK(paths);
  EXPECT_EQ(paths->row_status, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_NE(paths->row_errors[0].find("Audio clip is longer than 300 seconds"), std::string::npos)
      << paths->row_errors[0];
  EXPECT_NE(paths->row_errors[0].find("(path '" + long_path + "')"), std::string::npos)
      << paths->row_errors[0];
  const auto* one = std::get_if<PreparedInput::Audio>(&paths->payload);
  ASSERT_NE(one, nullptr);
  EXPECT_TRUE(at::equal(one->features[0], direct->features[1]));
}

}  // namespace
}  // namespace tavro::inference
