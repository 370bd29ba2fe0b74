// Preparation, row costs and the forward of a LocalModel, by task.

#include <ATen/ATen.h>
#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "ai/inference/local_model.h"
#include "ai/inference/media/image_decode.h"
#include "ai/inference/media/preprocess.h"
#include "lora/tensor_util.h"
#include "numerics/entity_spans.h"
#include "numerics/size_class.h"

namespace tavro::inference {

namespace {

TavroError inference(std::string text) {
  return TavroError::Inference{std::move(text)};
}

constexpr std::string_view kNoTextModel = "No text model loaded for this task";

// A modality the model has no tower for: the request asked the wrong model,
// which is a refusal of that model, not a fault of its forward.
TavroError no_tower_for(const LocalModel& m, ModelTask task) {
  return model::model_error(m.bundle ? m.bundle->model_id : std::string(),
                            task == ModelTask::ImageEmbedding
                                ? "No vision model loaded for image embedding"
                                : "No audio model loaded for audio embedding");
}

// The shortest text that reads back as the same double.
std::string shortest_double(double v) {
  if (!std::isfinite(v)) return "null";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string float_text(float v) {
  if (!std::isfinite(v)) return "null";
  return fmt::format("{}", v);
}

Result<std::vector<std::vector<float>>> rows_to_host(const at::Tensor& t,
                                                     std::string_view cast_text,
                                                     std::string_view copy_text) {
  auto f = lora::guard_tensor([&] { return t.to(at::kFloat).contiguous().cpu(); });
  if (!f) return fail(inference(fmt::format("{}{}", cast_text, f.error().display())));
  std::vector<std::vector<float>> out;
  auto copied = lora::guard_tensor([&] {
    const auto rows = f->size(0);
    const auto width = f->numel() / std::max<std::int64_t>(rows, 1);
    const float* p = f->data_ptr<float>();
    out.reserve(static_cast<std::size_t>(rows));
    for (std::int64_t r = 0; r < rows; ++r) out.emplace_back(p + r * width, p + (r + 1) * width);
    return true;
  });
  if (!copied) return fail(inference(fmt::format("{}{}", copy_text, copied.error().display())));
  return out;
}

Result<at::Tensor> token_tensor(const std::vector<std::vector<std::uint32_t>>& rows,
                                at::Device device) {
  auto t = lora::guard_tensor([&] {
    const std::int64_t n = static_cast<std::int64_t>(rows.size());
    const std::int64_t len = rows.empty() ? 0 : static_cast<std::int64_t>(rows.front().size());
    std::vector<std::int64_t> flat;
    flat.reserve(static_cast<std::size_t>(n * len));
    for (const auto& r : rows) {
      if (static_cast<std::int64_t>(r.size()) != len)
        throw std::runtime_error("token sequences differ in length");
      flat.insert(flat.end(), r.begin(), r.end());
    }
    return at::tensor(flat, at::TensorOptions().dtype(at::kLong)).reshape({n, len}).to(device);
  });
  if (!t) return fail(inference(t.error().display()));
  return std::move(*t);
}

const PreparedInput::Tokens* tokens_of(const PreparedInput& in) {
  return std::get_if<PreparedInput::Tokens>(&in.payload);
}

Result<at::Tensor> apply_projection_head(const LocalModel& m, at::Tensor x) {
  if (!m.projection_head) return x;
  auto y = m.projection_head->forward(x.to(at::kFloat));
  if (!y) return fail(inference(fmt::format("Projection head: {}", y.error().display())));
  return std::move(*y);
}

Result<BackendOutput> embedding_output(const LocalModel& m, PreparedInput& in,
                                       std::optional<at::Tensor> tensor) {
  std::vector<std::vector<float>> vectors;
  if (tensor) {
    auto host = rows_to_host(*tensor, "Embedding to host: ", "Embedding to host: ");
    if (!host) return fail(std::move(host.error()));
    vectors = std::move(*host);
  }
  return build_embedding_output(std::move(in.positions), std::move(in.row_status),
                                std::move(in.row_errors), m.bundle->embedding_dim(), vectors);
}

Result<BackendOutput> text_embedding(const LocalModel& m, PreparedInput in) {
  if (!std::holds_alternative<PreparedInput::Tokens>(in.payload) &&
      !std::holds_alternative<PreparedInput::Empty>(in.payload))
    return fail(inference("text embedding forward over an input prepared for another modality"));
  const auto* tokens = tokens_of(in);
  if (!tokens) return embedding_output(m, in, std::nullopt);
  if (!m.text_encoder) return fail(inference(std::string(kNoTextModel)));
  auto e = m.text_encoder->embed(tokens->ids, tokens->mask);
  if (!e) return fail(std::move(e.error()));
  auto projected = apply_projection_head(m, std::move(*e));
  if (!projected) return fail(std::move(projected.error()));
  return embedding_output(m, in, std::move(*projected));
}

Result<PreparedInput> prepare_image_input(const LocalModel& m,
                                          const std::vector<arrow::Array>& columns) {
  if (!m.vision_encoder) return fail(no_tower_for(m, ModelTask::ImageEmbedding));
  const MediaDecoder<media::DecodedImage> decode = [](std::string_view bytes) {
    return media::decode_image(bytes);
  };
  auto cells = media_inputs_from_columns(columns, Medium::Image, decode, m.media_roots);
  if (!cells) return fail(std::move(cells.error()));
  auto split = split_media_entries(std::move(*cells), "Null or missing image input");
  PreparedInput in;
  in.task = ModelTask::ImageEmbedding;
  in.positions = std::move(split.positions);
  in.row_status = std::move(split.row_status);
  in.row_errors = std::move(split.row_errors);
  if (split.items.empty()) return in;
  const VisionEncoder& tower = *m.vision_encoder;
  const auto side = tower.image_size();
  const auto mean = tower.image_mean();
  const auto std = tower.image_std();
  auto pixels =
      media::preprocess_image_batch(split.row_ids, split.items, side, mean, std, m.device);
  if (!pixels) return fail(std::move(pixels.error()));
  in.payload = PreparedInput::Image{std::move(*pixels)};
  return in;
}

Result<BackendOutput> image_embedding(const LocalModel& m, PreparedInput in) {
  if (!m.vision_encoder) return fail(no_tower_for(m, ModelTask::ImageEmbedding));
  if (std::holds_alternative<PreparedInput::Tokens>(in.payload) ||
      std::holds_alternative<PreparedInput::Audio>(in.payload))
    return fail(inference("image embedding forward over an input prepared for another modality"));
  const auto* image = std::get_if<PreparedInput::Image>(&in.payload);
  if (!image) return embedding_output(m, in, std::nullopt);
  auto e = m.vision_encoder->forward(image->pixels);
  if (!e) return fail(std::move(e.error()));
  // Image vectors leave at unit length and never pass the projection head.
  auto unit = l2_normalize_rows(*e);
  if (!unit) return fail(std::move(unit.error()));
  return embedding_output(m, in, std::move(*unit));
}

Result<BackendOutput> classification(const LocalModel& m, PreparedInput in) {
  if (!m.id2label) return fail(inference("No id2label mapping for classification model"));
  const std::size_t n = in.row_status.size();
  BackendOutput out;
  std::vector<float> confidence(n, 0.0f);
  std::vector<std::string> labels(n), scores(n);
  if (const auto* tokens = tokens_of(in); tokens && n > 0) {
    if (!m.text_encoder) return fail(inference(std::string(kNoTextModel)));
    auto probs = m.text_encoder->forward_hidden(tokens->ids, tokens->mask);
    if (!probs) return fail(std::move(probs.error()));
    auto rows = rows_to_host(*probs, "Logits dtype cast: ", "Logits to vec failed: ");
    if (!rows) return fail(std::move(rows.error()));
    // Members by label name, ascending bytes.
    std::vector<std::pair<std::string, std::uint32_t>> by_name;
    for (const auto& [id, name] : *m.id2label) by_name.emplace_back(name, id);
    std::stable_sort(by_name.begin(), by_name.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t b = 0; b < rows->size(); ++b) {
      const auto& v = (*rows)[b];
      const auto p = in.positions[b];
      std::size_t best = 0;
      float best_v = 0.0f;
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i == 0 || !(best_v > v[i])) {
          best = i;
          best_v = v[i];
        }
      }
      confidence[p] = best_v;
      auto it = m.id2label->find(static_cast<std::uint32_t>(best));
      labels[p] = it != m.id2label->end() ? it->second : fmt::format("LABEL_{}", best);
      std::string s = "{";
      std::string last;
      bool first = true;
      for (const auto& [name, id] : by_name) {
        if (!first && name == last) continue;
        if (!first) s += ',';
        first = false;
        last = name;
        const double value = id < v.size() ? static_cast<double>(v[id]) : 0.0;
        s += json_string(name) + ":" + shortest_double(value);
      }
      scores[p] = s + "}";
    }
  }
  out.float_outputs.push_back(std::move(confidence));
  out.string_outputs.push_back(std::move(labels));
  out.string_outputs.push_back(std::move(scores));
  out.row_status = std::move(in.row_status);
  out.row_errors = std::move(in.row_errors);
  out.head_shapes.emplace_back(n, 1);
  return out;
}

Result<BackendOutput> ner(const LocalModel& m, PreparedInput in) {
  if (!m.id2label) return fail(inference("No id2label mapping for NER model"));
  if (!m.ner_head) return fail(inference("No token classifier loaded for NER model"));
  const std::size_t n = in.row_status.size();
  std::vector<std::string> entities(n);
  if (const auto* tokens = tokens_of(in); tokens && n > 0) {
    if (!m.text_encoder) return fail(inference(std::string(kNoTextModel)));
    auto hidden = m.text_encoder->forward_hidden(tokens->ids, tokens->mask);
    if (!hidden) return fail(std::move(hidden.error()));
    auto logits = lora::guard_tensor([&] {
      return at::linear(
          *hidden, m.ner_head->weight.to(hidden->scalar_type()),
          m.ner_head->bias ? m.ner_head->bias->to(hidden->scalar_type()) : at::Tensor());
    });
    if (!logits)
      return fail(
          inference(fmt::format("NER classifier forward failed: {}", logits.error().display())));
    auto host = lora::guard_tensor([&] { return logits->to(at::kFloat).contiguous().cpu(); });
    if (!host)
      return fail(inference(fmt::format("NER logits dtype cast: {}", host.error().display())));
    const auto batch = host->size(0), seq = host->size(1), labels = host->size(2);
    const float* base = host->data_ptr<float>();
    for (std::int64_t b = 0; b < batch; ++b) {
      const auto p = in.positions[static_cast<std::size_t>(b)];
      std::vector<std::vector<float>> rows;
      rows.reserve(static_cast<std::size_t>(seq));
      for (std::int64_t t = 0; t < seq; ++t) {
        const float* r = base + (b * seq + t) * labels;
        rows.emplace_back(r, r + labels);
      }
      std::vector<std::pair<std::uint64_t, std::uint64_t>> offsets;
      std::vector<std::int32_t> mask;
      for (std::size_t t = 0; t < tokens->batch.offsets[b].size(); ++t) {
        offsets.emplace_back(tokens->batch.offsets[b][t].first, tokens->batch.offsets[b][t].second);
        mask.push_back(static_cast<std::int32_t>(tokens->batch.attention_mask[b][t]));
      }
      auto spans = numerics::decode_bio_spans(rows, offsets, mask, *m.id2label, tokens->texts[p]);
      if (!spans) {
        return fail(inference(
            fmt::format("NER row {}: non-finite logits — model diverged or checkpoint corrupt ({})",
                        p, spans.error().display())));
      }
      std::string s = "[";
      for (std::size_t k = 0; k < spans->size(); ++k) {
        const auto& e = (*spans)[k];
        if (k) s += ',';
        s += fmt::format("{{\"label\":{},\"start\":{},\"end\":{},\"text\":{},\"confidence\":{}}}",
                         json_string(e.label), e.start, e.end, json_string(e.text),
                         float_text(e.confidence));
      }
      entities[p] = s + "]";
    }
  }
  BackendOutput out;
  out.string_outputs.push_back(std::move(entities));
  out.row_status = std::move(in.row_status);
  out.row_errors = std::move(in.row_errors);
  return out;
}

Result<BackendOutput> regression(const LocalModel& m, PreparedInput in) {
  if (!m.distribution_head) {
    return fail(inference(
        "Regression inference needs a fine-tuned distributional head; this model carries none. "
        "Fine-tune a ModelTask::Regression head first."));
  }
  const std::size_t n = in.row_status.size();
  BackendOutput out;
  const auto* tokens = tokens_of(in);
  if (n == 0 || !tokens) {
    out.float_outputs.emplace_back(2 * n, 0.0f);
    out.row_status = std::move(in.row_status);
    out.row_errors = std::move(in.row_errors);
    out.head_shapes.emplace_back(n, n == 0 ? 2 : 2);
    return out;
  }
  if (!m.text_encoder) return fail(inference(std::string(kNoTextModel)));
  auto e = m.text_encoder->embed(tokens->ids, tokens->mask);
  if (!e) return fail(std::move(e.error()));
  auto y = m.distribution_head->forward(e->to(at::kFloat));
  if (!y) return fail(inference(fmt::format("Regression head forward: {}", y.error().display())));
  at::Tensor head = *y;
  if (m.target_scaler) {
    const auto* form = m.bundle->head() ? &m.bundle->head()->regression_form : nullptr;
    if (!form || !*form) {
      return fail(inference(
          "regression head carries a de-standardising scaler but no distribution form (the "
          "persisted head is inconsistent)"));
    }
    auto d = destandardise_head_output(head, **form, m.target_scaler->mean, m.target_scaler->std);
    if (!d)
      return fail(inference(fmt::format("Regression de-standardise: {}", d.error().display())));
    head = *d;
  }
  auto rows = rows_to_host(head, "Regression head dtype cast: ", "Regression head to vec: ");
  if (!rows) return fail(std::move(rows.error()));
  const std::size_t k = rows->empty() ? 0 : rows->front().size();
  std::vector<float> values(n * k, 0.0f);
  for (std::size_t b = 0; b < rows->size(); ++b)
    std::copy((*rows)[b].begin(), (*rows)[b].end(), values.begin() + in.positions[b] * k);
  out.float_outputs.push_back(std::move(values));
  out.row_status = std::move(in.row_status);
  out.row_errors = std::move(in.row_errors);
  out.head_shapes.emplace_back(n, k);
  return out;
}

}  // namespace

