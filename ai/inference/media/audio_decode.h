#pragma once

// One audio clip from its encoded bytes, the container recognised by its
// content (WAV, FLAC, Ogg Vorbis, MP3 and whatever else libsndfile opens).
// Integer PCM reads as v / 2^(b-1); the channels are averaged in f32, in
// channel order. A rate above kMaxSampleRate is refused, and so is a clip
// longer than kMaxClipSeconds: by the length the container states when it
// states one, else as soon as the frames read pass the cap, so a long
// stream is never held whole. A read that ends early (a cut file) keeps
// the frames decoded before it; a NaN or infinite sample refuses the clip.

#include <cstdint>
#include <string_view>

#include "ai/inference/media/decoded_audio.h"
#include "base/tavro_error.h"

namespace tavro::inference::media {

[[nodiscard]] Result<DecodedAudio> decode_audio_clip(std::string_view bytes);

}  // namespace tavro::inference::media
