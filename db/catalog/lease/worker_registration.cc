#include "db/catalog/lease/worker_registration.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace tavro::catalog {

std::string_view worker_state_text(WorkerState s) {
  switch (s) {
    case WorkerState::Warming: return "warming";
    case WorkerState::Claiming: return "claiming";
    case WorkerState::Draining: return "draining";
  }
  return "";
}

std::string encode_devices(const std::vector<WorkerDevice>& devices) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json o;
    o["kind"] = d.kind;
    o["ordinal"] = d.ordinal;
    arr.push_back(std::move(o));
  }
  return arr.dump();
}

std::optional<WorkerRegistrationValue> WorkerRegistration::snapshot() const {
  std::lock_guard g(mu_);
  return value_;
}

std::optional<WorkerRegistrationValue> WorkerRegistration::take(
    std::optional<WorkerRegistrationValue> value) {
  std::lock_guard g(mu_);
  std::swap(value_, value);
  return value;
}

}  // namespace tavro::catalog
