#include "ai/concurrency/device_select.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "platform/telemetry/log.h"

namespace tavro::concurrency {

namespace {
constexpr std::string_view kTarget = "tavro_ai::concurrency::device";
}  // namespace

DeviceRequest DeviceRequest::from_config(const config::GpuConfig& gpu) {
  DeviceRequest r;
  r.devices = gpu.device_list();
  r.ordinal = gpu.primary_device();
  r.require_gpu = gpu.require_gpu;
  r.compute_precision = gpu.compute_precision;
  return r;
}

Result<DeviceRequest> DeviceRequest::narrow_to(std::int32_t ordinal) const {
  if (std::find(devices.begin(), devices.end(), ordinal) == devices.end()) {
    return fail(
        TavroError::config(fmt::format("device {} is not one of the configured [gpu] devices [{}]",
                                       ordinal, fmt::join(devices, ", "))));
  }
  DeviceRequest r = *this;
  r.devices = {ordinal};
  r.ordinal = ordinal;
  return r;
}

Result<ComputeDevice> select_device(const DeviceRequest& request,
                                    const Result<std::shared_ptr<const CudaDriver>>& driver) {
  auto d = request.ordinal;
  if (d < 0) return ComputeDevice{};
  // Opening the device: the driver is there and knows the ordinal.
  bool opened = driver && (*driver)->memory_info(static_cast<std::uint32_t>(d)).has_value();
  if (!opened) {
    if (request.require_gpu) {
      return fail(TavroError::Gpu{fmt::format(
          "GPU required (gpu.device={}, require_gpu=true) but no usable GPU was found", d)});
    }
    log::warn(
        kTarget,
        fmt::format("GPU device {} requested but no CUDA device could be initialized; running "
                    "on CPU. Check the NVIDIA driver and that the CUDA runtime libraries are "
                    "on the dynamic loader path (LD_LIBRARY_PATH / ldconfig).",
                    d),
        {{"gpu_device", d}});
    return ComputeDevice{};
  }
  const auto& drv = **driver;
  auto version = drv.driver_version();
  if (!version) {
    return fail(TavroError::Gpu{fmt::format(
        "cuDriverGetVersion failed ({}); cannot verify the NVIDIA driver meets the CUDA {}.{} PTX "
        "floor this build requires",
        version.error().display(), 12, 6)});
  }
  if (*version < kMinDriverVersion) {
    int v = *version;
    return fail(TavroError::Gpu{fmt::format(
        "NVIDIA driver too old to run this GPU build: the driver supports up to CUDA {}.{}, but "
        "the "
        "build ships CUDA {}.{} PTX that the driver must JIT-compile at model load. Upgrade to "
        "driver r560 or later (≥ 560.28.03 on Linux); otherwise model load fails with "
        "CUDA_ERROR_UNSUPPORTED_PTX_VERSION. (cuDriverGetVersion reported {}.)",
        v / 1000, (v % 1000) / 10, 12, 6, v)});
  }
  auto cc = drv.compute_capability(static_cast<std::uint32_t>(d));
  if (!cc) {
    return fail(TavroError::Gpu{
        fmt::format("could not query CUDA compute capability: {}", cc.error().display())});
  }
  if (*cc < std::make_pair(8, 0)) {
    return fail(TavroError::Gpu{fmt::format(
        "GPU architecture too old to run this GPU build: device is sm_{}{}, but this build's CUDA "
        "kernels are compiled for sm_80+ (Ampere or newer — e.g. A100, A10/A6000, L40S, H100). "
        "Turing (sm_75, e.g. T4) and older GPUs are unsupported; no driver upgrade can fix an "
        "architecture mismatch.",
        cc->first, cc->second)});
  }
  return ComputeDevice{ComputeDevice::Kind::Cuda, d};
}

}  // namespace tavro::concurrency
