#pragma once

// How the result store learns the environment of a statement it
// materializes. The store cannot tell which models a query runs; the AI
// layer can, and installs one provider per store, once, when its session
// opens. Without one, every statement records the host environment.

#include <memory>
#include <mutex>
#include <string_view>

#include "base/tavro_error.h"
#include "db/store/manifest/manifest_records.h"

namespace tavro::engine {
class Connection;
}

namespace tavro::store {

class EnvironmentProvider {
 public:
  virtual ~EnvironmentProvider() = default;
  // The environment of `query` as it would run on `conn`, for the
  // connection's tenant. Any model the query runs is loaded.
  [[nodiscard]] virtual Result<MaterializationEnv> resolve(engine::Connection& conn,
                                                           std::string_view query) const = 0;
};

// A set-once slot: the first provider installed stays.
class EnvironmentSlot {
 public:
  // False when a provider was already installed (the first one stays).
  bool set(std::shared_ptr<const EnvironmentProvider> provider) {
    std::lock_guard lock(mu_);
    if (provider_) return false;
    provider_ = std::move(provider);
    return true;
  }
  std::shared_ptr<const EnvironmentProvider> get() const {
    std::lock_guard lock(mu_);
    return provider_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const EnvironmentProvider> provider_;
};

}  // namespace tavro::store
