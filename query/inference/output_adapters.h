#pragma once

// One adapter per family of tasks turns a sub-batch's backend output into
// the task's columns. The runner picks one per partition once its model is
// loaded (adapter_for_task); the schema builder asks an adapter of the same
// kind for its fields. Adapters hold no mutable state. A failed row is not
// an error: it gives nulls in the task columns.

#include <memory>
#include <optional>
#include <vector>

#include "query/inference/inference_spec.h"

namespace tavro::query {

class OutputAdapter {
 public:
  virtual ~OutputAdapter() = default;
  virtual std::vector<arrow::FieldPtr> output_fields() const = 0;
  [[nodiscard]] virtual Result<std::vector<arrow::Array>> build_columns(
      BackendOutput output, std::uint64_t rows) const = 0;
};

// What the adapters need to know of a model.
struct AdapterModelFacts {
  std::uint64_t embedding_width = 0;
  std::optional<std::vector<double>> quantile_levels;
  std::optional<float> target_std;
};
AdapterModelFacts adapter_facts(const ModelBackend& backend);

[[nodiscard]] Result<std::unique_ptr<OutputAdapter>> adapter_for_task(
    ModelTask task, const AdapterModelFacts& model, std::optional<std::uint64_t> embedding_dim);

// The adapter the output schema reads its fields from: the InferenceSpec's form and
// width decide, invalid levels give the Gaussian columns.
std::unique_ptr<OutputAdapter> schema_adapter(ModelTask task,
                                              std::optional<std::uint64_t> embedding_dim,
                                              const std::optional<RegressionForm>& form);

[[nodiscard]] Result<std::vector<double>> validate_quantile_levels(std::vector<double> levels);

std::vector<float> truncate_and_renormalize(std::span<const float> values, std::size_t n);

}  // namespace tavro::query
