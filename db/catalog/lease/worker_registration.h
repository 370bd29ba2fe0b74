#pragma once

// The worker row of this process: its state, its devices and the registration
// shared between the worker and the lease keeper.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::catalog {

enum class WorkerState : std::uint8_t { Warming, Claiming, Draining };
std::string_view worker_state_text(WorkerState s);

struct WorkerDevice {
  std::string kind;
  std::uint32_t ordinal = 0;
};
// Compact JSON: [{"kind":"cuda","ordinal":0}], "[]" when empty.
std::string encode_devices(const std::vector<WorkerDevice>& devices);

struct WorkerRegistrationValue {
  std::string instance_id;
  std::string kinds;
  std::vector<WorkerDevice> devices;
  WorkerState state = WorkerState::Claiming;
};

// This process's current worker registration, shared with the keeper's
// re-registration of the instance.
class WorkerRegistration {
 public:
  std::optional<WorkerRegistrationValue> snapshot() const;
  // Replaces the held value and returns the old one.
  std::optional<WorkerRegistrationValue> take(std::optional<WorkerRegistrationValue> value);

 private:
  mutable std::mutex mu_;
  std::optional<WorkerRegistrationValue> value_;
};

}  // namespace tavro::catalog
