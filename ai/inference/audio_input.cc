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
  PreparedInput in;
  in.task = ModelTask::AudioEmbedding;
  in.row_status.assign(cells->size(), 1);
  in.row_errors.assign(cells->size(), std::string());
  std::vector<std::uint64_t> rows;
  std::vector<media::DecodedAudio> clips;
  for (std::size_t r = 0; r < cells->size(); ++r) {
    auto& cell = (*cells)[r];
    if (auto* clip = std::get_if<media::DecodedAudio>(&cell)) {
      in.positions.push_back(static_cast<std::uint32_t>(r));
      rows.push_back(r);
      clips.push_back(std::move(*clip));
    } else if (auto* error = std::get_if<TavroError>(&cell)) {
      in.row_status[r] = 0;
      in.row_errors[r] = error->display();
    } else {
      in.row_status[r] = 0;
      in.row_errors[r] = std::string(kNullAudioRow);
    }
  }
  if (clips.empty()) return in;
  auto batch = media::preprocess_clap_fusion(rows, clips, *features, device, threads);
  if (!batch) return fail(std::move(batch.error()));
  in.payload = PreparedInput::Audio{std::move(batch->features), std::move(batch->is_longer)};
  return in;
}

}  // namespace tavro::inference
