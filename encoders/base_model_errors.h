#pragma once

// The texts of a fine-tuning run's base-model load: each step of that load
// that can fail turns its underlying error into a FineTune error with a
// fixed text. The builders only format; the caller decides what to do next.

#include <filesystem>
#include <string_view>

#include "base/tavro_error.h"
#include "encoders/encoder_error.h"

namespace tavro::encoders {

// Neither config.json nor open_clip_config.json in `dir`.
TavroError base_config_missing(const std::filesystem::path& dir);
// The configuration file at `path` is not JSON; `json_error` is the
// reader's message with where reading stopped.
TavroError base_config_unparsable(const std::filesystem::path& path, std::string_view json_error);
// A GGUF base whose config.json names no layer count.
TavroError gguf_base_needs_layer_count();

TavroError clap_audio_config_failed(EncoderError error);
TavroError openclip_vision_config_failed(EncoderError error);
TavroError openclip_vision_build_failed(EncoderError error);
TavroError openclip_text_build_failed(EncoderError error);
TavroError bert_build_failed(EncoderError error);
// DistilBERT's config.json as JSON, before its record is read.
TavroError distilbert_config_unparsable(std::string_view json_error);
TavroError distilbert_build_failed(EncoderError error);

}  // namespace tavro::encoders
