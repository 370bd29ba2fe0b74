#pragma once

// What the model cache keeps for a loaded model: its runner. A runner is of
// one kind (a local model, or a declared remote endpoint) and an input it
// prepared carries that kind, so it can never reach an executor of the
// other kind.

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "ai/inference/local_model.h"
#include "ai/inference/remote_backend.h"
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

// A declared remote model: its endpoint and the description built from
// its declaration.
class RemoteRunner final : public model::ModelRunner {
 public:
  RemoteRunner(RemoteEndpoint endpoint, SharedBundle bundle)
      : endpoint_(std::move(endpoint)), bundle_(std::move(bundle)) {}
  const RemoteEndpoint& endpoint() const { return endpoint_; }
  const model::RemoteClient& client() const { return *endpoint_.client; }
  const SharedBundle& bundle() const { return bundle_; }

 private:
  RemoteEndpoint endpoint_;
  SharedBundle bundle_;
};

// A batch prepared by a runner, tagged with the runner's kind.
struct RunnerInput {
  std::variant<PreparedInput, RemoteBatch> value;
};

// The description the runner was built from; none for a runner of
// another kind.
const ModelBundle* runner_bundle(const model::ModelRunner& runner);

Result<RunnerInput> prepare_for_runner(const model::ModelRunner& runner,
                                       const std::vector<arrow::Array>& columns, ModelTask task);
// Runs a prepared input on the runner that fits its kind; "an input
// prepared for another model's runner reached this one" otherwise. `call`
// ends a remote exchange early; a local forward runs to its end.
Result<BackendOutput> run_prepared(const model::ModelRunner& runner, RunnerInput input,
                                   const CallControl& call = {});
// Prepare then run, on the caller's thread, with no admission permit.
Result<BackendOutput> run_model(const model::ModelRunner& runner,
                                const std::vector<arrow::Array>& columns, ModelTask task,
                                const CallControl& call = {});
Result<std::vector<std::uint32_t>> runner_row_costs(const model::ModelRunner& runner,
                                                    const std::vector<arrow::Array>& columns,
                                                    ModelTask task);

}  // namespace tavro::inference
