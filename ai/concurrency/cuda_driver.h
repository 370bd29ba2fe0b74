#pragma once

// The CUDA driver, reached at run time: dlopen("libcuda.so.1") and a few
// entry points looked up by name. Nothing links against the driver, so
// every program starts on a host without one; such a host simply has no
// CUDA devices. Tests point `library` at a fake driver.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/tavro_error.h"

namespace tavro::concurrency {

struct CudaMemoryInfo {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
};

class CudaDriver {
 public:
  // The driver library, loaded and initialised; a Gpu error naming what
  // failed (the library missing, an entry point missing, cuInit failing).
  static Result<std::shared_ptr<const CudaDriver>> open(
      const std::string& library = "libcuda.so.1");
  ~CudaDriver();
  CudaDriver(const CudaDriver&) = delete;
  CudaDriver& operator=(const CudaDriver&) = delete;

  // cuDriverGetVersion: 12060 for CUDA 12.6.
  Result<int> driver_version() const;
  // Free and total memory of device `ordinal`, through its primary context:
  // "CUDA device {} init failed: {}" or "cuMemGetInfo failed on CUDA device
  // {}: {}".
  Result<CudaMemoryInfo> memory_info(std::uint32_t ordinal) const;
  // (major, minor) compute capability of device `ordinal`.
  Result<std::pair<int, int>> compute_capability(std::uint32_t ordinal) const;

 private:
  struct Api;
  explicit CudaDriver(std::unique_ptr<Api> api);
  std::unique_ptr<Api> api_;
};

}  // namespace tavro::concurrency
