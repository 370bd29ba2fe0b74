#include "query/inference/output_adapters.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "query/inference/output_columns.h"

namespace tavro::query {

namespace {

Result<arrow::Array> empty_floats() {
  arrow::PrimitiveBuilder<float> b(arrow::float32());
  return b.finish();
}

class EmbeddingAdapter final : public OutputAdapter {
 public:
  EmbeddingAdapter(std::uint64_t native_dim, std::uint64_t out_dim)
      : native_dim_(native_dim), out_dim_(out_dim) {}

  std::vector<arrow::FieldPtr> output_fields() const override {
    return {arrow::field("vector", arrow::embedding_type(static_cast<std::int32_t>(out_dim_)))};
  }

  Result<std::vector<arrow::Array>> build_columns(BackendOutput output,
                                                  std::uint64_t rows) const override {
    const auto width = static_cast<std::int32_t>(out_dim_);
    if (rows == 0) {
      auto empty = arrow::make_embedding_array(width, {});
      if (!empty) return fail(std::move(empty.error()));
      return std::vector<arrow::Array>{std::move(*empty)};
    }
    if (output.float_outputs.empty())
      return fail(inference_error("embedding adapter: backend emitted no float head"));
    std::vector<float> head = std::move(output.float_outputs.front());
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(rows, native_dim_, &expected)) {
      return fail(inference_error(fmt::format(
          "embedding adapter: row_count*dim overflows (row_count={}, dim={})", rows, native_dim_)));
    }
    if (head.size() != expected) {
      return fail(inference_error(
          fmt::format("embedding adapter: head has {} floats, expected rows({}) * dim({})",
                      head.size(), rows, native_dim_)));
    }
    if (out_dim_ != native_dim_) {
      std::vector<float> served;
      served.reserve(rows * out_dim_);
      for (std::uint64_t r = 0; r < rows; ++r) {
        auto row = truncate_and_renormalize(
            std::span<const float>(head.data() + r * native_dim_, native_dim_), out_dim_);
        served.insert(served.end(), row.begin(), row.end());
      }
      head = std::move(served);
    }
    if (output.row_status.size() != rows) {
      return fail(inference_error(
          fmt::format("embedding adapter: row_status has {} entries, expected one per row ({})",
                      output.row_status.size(), rows)));
    }
    std::vector<bool> valid;
    if (std::any_of(output.row_status.begin(), output.row_status.end(),
                    [](std::uint8_t ok) { return ok == 0; })) {
      valid.assign(output.row_status.begin(), output.row_status.end());
    }
    auto vectors = arrow::make_embedding_array(width, head, valid);
    if (!vectors) return fail(std::move(vectors.error()));
    return std::vector<arrow::Array>{std::move(*vectors)};
  }

 private:
  std::uint64_t native_dim_;
  std::uint64_t out_dim_;
};

class ClassificationAdapter final : public OutputAdapter {
 public:
  std::vector<arrow::FieldPtr> output_fields() const override {
    return {arrow::field("label", arrow::utf8()), arrow::field("confidence", arrow::float32()),
            arrow::field("all_scores_json", arrow::utf8())};
  }
  Result<std::vector<arrow::Array>> build_columns(BackendOutput output,
                                                  std::uint64_t rows) const override {
    const auto& texts = output.string_outputs;
    const auto& floats = output.float_outputs;
    auto label = nullify_strings(texts.empty() ? nullptr : &texts[0], output.row_status, rows);
    if (!label) return fail(std::move(label.error()));
    auto confidence =
        nullify_floats(floats.empty() ? nullptr : &floats[0], output.row_status, rows);
    if (!confidence) return fail(std::move(confidence.error()));
    auto scores = nullify_strings(texts.size() < 2 ? nullptr : &texts[1], output.row_status, rows);
    if (!scores) return fail(std::move(scores.error()));
    return std::vector<arrow::Array>{std::move(*label), std::move(*confidence), std::move(*scores)};
  }
};

class NerAdapter final : public OutputAdapter {
 public:
  std::vector<arrow::FieldPtr> output_fields() const override {
    return {arrow::field("entities", arrow::utf8())};
  }
  Result<std::vector<arrow::Array>> build_columns(BackendOutput output,
                                                  std::uint64_t rows) const override {
    const auto& texts = output.string_outputs;
    auto entities = nullify_strings(texts.empty() ? nullptr : &texts[0], output.row_status, rows);
    if (!entities) return fail(std::move(entities.error()));
    return std::vector<arrow::Array>{std::move(*entities)};
  }
};

class DistributionAdapter final : public OutputAdapter {
 public:
  DistributionAdapter(std::optional<std::vector<double>> levels, float std_scale)
      : levels_(std::move(levels)), std_scale_(std_scale) {}

  std::vector<arrow::FieldPtr> output_fields() const override {
    if (!levels_) {
      return {arrow::field("predicted_mean", arrow::float32()),
              arrow::field("predicted_std", arrow::float32())};
    }
    std::vector<arrow::FieldPtr> out;
    for (double l : *levels_)
      out.push_back(arrow::field(quantile_column_name(l), arrow::float32()));
    return out;
  }