Result<std::shared_ptr<const tokenizers::Tokenizer>> TokenizerHandle::truncating(
    std::size_t limit) const {
  {
    std::shared_lock lock(mu_);
    if (auto it = truncating_.find(limit); it != truncating_.end()) return it->second;
  }
  auto copy = base_.with_truncation(limit);
  if (!copy) return fail(std::move(copy.error()));
  auto shared = std::make_shared<const tokenizers::Tokenizer>(std::move(*copy));
  std::unique_lock lock(mu_);
  auto [it, inserted] = truncating_.emplace(limit, shared);
  return it->second;
}

Result<tokenizers::TokenBatch> LocalModel::tokenize_texts(
    const std::vector<std::string_view>& texts) const {
  if (!tokenizer) return fail(inference("No tokenizer loaded for this model"));
  if (!text_encoder) return fail(inference(std::string(kNoTextModel)));
  auto tok = tokenizer->truncating(text_encoder->max_sequence_length());
  if (!tok) return fail(std::move(tok.error()));
  return (*tok)->encode_batch(texts, true);
}

Result<PreparedInput> LocalModel::prepare(const std::vector<arrow::Array>& columns,
                                          ModelTask task) const {
  switch (task) {
    case ModelTask::ImageEmbedding: return prepare_image_input(*this, columns);
    case ModelTask::AudioEmbedding: return fail(no_tower_for(*this, ModelTask::AudioEmbedding));
    case ModelTask::Classification:
      if (!text_encoder) return fail(inference(std::string(kNoTextModel)));
      if (!text_encoder->has_classifier()) {
        return fail(inference(
            "model was not loaded for classification; this warm entry's text forward pass does "
            "not produce classification logits"));
      }
      break;
    default: break;
  }
  auto rows = text_rows(columns);
  if (!rows) return fail(std::move(rows.error()));
  PreparedInput in;
  in.task = task;
  in.positions = rows->positions;
  in.row_status = rows->row_status;
  in.row_errors = rows->row_errors;
  if (rows->positions.empty()) return in;
  auto batch = tokenize_texts(gather_row_texts(*rows));
  if (!batch) return fail(std::move(batch.error()));
  if (!text_encoder) return fail(inference(std::string(kNoTextModel)));
  std::size_t longest = 0;
  for (const auto& ids : batch->ids) longest = std::max(longest, ids.size());
  const auto padded = numerics::round_up_size_class(text_encoder->max_sequence_length(), longest);
  batch->pad_to(padded);
  PreparedInput::Tokens tokens;
  auto ids = token_tensor(batch->ids, device);
  if (!ids) return fail(std::move(ids.error()));
  auto mask = token_tensor(batch->attention_mask, device);
  if (!mask) return fail(std::move(mask.error()));
  tokens.ids = std::move(*ids);
  tokens.mask = std::move(*mask);
  tokens.padded_length = padded;
  tokens.batch = std::move(*batch);
  tokens.texts = std::move(rows->texts);
  in.payload = std::move(tokens);
  return in;
}

