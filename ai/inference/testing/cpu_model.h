#pragma once

// A checkpoint directory loaded by this process on the CPU, as the model
// cache loads it, for tests and benchmarks that compare what the server
// answers with the model's own output.

#include <filesystem>
#include <memory>
#include <optional>

#include "ai/inference/local_model.h"
#include "ai/inference/model_bundle.h"
#include "ai/model/model_files.h"

namespace tavro::testing {

inline Result<std::shared_ptr<const inference::LocalModel>> load_on_cpu(
    const std::filesystem::path& dir, model::ModelTask task,
    const std::optional<std::filesystem::path>& adapter = std::nullopt,
    config::ComputePrecision precision = config::ComputePrecision::F32) {
  auto resolved =
      model::resolve_model_directory(dir, model::ModelSource::local(dir.string()), task);
  if (!resolved) return fail(std::move(resolved.error()));
  resolved->adapter_path = adapter;
  auto bundle = inference::load_model_bundle(*resolved, precision);
  if (!bundle) return fail(std::move(bundle.error()));
  concurrency::DeviceRequest req;
  req.devices = {-1};
  req.ordinal = -1;
  return inference::load_local_model(*resolved, *bundle, req, concurrency::CudaDriver::open());
}

}  // namespace tavro::testing
