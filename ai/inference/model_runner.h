#pragma once

// What the model cache keeps for a loaded model: its runner. A runner is of
// one kind (local here; the remote endpoint's kind comes with the remote
// backend) and an input it prepared carries that kind, so it can never
// reach an executor of the other kind.

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "ai/inference/local_model.h"
#include "ai/model/loaded_models.h"

namespace tavro::inference {

class LocalRunner final : public model::ModelRunner {
 public:
  explicit LocalRunner(std::shared_ptr<const LocalModel> model) : model_(std::move(model)) {}
  const LocalModel& model() const { return *model_; }
  const std::shared_ptr<const LocalModel>& shared_model() const { return model_; }
  const SharedBundle& bundle() const { return model_->bundle; }

 private:
  std::shared_ptr<const LocalModel> model_;
};

// A batch prepared by a runner, tagged with the runner's kind.
struct RunnerInput {
  std::variant<PreparedInput> value;
};

// The description the runner was built from; none for a runner of
// another kind.
const ModelBundle* runner_bundle(const model::ModelRunner& runner);

Result<RunnerInput> prepare_for_runner(const model::ModelRunner& runner,
                                       const std::vector<arrow::Array>& columns, ModelTask task);
// Runs a prepared input on the runner that fits its kind; "an input
// prepared for another model's runner reached this one" otherwise.
Result<BackendOutput> run_prepared(const model::ModelRunner& runner, RunnerInput input);
// Prepare then run, on the caller's thread, with no admission permit.
Result<BackendOutput> run_model(const model::ModelRunner& runner,
                                const std::vector<arrow::Array>& columns, ModelTask task);
Result<std::vector<std::uint32_t>> runner_row_costs(const model::ModelRunner& runner,
                                                    const std::vector<arrow::Array>& columns,
                                                    ModelTask task);

}  // namespace tavro::inference