Result<std::vector<std::uint32_t>> LocalModel::row_costs(const std::vector<arrow::Array>& columns,
                                                         ModelTask task) const {
  if (task == ModelTask::ImageEmbedding || task == ModelTask::AudioEmbedding) {
    if (columns.empty()) return fail(inference("No content columns provided"));
    return std::vector<std::uint32_t>(static_cast<std::size_t>(columns.front().length()), 1);
  }
  auto rows = text_rows(columns);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<std::uint32_t> costs(rows->texts.size(), 0);
  if (rows->positions.empty()) return costs;
  auto batch = tokenize_texts(gather_row_texts(*rows));
  if (!batch) return fail(std::move(batch.error()));
  for (std::size_t k = 0; k < rows->positions.size(); ++k) {
    std::uint32_t sum = 0;
    for (auto v : batch->attention_mask[k]) sum += v;
    costs[rows->positions[k]] = sum;
  }
  return costs;
}

Result<std::uint64_t> LocalModel::max_row_cost(ModelTask task) const {
  if (task == ModelTask::ImageEmbedding || task == ModelTask::AudioEmbedding) return 1;
  if (!text_encoder) return fail(inference(std::string(kNoTextModel)));
  return text_encoder->max_sequence_length();
}

Result<at::Tensor> l2_normalize_rows(const at::Tensor& rows) {
  auto r =
      lora::guard_tensor([&] { return rows / rows.square().sum(1, true).sqrt().clamp_min(1e-12); });
  if (!r) return fail(inference(r.error().display()));
  return std::move(*r);
}

kernels::AdmissionSnapshot LocalModel::admission_tally() const {
  std::lock_guard lock(tally_mu_);
  return tally_;
}

Result<BackendOutput> LocalModel::forward(PreparedInput input) const {
  const auto before = kernels::admission_snapshot();
  auto out = run_task(std::move(input));
  const auto delta = kernels::delta_since(kernels::admission_snapshot(), before);
  std::lock_guard lock(tally_mu_);
  kernels::accumulate(tally_, delta);
  return out;
}

Result<BackendOutput> LocalModel::run_task(PreparedInput input) const {
  switch (input.task) {
    case ModelTask::TextEmbedding: return text_embedding(*this, std::move(input));
    case ModelTask::ImageEmbedding: return image_embedding(*this, std::move(input));
    case ModelTask::AudioEmbedding: return fail(no_tower_for(*this, ModelTask::AudioEmbedding));
    case ModelTask::Classification: return classification(*this, std::move(input));
    case ModelTask::Ner: return ner(*this, std::move(input));
    case ModelTask::Regression: return regression(*this, std::move(input));
  }
  return fail(inference("unknown model task"));
}

}  // namespace tavro::inference
