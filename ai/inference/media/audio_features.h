#pragma once

// Decoded clips into the CLAP audio tower's fusion input: [batch, 4, T, M]
// f32 log-mel features and one flag per clip. Each clip is resampled
// linearly (f32) to the model's rate; a clip of at most S = rate x length
// samples is repeated to S and its spectrogram fills all four channels; a
// longer clip's whole spectrogram is shrunk to T frames for channel 0 and
// three T-frame windows of it (front, middle, back) fill the others. The
// spectrogram is f64 throughout: periodic Hann window, radix-2 FFT with
// twiddles by recurrence, HTK mel filters, power summed in bin order,
// 10 log10 with a floor of 1e-10. The frames read the signal through
// reflected indices, so no padded copy exists. The source is compiled
// without contraction so that no fused multiply-add moves a bit.

#include <cstdint>
#include <span>
#include <vector>

#include <ATen/core/Tensor.h>

#include "ai/inference/media/decoded_audio.h"
#include "base/tavro_error.h"

namespace tavro::inference::media {

// The CLAP feature-extractor geometry of preprocessor_config.json.
struct AudioFeatureConfig {
  std::uint64_t feature_size = 0;  // mel bands, M
  std::uint32_t sampling_rate = 0;
  std::uint64_t fft_window_size = 0;  // N
  std::uint64_t hop_length = 0;       // H
  double frequency_min = 0;
  double frequency_max = 0;
  std::uint32_t max_length_s = 0;
  bool operator==(const AudioFeatureConfig&) const = default;
};

// The largest clip (S samples), per-clip feature count (4 x T x M) and
// filter bank (M x K weights) a configuration may ask for, and the largest
// FFT: each sizes an allocation before any clip is looked at. The model's
// rate is bounded by kMaxSampleRate and each clip's length by
// kMaxClipSeconds, which bounds a long clip's whole spectrogram.
inline constexpr std::uint64_t kMaxAudioValues = std::uint64_t{1} << 24;
inline constexpr std::uint64_t kMaxFftWindow = std::uint64_t{1} << 16;

// S = R x L; T = S / H + 1; K = N / 2 + 1.
std::uint64_t clip_samples(const AudioFeatureConfig& c);
std::uint64_t clip_frames(const AudioFeatureConfig& c);

[[nodiscard]] Status validate_audio_feature_config(const AudioFeatureConfig& c);

// Linear interpolation from rate `from` to rate `to`, the last sample
// repeated past the end; round(len x to / from) samples, none from a rate
// of 0.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from,
                                   std::uint32_t to);
std::uint64_t resampled_length(std::uint64_t len, std::uint32_t from, std::uint32_t to);

std::vector<double> hann_window(std::uint64_t n);
// M x K, row m the weights of band m over the FFT bins.
std::vector<double> mel_filter_bank(const AudioFeatureConfig& c);

// What every frame of a batch shares: the window, the filter bank (stored
// bin-major for the sums), the bit-reversal table and each FFT stage's
// twiddles, made by the same recurrence a per-block loop would run.
struct SpectrogramPlan {
  std::uint64_t n_fft = 0;
  std::uint64_t hop = 0;
  std::uint64_t mels = 0;
  std::vector<double> window;
  std::vector<double> bank_by_bin;  // K x M
  std::vector<std::uint32_t> bit_reverse;
  std::vector<double> twiddle_re;  // stage 2, 4, ..., N: half entries each
  std::vector<double> twiddle_im;
};
SpectrogramPlan make_spectrogram_plan(const AudioFeatureConfig& c);

// Frames x M dB values, frame-major, of `signal` reflect-padded by N / 2 on
// both sides (the edge sample not repeated); the signal must be longer
// than N / 2, which the configuration check ensures for every clip.
std::vector<double> log_mel_spectrogram(std::span<const float> signal, const SpectrogramPlan& plan);

// One clip into its slice of 4 x T x M values; `row` names it in messages.
[[nodiscard]] Status clap_fusion_features(const DecodedAudio& clip, std::uint64_t row,
                                          const AudioFeatureConfig& c, const SpectrogramPlan& plan,
                                          std::span<float> out);

struct AudioFeatures {
  at::Tensor features;  // [batch, 4, T, M] f32
  std::vector<bool> is_longer;
};

// `row_ids` name the clips in messages only; `threads` 0 is one per core.
[[nodiscard]] Result<AudioFeatures> preprocess_clap_fusion(
    const std::vector<std::uint64_t>& row_ids, const std::vector<DecodedAudio>& clips,
    const AudioFeatureConfig& c, at::Device device, unsigned threads = 0);
// The clips numbered 0 to n - 1.
[[nodiscard]] Result<AudioFeatures> preprocess_clap_fusion(const std::vector<DecodedAudio>& clips,
                                                           const AudioFeatureConfig& c,
                                                           at::Device device, unsigned threads = 0);

}  // namespace tavro::inference::media
