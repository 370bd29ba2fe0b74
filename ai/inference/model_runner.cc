#include "ai/inference/model_runner.h"

namespace tavro::inference {

namespace {

TavroError foreign_input() {
  return TavroError::Inference{"an input prepared for another model's runner reached this one"};
}

TavroError unknown_runner() {
  return TavroError::Inference{"this model's runner is of a kind this build does not run"};
}

}  // namespace

const ModelBundle* runner_bundle(const model::ModelRunner& runner) {
  if (const auto* local = dynamic_cast<const LocalRunner*>(&runner)) return local->bundle().get();
  if (const auto* remote = dynamic_cast<const RemoteRunner*>(&runner))
    return remote->bundle().get();
  return nullptr;
}

Result<RunnerInput> prepare_for_runner(const model::ModelRunner& runner,
                                       const std::vector<arrow::Array>& columns, ModelTask task) {
  if (const auto* remote = dynamic_cast<const RemoteRunner*>(&runner)) {
    auto batch = remote_prepare(remote->client(), columns, task);
    if (!batch) return fail(std::move(batch.error()));
    return RunnerInput{std::move(*batch)};
  }
  const auto* local = dynamic_cast<const LocalRunner*>(&runner);
  if (!local) return fail(unknown_runner());
  auto prepared = local->model().prepare(columns, task);
  if (!prepared) return fail(std::move(prepared.error()));
  return RunnerInput{std::move(*prepared)};
}

Result<BackendOutput> run_prepared(const model::ModelRunner& runner, RunnerInput input,
                                   const CallControl& call) {
  if (const auto* remote = dynamic_cast<const RemoteRunner*>(&runner)) {
    auto* batch = std::get_if<RemoteBatch>(&input.value);
    if (!batch) return fail(foreign_input());
    return remote_embed(remote->client(), std::move(*batch), call);
  }
  const auto* local = dynamic_cast<const LocalRunner*>(&runner);
  auto* prepared = std::get_if<PreparedInput>(&input.value);
  if (!local || !prepared) return fail(foreign_input());
  return local->model().forward(std::move(*prepared));
}

Result<BackendOutput> run_model(const model::ModelRunner& runner,
                                const std::vector<arrow::Array>& columns, ModelTask task,
                                const CallControl& call) {
  auto prepared = prepare_for_runner(runner, columns, task);
  if (!prepared) return fail(std::move(prepared.error()));
  return run_prepared(runner, std::move(*prepared), call);
}

Result<std::vector<std::uint32_t>> runner_row_costs(const model::ModelRunner& runner,
                                                    const std::vector<arrow::Array>& columns,
                                                    ModelTask task) {
  if (const auto* remote = dynamic_cast<const RemoteRunner*>(&runner))
    return remote_row_costs(remote->client(), columns, task);
  const auto* local = dynamic_cast<const LocalRunner*>(&runner);
  if (!local) return fail(unknown_runner());
  return local->model().row_costs(columns, task);
}

}  // namespace tavro::inference
