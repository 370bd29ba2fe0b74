#include "ai/inference/media/audio_decode.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace tavro::inference::media {

namespace {

TavroError decode_error(std::string text) {
  return TavroError(TavroError::Inference{std::move(text)});
}

// Frames per read: one read buffer of this many frames serves the clip.
constexpr sf_count_t kBlockFrames = 4096;

// libsndfile reads the cell's bytes in place through these callbacks.
struct MemoryFile {
  std::string_view bytes;
  sf_count_t at = 0;
};

sf_count_t mem_length(void* user) {
  return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size());
}

sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
  auto* f = static_cast<MemoryFile*>(user);
  const auto size = static_cast<sf_count_t>(f->bytes.size());
  sf_count_t to = offset;
  if (whence == SEEK_CUR) to = f->at + offset;
  if (whence == SEEK_END) to = size + offset;
  if (to < 0) return -1;
  f->at = to;
  return to;
}

sf_count_t mem_read(void* dst, sf_count_t count, void* user) {
  auto* f = static_cast<MemoryFile*>(user);
  const auto size = static_cast<sf_count_t>(f->bytes.size());
  if (count <= 0 || f->at >= size) return 0;
  const sf_count_t n = std::min(count, size - f->at);
  std::memcpy(dst, f->bytes.data() + f->at, static_cast<std::size_t>(n));
  f->at += n;
  return n;
}

sf_count_t mem_write(const void*, sf_count_t, void*) {
  return 0;
}

sf_count_t mem_tell(void* user) {
  return static_cast<MemoryFile*>(user)->at;
}

struct CloseSndfile {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

TavroError too_long() {
  return decode_error(
      fmt::format("Audio clip is longer than {} seconds, the longest accepted", kMaxClipSeconds));
}

}  // namespace

Result<DecodedAudio> decode_audio_clip(std::string_view bytes) {
  MemoryFile file{bytes, 0};
  SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
  SF_INFO info{};
  std::unique_ptr<SNDFILE, CloseSndfile> snd(sf_open_virtual(&io, SFM_READ, &info, &file));
  if (!snd) {
    return fail(
        decode_error(fmt::format("Failed to probe audio container: {}", sf_strerror(nullptr))));
  }
  if (info.samplerate <= 0) return fail(decode_error("Audio stream reported no sample rate"));
  if (info.samplerate > static_cast<int>(kMaxSampleRate)) {
    return fail(decode_error(fmt::format("Audio sample rate {} Hz is above the {} Hz accepted",
                                         info.samplerate, kMaxSampleRate)));
  }
  const int channels = std::max(info.channels, 1);
  const auto cap = static_cast<sf_count_t>(kMaxClipSeconds) * info.samplerate;
  // A stated length is believed only up to the cap; a header that lies
  // smaller is caught by the running count below.
  const bool stated = info.frames > 0 && info.frames != SF_COUNT_MAX;
  if (stated && info.frames > cap) return fail(too_long());

  DecodedAudio out;
  out.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  // Room for the stated frames, but never more than the file's own size
  // in samples: a header may state far more than the file holds.
  if (stated) out.samples.reserve(std::min<std::size_t>(info.frames, bytes.size()));
  std::vector<float> block(static_cast<std::size_t>(kBlockFrames) * channels);
  for (;;) {
    const sf_count_t got = sf_readf_float(snd.get(), block.data(), kBlockFrames);
    if (got < 0) break;
    if (static_cast<sf_count_t>(out.samples.size()) + got > cap) return fail(too_long());
    const float* frame = block.data();
    for (sf_count_t i = 0; i < got; ++i, frame += channels) {
      float sum = 0.0f;
      for (int c = 0; c < channels; ++c) sum += frame[c];
      const float mono = sum / static_cast<float>(channels);
      // Float files may hold NaN or infinity, which no feature survives.
      if (!std::isfinite(mono)) {
        return fail(decode_error(
            fmt::format("Audio stream holds a non-finite sample at frame {}", out.samples.size())));
      }
      out.samples.push_back(mono);
    }
    if (got < kBlockFrames) {
      // A short read is the end of the stream; an error with nothing
      // decoded before it means the stream never decoded at all.
      if (sf_error(snd.get()) != SF_ERR_NO_ERROR && out.samples.empty()) {
        return fail(
            decode_error(fmt::format("Failed to decode audio packet: {}", sf_strerror(snd.get()))));
      }
      break;
    }
  }
  if (out.samples.empty()) return fail(decode_error("Audio stream decoded to zero samples"));
  return out;
}

}  // namespace tavro::inference::media
