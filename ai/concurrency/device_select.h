#pragma once

// Which compute device a session's work runs on. A negative ordinal is the
// CPU; 0 and up is a CUDA device, which must be reachable through the
// driver, run a driver of CUDA 12.6 or later (the PTX this build ships is
// compiled by the driver at model load) and be of compute capability 8.0
// or newer. A host with no usable CUDA device falls back to the CPU with a
// warning unless [gpu] require_gpu insists; a device that is there but too
// old is an error either way.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ai/concurrency/cuda_driver.h"
#include "base/tavro_error.h"
#include "db/config/config.h"

namespace tavro::concurrency {

struct DeviceRequest {
  std::vector<std::int32_t> devices;
  std::int32_t ordinal = 0;
  bool require_gpu = false;
  config::ComputePrecision compute_precision = config::ComputePrecision::F32;

  static DeviceRequest from_config(const config::GpuConfig& gpu);
  // The request for one of the configured devices.
  Result<DeviceRequest> narrow_to(std::int32_t ordinal) const;
};

struct ComputeDevice {
  enum class Kind : std::uint8_t { Cpu, Cuda };
  Kind kind = Kind::Cpu;
  std::int32_t ordinal = -1;
  bool operator==(const ComputeDevice&) const = default;
};

// The oldest driver this build runs on: CUDA 12.6.
inline constexpr int kMinDriverVersion = 12060;

// `driver` is the driver as opened (or the error of opening it).
Result<ComputeDevice> select_device(const DeviceRequest& request,
                                    const Result<std::shared_ptr<const CudaDriver>>& driver);

}  // namespace tavro::concurrency
