#include "db/session/local_functions.h"

#include <fmt/format.h>

#include <mutex>

#include "base/error_cause.h"

namespace tavro::db {

std::shared_ptr<LocalFunctionSet> LocalFunctionSet::make() {
  return std::make_shared<LocalFunctionSet>();
}

void LocalFunctionSet::record(std::string_view name, std::span<const std::string> aliases) {
  std::unique_lock lock(mu_);
  names_.emplace(name);
  for (const auto& alias : aliases) names_.emplace(alias);
}

bool LocalFunctionSet::contains(std::string_view name) const {
  std::shared_lock lock(mu_);
  return names_.find(name) != names_.end();
}

std::size_t LocalFunctionSet::size() const {
  std::shared_lock lock(mu_);
  return names_.size();
}

std::string LocalFunctionSet::debug() const {
  std::shared_lock lock(mu_);
  std::string out = "{";
  bool first = true;
  for (const auto& n : names_) {
    out += (first ? "" : ", ") + quote_literal(n);
    first = false;
  }
  return out + "}";
}

}  // namespace tavro::db
