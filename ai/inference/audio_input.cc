#include "ai/inference/audio_input.h"

#include <fmt/format.h>

#include "ai/inference/media/audio_decode.h"

namespace tavro::inference {

Result<PreparedInput> prepare_audio_rows(const std::optional<AudioFeatureConfig>& features,
                                         std::uint64_t tower_mel_bins,
                                         const std::vector<arrow::Array>& columns,
                                         const std::vector<std::filesystem::path>& roots,
                                         at::Device device, unsigned threads) {
  auto refuse = [](std::string text) {
    return fail(TavroError(TavroError::Inference{std::move(text)}));
  };
  if (!features) return refuse("No audio feature-extractor config loaded");
  if (features->feature_size != tower_mel_bins) {
    return refuse(fmt::format(
        "Audio feature-extractor feature_size ({}) does not match the tower's num_mel_bins ({})",
        features->feature_size, tower_mel_bins));
  }
  const MediaDecoder<media::DecodedAudio> decode = [](std::string_view bytes) {
    return media::decode_audio_clip(bytes);
  };
  auto cells = media_inputs_from_columns(columns, Medium::Audio, decode, roots);
  if (!cells) return fail(std::move(cells.error()));
  auto split = split_media_entries(std::move(*cells), kNullAudioRow);
  PreparedInput in;
  in.task = ModelTask::AudioEmbedding;
  in.positions = std::move(split.positions);
  in.row_status = std::move(split.row_status);
  in.row_errors = std::move(split.row_errors);
  if (split.items.empty()) return in;
  auto batch =
      media::preprocess_clap_fusion(split.row_ids, split.items, *features, device, threads);
  if (!batch) return fail(std::move(batch.error()));
  in.payload = PreparedInput::Audio{std::move(batch->features), std::move(batch->is_longer)};
  return in;
}

}  // namespace tavro::inference
