#include "encoders/base_model_errors.h"

#include <fmt/format.h>

namespace tavro::encoders {

namespace {

TavroError fine_tune(std::string text) {
  return TavroError::FineTune{std::move(text)};
}

TavroError wrapped(std::string_view step, const EncoderError& error) {
  return fine_tune(fmt::format("{}: {}", step, error.display()));
}

}  // namespace

TavroError base_config_missing(const std::filesystem::path& dir) {
  return fine_tune(fmt::format("Cannot find {} or {} for base model at {}", "config.json",
                               "open_clip_config.json", dir.string()));
}

TavroError base_config_unparsable(const std::filesystem::path& path, std::string_view json_error) {
  return fine_tune(fmt::format("Cannot parse {}: {}", path.string(), json_error));
}

TavroError gguf_base_needs_layer_count() {
  return fine_tune("GGUF load requires num_hidden_layers (or num_layers) in config.json");
}

TavroError clap_audio_config_failed(EncoderError error) {
  return wrapped("Parse CLAP audio config", error);
}
TavroError openclip_vision_config_failed(EncoderError error) {
  return wrapped("Parse OpenCLIP vision config", error);
}
TavroError openclip_vision_build_failed(EncoderError error) {
  return wrapped("Build OpenCLIP vision encoder", error);
}
TavroError openclip_text_build_failed(EncoderError error) {
  return wrapped("Build OpenCLIP text encoder", error);
}
TavroError bert_build_failed(EncoderError error) {
  return wrapped("Build Bert encoder", error);
}

TavroError distilbert_config_unparsable(std::string_view json_error) {
  return fine_tune(fmt::format("Parse DistilBert config.json: {}", json_error));
}

TavroError distilbert_build_failed(EncoderError error) {
  return wrapped("Build DistilBert encoder", error);
}

}  // namespace tavro::encoders