  Result<std::vector<arrow::Array>> build_columns(BackendOutput output,
                                                  std::uint64_t rows) const override {
    const std::uint64_t width = levels_ ? levels_->size() : 2;
    std::vector<arrow::Array> out;
    if (rows == 0) {
      for (std::uint64_t j = 0; j < width; ++j) {
        auto e = empty_floats();
        if (!e) return fail(std::move(e.error()));
        out.push_back(std::move(*e));
      }
      return out;
    }
    if (output.float_outputs.empty())
      return fail(inference_error("distribution adapter: backend emitted no float head"));
    const auto& head = output.float_outputs.front();
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(rows, width, &expected)) {
      return fail(inference_error(
          fmt::format("distribution adapter: row_count*width overflows (row_count={}, width={})",
                      rows, width)));
    }
    if (head.size() != expected) {
      return fail(inference_error(
          fmt::format("distribution adapter: head has {} floats, expected rows({}) * width({})",
                      head.size(), rows, width)));
    }
    if (output.row_status.size() != rows) {
      return fail(inference_error(
          fmt::format("distribution adapter: row_status has {} entries, expected one per row ({})",
                      output.row_status.size(), rows)));
    }
    std::vector<arrow::PrimitiveBuilder<float>> columns;
    for (std::uint64_t j = 0; j < width; ++j) columns.emplace_back(arrow::float32());
    std::vector<float> row(width);
    for (std::uint64_t r = 0; r < rows; ++r) {
      if (!output.row_status[r]) {
        for (auto& c : columns) c.append_null();
        continue;
      }
      std::copy_n(head.begin() + static_cast<std::ptrdiff_t>(r * width), width, row.begin());
      if (levels_) {
        if (std::any_of(row.begin(), row.end(), [](float v) { return !std::isfinite(v); })) {
          return fail(inference_error(
              fmt::format("distribution adapter: row {} quantile output is non-finite", r)));
        }
        // Quantiles never cross, whatever order the model emitted them in.
        std::sort(row.begin(), row.end(), [](float a, float b) {
          return std::signbit(a) != std::signbit(b) && a == b ? std::signbit(a) : a < b;
        });
        for (std::uint64_t j = 0; j < width; ++j) columns[j].append(row[j]);
        continue;
      }
      const float raw = row[1];
      const float sp = raw > 20.0f ? raw : std::log1p(std::exp(raw));
      const float scaled = (sp + 0.001f) * std_scale_;
      columns[0].append(row[0]);
      columns[1].append(std::isnan(scaled) ? 0.001f : std::max(scaled, 0.001f));
    }
    for (auto& c : columns) {
      auto a = c.finish();
      if (!a) return fail(std::move(a.error()));
      out.push_back(std::move(*a));
    }
    return out;
  }

 private:
  std::optional<std::vector<double>> levels_;
  float std_scale_;
};

}  // namespace

AdapterModelFacts adapter_facts(const ModelBackend& backend) {
  AdapterModelFacts facts;
  facts.embedding_width = backend.embedding_dim();
  if (auto form = backend.regression_form(); form && form->kind == RegressionForm::Kind::Quantile)
    facts.quantile_levels = form->levels;
  facts.target_std = backend.target_std();
  return facts;
}

Result<std::unique_ptr<OutputAdapter>> adapter_for_task(
    ModelTask task, const AdapterModelFacts& model, std::optional<std::uint64_t> embedding_dim) {
  switch (task) {
    case ModelTask::Classification: return std::make_unique<ClassificationAdapter>();
    case ModelTask::Ner: return std::make_unique<NerAdapter>();
    case ModelTask::Regression: {
      if (model.quantile_levels) {
        auto levels = validate_quantile_levels(*model.quantile_levels);
        if (!levels) return fail(std::move(levels.error()));
        return std::make_unique<DistributionAdapter>(std::move(*levels), 1.0f);
      }
      return std::make_unique<DistributionAdapter>(std::nullopt, model.target_std.value_or(1.0f));
    }
    case ModelTask::TextEmbedding:
    case ModelTask::ImageEmbedding:
    case ModelTask::AudioEmbedding: break;
  }
  const std::uint64_t native = model.embedding_width;
  const std::uint64_t served = embedding_dim.value_or(native);
  if (served == 0 || served > native) {
    return fail(inference_error(
        fmt::format("cannot serve {} dimensions of an embedding {} wide", served, native)));
  }
  return std::make_unique<EmbeddingAdapter>(native, served);
}

std::unique_ptr<OutputAdapter> schema_adapter(ModelTask task,
                                              std::optional<std::uint64_t> embedding_dim,
                                              const std::optional<RegressionForm>& form) {
  switch (task) {
    case ModelTask::Classification: return std::make_unique<ClassificationAdapter>();
    case ModelTask::Ner: return std::make_unique<NerAdapter>();
    case ModelTask::Regression: {
      if (form && form->kind == RegressionForm::Kind::Quantile) {
        if (auto levels = validate_quantile_levels(form->levels))
          return std::make_unique<DistributionAdapter>(std::move(*levels), 1.0f);
      }
      return std::make_unique<DistributionAdapter>(std::nullopt, 1.0f);
    }
    default: {
      const std::uint64_t width = embedding_dim.value_or(0);
      return std::make_unique<EmbeddingAdapter>(width, width);
    }
  }
}

Result<std::vector<double>> validate_quantile_levels(std::vector<double> levels) {
  if (levels.empty())
    return fail(inference_error("quantile distribution head requires at least one level"));
  for (double l : levels) {
    if (!(l > 0.0 && l < 1.0))
      return fail(inference_error("quantile levels must lie strictly in (0, 1)"));
  }
  for (std::size_t i = 1; i < levels.size(); ++i) {
    if (!(levels[i] > levels[i - 1]))
      return fail(inference_error("quantile levels must be strictly ascending"));
  }
  return levels;
}

std::vector<float> truncate_and_renormalize(std::span<const float> values, std::size_t n) {
  std::vector<float> kept(values.begin(), values.begin() + std::min(values.size(), n));
  float s = 0.0f;
  for (float v : kept) s += v * v;
  if (s > 0.0f) {
    const float norm = std::sqrt(s);
    for (float& v : kept) v /= norm;
  }
  return kept;
}

}  // namespace tavro::query
