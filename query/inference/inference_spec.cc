#include "query/inference/inference_spec.h"

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tavro::query {

std::string_view task_variant(ModelTask task) {
  switch (task) {
    case ModelTask::TextEmbedding: return "TextEmbedding";
    case ModelTask::ImageEmbedding: return "ImageEmbedding";
    case ModelTask::AudioEmbedding: return "AudioEmbedding";
    case ModelTask::Classification: return "Classification";
    case ModelTask::Ner: return "Ner";
    case ModelTask::Regression: return "Regression";
  }
  return "";
}

namespace {

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// A float as its shortest exact decimal, with ".0" on whole values.
std::string float_text(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, r.ptr);
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string quoted_name_list(const std::vector<std::string>& names) {
  std::vector<std::string> q;
  for (const auto& n : names) q.push_back(quote_text(n));
  return fmt::format("[{}]", fmt::join(q, ", "));
}

std::string debug_text(const ModelSource& source) {
  return fmt::format("{}({})", model::kind_name(source.kind()), quote_text(source.payload()));
}

std::string debug_text(const numerics::ChunkBudget& budget) {
  return fmt::format("ChunkBudget {{ rows: {}, tokens: {} }}", budget.rows, budget.tokens);
}

std::string debug_text(const RegressionForm& form) {
  if (form.kind == RegressionForm::Kind::Gaussian) return "Gaussian";
  std::vector<std::string> levels;
  for (double l : form.levels) levels.push_back(float_text(l));
  return fmt::format("Quantile {{ levels: [{}] }}", fmt::join(levels, ", "));
}

std::string debug_text(const InferenceSpec& spec) {
  auto names = [](const std::vector<std::string>& list) {
    std::vector<std::string> q;
    for (const auto& n : list) q.push_back(quote_text(n));
    return fmt::format("[{}]", fmt::join(q, ", "));
  };
  return fmt::format(
      "InferenceSpec {{ source: {}, task: {}, content_columns: {}, key_column: {}, source_id: {}, "
      "chunk: {}, embedding_dim: {}, regression_form: {}, passthrough: {}, partitions: {} }}",
      debug_text(spec.source), task_variant(spec.task), names(spec.content_columns),
      quote_text(spec.key_column), quote_text(spec.source_id), debug_text(spec.chunk),
      spec.embedding_dim ? fmt::format("Some({})", *spec.embedding_dim) : "None",
      spec.regression_form ? fmt::format("Some({})", debug_text(*spec.regression_form)) : "None",
      names(spec.passthrough), spec.partitions);
}

std::optional<TavroError> RequestContext::stopped() const {
  // The engine's own kind and words for an interrupted statement, so the
  // run's end reads as the engine's own interrupt wherever it surfaces.
  auto interrupt = [](std::string text) {
    return TavroError::QueryEngine{std::make_shared<EngineError>("INTERRUPT", std::move(text))};
  };
  if (stop.stop_requested() || (interrupted && interrupted())) return interrupt("Interrupted!");
  if (deadline && std::chrono::steady_clock::now() >= *deadline)
    return interrupt("Interrupted! the statement's deadline passed");
  return std::nullopt;
}

}  // namespace tavro::query
