#include "ai/inference/media/audio_features.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <ATen/ATen.h>
#include <fmt/format.h>

#include "ai/inference/media/batch_buffer.h"

namespace tavro::inference::media {

namespace {

TavroError inference_error(std::string text) {
  return TavroError(TavroError::Inference{std::move(text)});
}

constexpr double kPi = std::numbers::pi;
constexpr double kPowerFloor = 1e-10;

// Round half away from zero into a count; negative or NaN gives 0.
std::uint64_t round_to_count(double v) {
  if (!(v > 0)) return 0;
  const double r = std::round(v);
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// The minimum as f64::min has it: a NaN operand is ignored.
double min_ignoring_nan(double a, double b) {
  return std::fmin(a, b);
}

double mel_of(double f) {
  return 2595.0 * std::log10(1.0 + f / 700.0);
}

}  // namespace

std::uint64_t clip_samples(const AudioFeatureConfig& c) {
  return std::uint64_t{c.sampling_rate} * c.max_length_s;
}

std::uint64_t clip_frames(const AudioFeatureConfig& c) {
  return c.hop_length == 0 ? 0 : clip_samples(c) / c.hop_length + 1;
}

Status validate_audio_feature_config(const AudioFeatureConfig& c) {
  auto refuse = [](std::string text) { return fail(inference_error(std::move(text))); };
  if (c.feature_size == 0)
    return refuse(
        fmt::format("Audio n_mels (feature_size) must be positive, got {}", c.feature_size));
  if (c.sampling_rate == 0)
    return refuse("Audio sample_rate (sampling_rate) must be positive, got 0");
  const std::uint64_t n = c.fft_window_size;
  if (n < 2 || (n & (n - 1)) != 0) {
    return refuse(fmt::format(
        "Audio fft_window_size ({}) must be a power of two >= 2 for the radix-2 FFT", n));
  }
  if (c.hop_length == 0) return refuse("Audio hop_length must be positive, got 0");
  if (c.max_length_s == 0) return refuse("Audio max_length_s must be positive, got 0");
  if (!std::isfinite(c.frequency_min) || c.frequency_min < 0) {
    return refuse(fmt::format("Audio frequency_min must be finite and non-negative, got {}",
                              c.frequency_min));
  }
  if (!std::isfinite(c.frequency_max) || !(c.frequency_max > c.frequency_min)) {
    return refuse(
        fmt::format("Audio frequency_max ({}) must be finite and greater than frequency_min ({})",
                    c.frequency_max, c.frequency_min));
  }
  const double nyquist = static_cast<double>(c.sampling_rate) * 0.5;
  if (c.frequency_max > nyquist) {
    return refuse(fmt::format(
        "Audio frequency_max ({}) must not exceed the Nyquist frequency ({}) implied by "
        "sample_rate ({})",
        c.frequency_max, nyquist, c.sampling_rate));
  }
  // The reflect padding of a frame reads N / 2 samples into the clip.
  const std::uint64_t s = clip_samples(c);
  if (s <= n / 2) {
    return refuse(fmt::format(
        "Audio clip length sampling_rate × max_length_s ({}) must exceed fft_window_size / 2 ({})",
        s, n / 2));
  }
  if (s > kMaxAudioValues) {
    return refuse(fmt::format(
        "Audio clip length sampling_rate × max_length_s ({}) exceeds the {} samples accepted", s,
        kMaxAudioValues));
  }
  if (c.sampling_rate > kMaxSampleRate) {
    return refuse(fmt::format("Audio sample_rate (sampling_rate) {} Hz exceeds the {} Hz accepted",
                              c.sampling_rate, kMaxSampleRate));
  }
  const std::uint64_t t = clip_frames(c);
  if (c.feature_size > kMaxAudioValues || 4 * t * c.feature_size > kMaxAudioValues) {
    return refuse(fmt::format(
        "Audio features per clip (4 channels × {} frames × {} mel bands) exceed the {} values "
        "accepted",
        t, c.feature_size, kMaxAudioValues));
  }
  if (n > kMaxFftWindow) {
    return refuse(
        fmt::format("Audio fft_window_size ({}) exceeds the {} accepted", n, kMaxFftWindow));
  }
  const std::uint64_t k = n / 2 + 1;
  if (c.feature_size * k > kMaxAudioValues) {
    return refuse(fmt::format(
        "Audio mel filter bank ({} mel bands × {} frequency bins) exceeds the {} weights accepted",
        c.feature_size, k, kMaxAudioValues));
  }
  return {};
}

std::uint64_t resampled_length(std::uint64_t len, std::uint32_t from, std::uint32_t to) {
  if (from == to) return len;
  const double ratio = static_cast<double>(to) / static_cast<double>(from);
  return round_to_count(static_cast<double>(len) * ratio);
}

std::vector<float> resample_linear(std::span<const float> s, std::uint32_t from, std::uint32_t to) {
  if (from == to || s.empty()) return {s.begin(), s.end()};
  const double ratio = static_cast<double>(to) / static_cast<double>(from);
  const std::uint64_t n = round_to_count(static_cast<double>(s.size()) * ratio);
  const std::uint64_t last = s.size() - 1;
  std::vector<float> out(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const double pos = static_cast<double>(i) / ratio;
    const double j = std::floor(pos);
    const auto ju = static_cast<std::uint64_t>(j);
    const std::uint64_t i0 = std::min(ju, last);
    const std::uint64_t i1 = std::min(ju + 1, last);
    const auto frac = static_cast<float>(pos - j);
    out[i] = s[i0] + (s[i1] - s[i0]) * frac;
  }
  return out;
}

std::vector<double> hann_window(std::uint64_t n) {
  std::vector<double> w(n);
  for (std::uint64_t i = 0; i < n; ++i)
    w[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(n));
  return w;
}

std::vector<double> mel_filter_bank(const AudioFeatureConfig& c) {
  const std::uint64_t m_count = c.feature_size;
  const std::uint64_t half = c.fft_window_size / 2;
  const std::uint64_t k_count = half + 1;
  const auto half_rate = static_cast<double>(c.sampling_rate / 2);
  std::vector<double> f(k_count);
  for (std::uint64_t k = 0; k < k_count; ++k)
    f[k] = static_cast<double>(k) * half_rate / static_cast<double>(half);
  const double lo = mel_of(c.frequency_min);
  const double hi = mel_of(c.frequency_max);
  std::vector<double> p(m_count + 2);
  for (std::uint64_t i = 0; i < m_count + 2; ++i) {
    const double mel = static_cast<double>(i) * (hi - lo) / static_cast<double>(m_count + 1) + lo;
    p[i] = 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
  }
  std::vector<double> d(m_count + 1);
  for (std::uint64_t i = 0; i <= m_count; ++i) d[i] = p[i + 1] - p[i];
  std::vector<double> w(m_count * k_count);
  for (std::uint64_t m = 0; m < m_count; ++m) {
    for (std::uint64_t k = 0; k < k_count; ++k) {
      const double rise = (f[k] - p[m]) / d[m];
      const double fall = (p[m + 2] - f[k]) / d[m + 1];
      // fmax drops a NaN operand too, so a NaN weight becomes 0.
      w[m * k_count + k] = std::fmax(0.0, min_ignoring_nan(rise, fall));
    }
  }
  return w;
}

SpectrogramPlan make_spectrogram_plan(const AudioFeatureConfig& c) {
  SpectrogramPlan plan;
  plan.n_fft = c.fft_window_size;
  plan.hop = c.hop_length;
  plan.mels = c.feature_size;
  plan.window = hann_window(plan.n_fft);
  const std::uint64_t k_count = plan.n_fft / 2 + 1;
  const std::vector<double> bank = mel_filter_bank(c);
  plan.bank_by_bin.resize(bank.size());
  for (std::uint64_t m = 0; m < plan.mels; ++m)
    for (std::uint64_t k = 0; k < k_count; ++k)
      plan.bank_by_bin[k * plan.mels + m] = bank[m * k_count + k];
  const std::uint64_t n = plan.n_fft;
  plan.bit_reverse.resize(n);
  int bits = 0;
  while ((std::uint64_t{1} << bits) < n) ++bits;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t r = 0;
    for (int b = 0; b < bits; ++b)
      if (i & (std::uint64_t{1} << b)) r |= std::uint64_t{1} << (bits - 1 - b);
    plan.bit_reverse[i] = static_cast<std::uint32_t>(r);
  }
  for (std::uint64_t size = 2; size <= n; size <<= 1) {
    const double theta = -2.0 * kPi / static_cast<double>(size);
    const double wr = std::cos(theta);
    const double wi = std::sin(theta);
    double tr = 1.0;
    double ti = 0.0;
    for (std::uint64_t k = 0; k < size / 2; ++k) {
      plan.twiddle_re.push_back(tr);
      plan.twiddle_im.push_back(ti);
      const double nr = tr * wr - ti * wi;
      const double ni = tr * wi + ti * wr;
      tr = nr;
      ti = ni;
    }
  }
  return plan;
}

std::vector<double> log_mel_spectrogram(std::span<const float> signal,
                                        const SpectrogramPlan& plan) {
  const std::uint64_t n_fft = plan.n_fft;
  const std::uint64_t half = n_fft / 2;
  const std::uint64_t k_count = half + 1;
  const std::uint64_t mels = plan.mels;
  const auto len = static_cast<std::int64_t>(signal.size());
  if (len == 0) return {};
  // The padded signal holds n + N samples, so (n + N - N) / H + 1 frames.
  const std::uint64_t frames = signal.size() / plan.hop + 1;
  std::vector<double> out(frames * mels);
  std::vector<double> re(n_fft);
  std::vector<double> im(n_fft);
  std::vector<double> acc(mels);
  // Index q of the padded signal, reflected into the clip; the clamp only
  // guards a signal too short for the padding, which callers never pass.
  auto sample = [&](std::int64_t q) -> double {
    if (q < 0) q = -q;
    if (q >= len) q = 2 * (len - 1) - q;
    return signal[static_cast<std::size_t>(std::clamp<std::int64_t>(q, 0, len - 1))];
  };
  for (std::uint64_t j = 0; j < frames; ++j) {
    const auto start = static_cast<std::int64_t>(j * plan.hop) - static_cast<std::int64_t>(half);
    const bool inside = start >= 0 && start + static_cast<std::int64_t>(n_fft) <= len;
    for (std::uint64_t t = 0; t < n_fft; ++t) {
      const std::int64_t q = start + static_cast<std::int64_t>(t);
      const double x =
          inside ? static_cast<double>(signal[static_cast<std::size_t>(q)]) : sample(q);
      const std::uint32_t at = plan.bit_reverse[t];
      re[at] = x * plan.window[t];
      im[at] = 0.0;
    }
    const double* twr = plan.twiddle_re.data();
    const double* twi = plan.twiddle_im.data();
    for (std::uint64_t size = 2; size <= n_fft; size <<= 1) {
      const std::uint64_t h = size / 2;
      for (std::uint64_t base = 0; base < n_fft; base += size) {
        for (std::uint64_t k = 0; k < h; ++k) {
          const std::uint64_t a = base + k;
          const std::uint64_t b = a + h;
          const double vr = re[b];
          const double vi = im[b];
          const double tr = twr[k] * vr - twi[k] * vi;
          const double ti = twr[k] * vi + twi[k] * vr;
          const double ur = re[a];
          const double ui = im[a];
          re[a] = ur + tr;
          im[a] = ui + ti;
          re[b] = ur - tr;
          im[b] = ui - ti;
        }
      }
      twr += h;
      twi += h;
    }
    std::fill(acc.begin(), acc.end(), 0.0);
    for (std::uint64_t k = 0; k < k_count; ++k) {
      const double power = re[k] * re[k] + im[k] * im[k];
      const double* w = plan.bank_by_bin.data() + k * mels;
      for (std::uint64_t m = 0; m < mels; ++m) acc[m] += w[m] * power;
    }
    double* row = out.data() + j * mels;
    for (std::uint64_t m = 0; m < mels; ++m) {
      const double e = acc[m] < kPowerFloor || std::isnan(acc[m]) ? kPowerFloor : acc[m];
      row[m] = 10.0 * std::log10(e);
    }
  }
  return out;
}

Status clap_fusion_features(const DecodedAudio& clip, std::uint64_t row,
                            const AudioFeatureConfig& c, const SpectrogramPlan& plan,
                            std::span<float> out) {
  const std::uint64_t s = clip_samples(c);
  const std::uint64_t t_frames = clip_frames(c);
  const std::uint64_t mels = c.feature_size;
  const std::uint64_t plane = t_frames * mels;
  const std::uint64_t produced = 4 * plane;
  if (produced != out.size()) {
    return fail(inference_error(
        fmt::format("CLAP fusion row {}: produced {} features, expected {} (time={}, n_mels={})",
                    row, produced, out.size(), t_frames, mels)));
  }
  const std::vector<float> resampled =
      resample_linear(clip.samples, clip.sample_rate, c.sampling_rate);
  const std::uint64_t n = resampled.size();
  if (n == 0)
    return fail(inference_error(fmt::format("CLAP fusion row {}: clip has zero samples", row)));
  auto narrow_into = [&](std::size_t channel, const double* frames) {
    float* dst = out.data() + channel * plane;
    for (std::uint64_t i = 0; i < plane; ++i) dst[i] = static_cast<float>(frames[i]);
  };
  if (n <= s) {
    // Whole copies back to back, then zeros up to S.
    std::vector<float> padded(s, 0.0f);
    const std::uint64_t copies = std::max<std::uint64_t>(s / n, 1);
    for (std::uint64_t r = 0; r < copies; ++r)
      std::copy(resampled.begin(), resampled.end(),
                padded.begin() + static_cast<std::ptrdiff_t>(r * n));
    const std::vector<double> e = log_mel_spectrogram(padded, plan);
    for (std::size_t ch = 0; ch < 4; ++ch) narrow_into(ch, e.data());
    return {};
  }
  const std::vector<double> e = log_mel_spectrogram(resampled, plan);
  const std::uint64_t f_frames = e.size() / mels;
  if (f_frames == t_frames) {
    for (std::size_t ch = 0; ch < 4; ++ch) narrow_into(ch, e.data());
    return {};
  }
  // Candidate starts 0 .. C - 1 split in three like an even array split.
  const std::uint64_t candidates = f_frames - t_frames + 1;
  const std::uint64_t q = candidates / 3;
  const std::uint64_t r = candidates % 3;
  const std::uint64_t part0 = q + (r > 0 ? 1 : 0);
  const std::uint64_t part1 = q + (r > 1 ? 1 : 0);
  const std::uint64_t part2 = q;
  const std::uint64_t middle = part1 > 0 ? part0 : 0;
  const std::uint64_t back = part2 > 0 ? part0 + part1 : 0;
  std::vector<double> shrunk(plane);
  const auto fd = static_cast<double>(f_frames);
  const auto td = static_cast<double>(t_frames);
  for (std::uint64_t t = 0; t < t_frames; ++t) {
    const double src = std::max(0.0, (static_cast<double>(t) + 0.5) * fd / td - 0.5);
    const double j = std::floor(src);
    const auto ju = static_cast<std::uint64_t>(j);
    const std::uint64_t a = std::min(ju, f_frames - 1);
    const std::uint64_t b = std::min(ju + 1, f_frames - 1);
    const double frac = src - j;
    for (std::uint64_t m = 0; m < mels; ++m) {
      const double ea = e[a * mels + m];
      const double eb = e[b * mels + m];
      shrunk[t * mels + m] = ea + (eb - ea) * frac;
    }
  }
  narrow_into(0, shrunk.data());
  narrow_into(1, e.data());
  narrow_into(2, e.data() + middle * mels);
  narrow_into(3, e.data() + back * mels);
  return {};
}

Result<AudioFeatures> preprocess_clap_fusion(const std::vector<std::uint64_t>& row_ids,
                                             const std::vector<DecodedAudio>& clips,
                                             const AudioFeatureConfig& c, at::Device device,
                                             unsigned threads) {
  if (clips.empty()) return fail(inference_error("Cannot preprocess empty audio batch"));
  if (auto ok = validate_audio_feature_config(c); !ok) return fail(std::move(ok.error()));
  if (row_ids.size() != clips.size()) {
    return fail(inference_error(
        fmt::format("preprocess_clap_fusion: row_ids has {} entries, expected one per clip ({})",
                    row_ids.size(), clips.size())));
  }
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const auto& clip = clips[i];
    if (clip.samples.empty()) {
      return fail(
          inference_error(fmt::format("CLAP fusion row {}: clip has zero samples", row_ids[i])));
    }
    if (clip.sample_rate == 0) {
      return fail(
          inference_error(fmt::format("CLAP fusion row {}: clip has sample_rate 0", row_ids[i])));
    }
    // A long clip's whole spectrogram is computed: its length is bounded
    // as the decoder bounds it.
    if (clip.samples.size() > std::uint64_t{kMaxClipSeconds} * clip.sample_rate) {
      return fail(inference_error(fmt::format(
          "CLAP fusion row {}: {} samples at {} Hz last more than {} seconds, the longest accepted",
          row_ids[i], clip.samples.size(), clip.sample_rate, kMaxClipSeconds)));
    }
    if (resampled_length(clip.samples.size(), clip.sample_rate, c.sampling_rate) == 0) {
      return fail(inference_error(fmt::format(
          "CLAP fusion row {}: resampling {} sample(s) from {} Hz to {} Hz rounds to zero samples",
          row_ids[i], clip.samples.size(), clip.sample_rate, c.sampling_rate)));
    }
  }
  const SpectrogramPlan plan = make_spectrogram_plan(c);
  const auto b = static_cast<std::int64_t>(clips.size());
  const auto t = static_cast<std::int64_t>(clip_frames(c));
  const auto m = static_cast<std::int64_t>(c.feature_size);
  auto tensor =
      fill_batch_tensor(clips.size(), 4 * clip_frames(c) * c.feature_size, threads, {b, 4, t, m},
                        device, "audio", [&](std::size_t i, std::span<float> slice) {
                          return clap_fusion_features(clips[i], row_ids[i], c, plan, slice);
                        });
  if (!tensor) return fail(std::move(tensor.error()));
  return AudioFeatures{std::move(*tensor), std::vector<bool>(clips.size(), true)};
}

Result<AudioFeatures> preprocess_clap_fusion(const std::vector<DecodedAudio>& clips,
                                             const AudioFeatureConfig& c, at::Device device,
                                             unsigned threads) {
  std::vector<std::uint64_t> rows(clips.size());
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
  return preprocess_clap_fusion(rows, clips, c, device, threads);
}

}  // namespace tavro::inference::media
