#pragma once

// The environment a result table records for a statement that runs models:
// every model its annotate calls name, loaded through the session's cache
// (so the query that follows finds it resident), described, each identity
// once in plan order, and the session's device.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "db/store/manifest/environment_provider.h"
#include "query/inference/annotate_function.h"

namespace tavro::inference {
class ModelCache;
}

namespace tavro::query {

class InferenceEnvironment final : public store::EnvironmentProvider {
 public:
  // cuda_ordinal: the session's CUDA device as opened; none on the CPU.
  InferenceEnvironment(std::shared_ptr<inference::ModelCache> models,
                       std::optional<std::uint32_t> cuda_ordinal)
      : models_(std::move(models)), cuda_ordinal_(cuda_ordinal) {}

  [[nodiscard]] Result<store::MaterializationEnv> resolve(engine::Connection& conn,
                                                          std::string_view query) const override;

  // The environment of these runs' models, loaded one after the other
  // under `tenant`; the first failing load's error, never a partial
  // environment.
  [[nodiscard]] Result<store::MaterializationEnv> environment_of(
      const std::vector<InferenceSpec>& specs, const std::optional<TenantId>& tenant) const;

 private:
  std::shared_ptr<inference::ModelCache> models_;
  std::optional<std::uint32_t> cuda_ordinal_;
};

}  // namespace tavro::query
