// Device selection: the CPU untouched, the CPU fallback on a host without a
// driver (and its refusal under require_gpu), and the driver and
// architecture floors against the fake driver.

#include "ai/concurrency/device_select.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "platform/telemetry/log.h"
#include "tests/support/assert_ok.h"

namespace tavro::concurrency {
namespace {

DeviceRequest request(std::int32_t ordinal, bool require_gpu = false) {
  DeviceRequest r;
  r.devices = {ordinal};
  r.ordinal = ordinal;
  r.require_gpu = require_gpu;
  return r;
}

TEST(SelectDevice, CpuAndTheFallbackOnAHostWithoutADriver) {
  auto none = CudaDriver::open("libcuda.so.1");  // not on this host
  EXPECT_EQ(*select_device(request(-1, true), none), ComputeDevice{});
  std::ostringstream out;
  log::set_output(&out);
  auto cpu = select_device(request(0), none);
  log::set_output(nullptr);
  ASSERT_OK(cpu);
  EXPECT_EQ(*cpu, ComputeDevice{});
  EXPECT_NE(
      out.str().find("GPU device 0 requested but no CUDA device could be initialized; running "
                     "on CPU."),
      std::string::npos)
      << out.str();
  auto required = select_device(request(0, true), none);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().display(),
            "GPU error: GPU required (gpu.device=0, require_gpu=true) but no usable GPU was found");
}

TEST(SelectDevice, DriverAndArchitectureFloors) {
  struct Case {
    const char* version;
    const char* sm;
    std::string expect;  // empty: a CUDA device
  };
  const std::vector<Case> cases = {
      {"12060", "80", ""},
      {"12060", "90", ""},
      {"12040", "80", "the driver supports up to CUDA 12.4, but the build ships CUDA 12.6 PTX"},
      {"12059", "86", "the driver supports up to CUDA 12.5, but the build ships CUDA 12.6"},
      {"12060", "75", "device is sm_75, but this build's CUDA kernels are compiled for sm_80+"},
  };
  for (const auto& c : cases) {
    ::setenv("FAKE_CUDA_VERSION", c.version, 1);
    ::setenv("FAKE_CUDA_SM", c.sm, 1);
    auto driver = CudaDriver::open(TAVRO_FAKE_CUDA);
    ASSERT_OK(driver);
    auto d = select_device(request(0), driver);
    if (c.expect.empty()) {
      ASSERT_OK(d) << c.version << " " << c.sm;
      EXPECT_EQ(*d, (ComputeDevice{ComputeDevice::Kind::Cuda, 0}));
    } else {
      ASSERT_FALSE(d) << c.version << " " << c.sm;
      EXPECT_NE(d.error().display().find(c.expect), std::string::npos) << d.error().display();
      EXPECT_EQ(d.error().kind(), TavroError::Kind::Gpu);
    }
  }
  ::unsetenv("FAKE_CUDA_VERSION");
  ::unsetenv("FAKE_CUDA_SM");
}

TEST(DeviceRequest, FromConfigAndNarrowing) {
  config::GpuConfig gpu;
  auto r = DeviceRequest::from_config(gpu);
  EXPECT_EQ(r.devices, (std::vector<std::int32_t>{0}));
  EXPECT_EQ(r.ordinal, 0);
  gpu.devices = std::vector<std::int32_t>{1, 3};
  r = DeviceRequest::from_config(gpu);
  EXPECT_EQ(r.narrow_to(3)->devices, (std::vector<std::int32_t>{3}));
  EXPECT_EQ(r.narrow_to(2).error().display(),
            "Configuration error: device 2 is not one of the configured [gpu] devices [1, 3]");
}

}  // namespace
}  // namespace tavro::concurrency
