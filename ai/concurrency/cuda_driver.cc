#include "ai/concurrency/cuda_driver.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace tavro::concurrency {

namespace {

using CUresult = int;
using CUdevice = int;
using CUcontext = void*;

// Attribute ids of the driver API.
constexpr int kAttrCapabilityMajor = 75;
constexpr int kAttrCapabilityMinor = 76;

}  // namespace

struct CudaDriver::Api {
  void* handle = nullptr;
  CUresult (*init)(unsigned) = nullptr;
  CUresult (*driver_get_version)(int*) = nullptr;
  CUresult (*device_get)(CUdevice*, int) = nullptr;
  CUresult (*device_get_attribute)(int*, int, CUdevice) = nullptr;
  CUresult (*primary_ctx_retain)(CUcontext*, CUdevice) = nullptr;
  CUresult (*primary_ctx_release)(CUdevice) = nullptr;
  CUresult (*ctx_push)(CUcontext) = nullptr;
  CUresult (*ctx_pop)(CUcontext*) = nullptr;
  CUresult (*mem_get_info)(std::size_t*, std::size_t*) = nullptr;
  CUresult (*get_error_string)(CUresult, const char**) = nullptr;

  std::string error_text(CUresult rc) const {
    const char* text = nullptr;
    if (get_error_string != nullptr && get_error_string(rc, &text) == 0 && text != nullptr) {
      return text;
    }
    return fmt::format("CUDA error {}", rc);
  }
};

CudaDriver::CudaDriver(std::unique_ptr<Api> api) : api_(std::move(api)) {}

CudaDriver::~CudaDriver() {
  if (api_ && api_->handle != nullptr) ::dlclose(api_->handle);
}

Result<std::shared_ptr<const CudaDriver>> CudaDriver::open(const std::string& library) {
  auto api = std::make_unique<Api>();
  api->handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (api->handle == nullptr) {
    const char* err = ::dlerror();
    return fail(TavroError::Gpu{fmt::format("cannot load the CUDA driver {}: {}", library,
                                            err != nullptr ? err : "unknown error")});
  }
  auto sym = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(api->handle, name));
    return fn != nullptr;
  };
  const char* missing = nullptr;
  if (!sym(api->init, "cuInit"))
    missing = "cuInit";
  else if (!sym(api->driver_get_version, "cuDriverGetVersion"))
    missing = "cuDriverGetVersion";
  else if (!sym(api->device_get, "cuDeviceGet"))
    missing = "cuDeviceGet";
  else if (!sym(api->device_get_attribute, "cuDeviceGetAttribute"))
    missing = "cuDeviceGetAttribute";
  else if (!sym(api->primary_ctx_retain, "cuDevicePrimaryCtxRetain"))
    missing = "cuDevicePrimaryCtxRetain";
  else if (!sym(api->primary_ctx_release, "cuDevicePrimaryCtxRelease_v2"))
    missing = "cuDevicePrimaryCtxRelease_v2";
  else if (!sym(api->ctx_push, "cuCtxPushCurrent_v2"))
    missing = "cuCtxPushCurrent_v2";
  else if (!sym(api->ctx_pop, "cuCtxPopCurrent_v2"))
    missing = "cuCtxPopCurrent_v2";
  else if (!sym(api->mem_get_info, "cuMemGetInfo_v2"))
    missing = "cuMemGetInfo_v2";
  sym(api->get_error_string, "cuGetErrorString");
  if (missing != nullptr) {
    ::dlclose(api->handle);
    return fail(TavroError::Gpu{fmt::format("the CUDA driver {} lacks {}", library, missing)});
  }
  if (auto rc = api->init(0); rc != 0) {
    auto text = api->error_text(rc);
    ::dlclose(api->handle);
    return fail(TavroError::Gpu{fmt::format("cuInit failed: {}", text)});
  }
  return std::shared_ptr<const CudaDriver>(new CudaDriver(std::move(api)));
}

Result<int> CudaDriver::driver_version() const {
  int v = 0;
  if (auto rc = api_->driver_get_version(&v); rc != 0) {
    return fail(
        TavroError::Gpu{fmt::format("cuDriverGetVersion failed: {}", api_->error_text(rc))});
  }
  return v;
}

Result<CudaMemoryInfo> CudaDriver::memory_info(std::uint32_t ordinal) const {
  CUdevice dev = 0;
  CUcontext ctx = nullptr;
  auto init_failed = [&](CUresult rc) {
    return fail(TavroError::Gpu{
        fmt::format("CUDA device {} init failed: {}", ordinal, api_->error_text(rc))});
  };
  if (auto rc = api_->device_get(&dev, static_cast<int>(ordinal)); rc != 0) return init_failed(rc);
  if (auto rc = api_->primary_ctx_retain(&ctx, dev); rc != 0) return init_failed(rc);
  if (auto rc = api_->ctx_push(ctx); rc != 0) {
    api_->primary_ctx_release(dev);
    return init_failed(rc);
  }
  std::size_t free_bytes = 0;
  std::size_t total_bytes = 0;
  auto rc = api_->mem_get_info(&free_bytes, &total_bytes);
  CUcontext popped = nullptr;
  api_->ctx_pop(&popped);
  api_->primary_ctx_release(dev);
  if (rc != 0) {
    return fail(TavroError::Gpu{
        fmt::format("cuMemGetInfo failed on CUDA device {}: {}", ordinal, api_->error_text(rc))});
  }
  return CudaMemoryInfo{free_bytes, total_bytes};
}

Result<std::pair<int, int>> CudaDriver::compute_capability(std::uint32_t ordinal) const {
  CUdevice dev = 0;
  int major = 0;
  int minor = 0;
  CUresult rc = api_->device_get(&dev, static_cast<int>(ordinal));
  if (rc == 0) rc = api_->device_get_attribute(&major, kAttrCapabilityMajor, dev);
  if (rc == 0) rc = api_->device_get_attribute(&minor, kAttrCapabilityMinor, dev);
  if (rc != 0) {
    return fail(TavroError::Gpu{
        fmt::format("CUDA device {} init failed: {}", ordinal, api_->error_text(rc))});
  }
  return std::make_pair(major, minor);
}

}  // namespace tavro::concurrency
