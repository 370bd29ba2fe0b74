#include "query/inference/inference_environment.h"

#include <algorithm>

#include "ai/inference/model_cache.h"
#include "db/store/manifest/materialization_env.h"
#include "db/tenancy/tenant_scope.h"

namespace tavro::query {

Result<store::MaterializationEnv> InferenceEnvironment::resolve(engine::Connection& conn,
                                                                std::string_view query) const {
  auto planned = collect_inference_specs(conn, query);
  if (!planned) return fail(std::move(planned.error()));
  return environment_of(planned->specs, planned->tenant);
}

Result<store::MaterializationEnv> InferenceEnvironment::environment_of(
    const std::vector<InferenceSpec>& specs, const std::optional<TenantId>& tenant) const {
  std::vector<store::ModelIdentity> identities;
  db::TenantScope scope(tenant);
  for (const auto& spec : specs) {
    // Loaded in full, not only described: the handle is dropped at once,
    // but the cache keeps the model for the query that follows.
    auto loaded = models_->get_or_load(spec.source, spec.task);
    if (!loaded) return fail(std::move(loaded.error()));
    auto identity = inference::describe_model(loaded->bundle());
    if (std::find(identities.begin(), identities.end(), identity) == identities.end())
      identities.push_back(std::move(identity));
  }
  const auto kind =
      cuda_ordinal_ ? store::ComputeDevice::Kind::Cuda : store::ComputeDevice::Kind::Cpu;
  return store::materialization_env_with_device(kind, cuda_ordinal_.value_or(0),
                                                std::move(identities));
}

}  // namespace tavro::query
