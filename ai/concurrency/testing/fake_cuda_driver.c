/* Test-only: a stand-in for libcuda.so.1 with the entry points the server
 * looks up. Its answers come from the environment: FAKE_CUDA_VERSION (the
 * driver version, default 12060), FAKE_CUDA_DEVICES (device count, default
 * 1), FAKE_CUDA_TOTAL (total bytes, default 24 GiB), FAKE_CUDA_SM (compute
 * capability as major*10+minor, default 80), FAKE_CUDA_MEMINFO_FAIL (set:
 * cuMemGetInfo fails). */
#include <stddef.h>
#include <stdlib.h>

static long env_long(const char* name, long fallback) {
  const char* v = getenv(name);
  return v != NULL && *v != '\0' ? strtol(v, NULL, 10) : fallback;
}

int cuInit(unsigned flags) {
  (void)flags;
  return 0;
}
int cuDriverGetVersion(int* v) {
  *v = (int)env_long("FAKE_CUDA_VERSION", 12060);
  return 0;
}
int cuDeviceGet(int* dev, int ordinal) {
  if (ordinal < 0 || ordinal >= env_long("FAKE_CUDA_DEVICES", 1)) return 101; /* invalid device */
  *dev = ordinal;
  return 0;
}
int cuDeviceGetAttribute(int* out, int attr, int dev) {
  (void)dev;
  long sm = env_long("FAKE_CUDA_SM", 80);
  *out = attr == 75 ? (int)(sm / 10) : (int)(sm % 10);
  return 0;
}
static int context_token;
int cuDevicePrimaryCtxRetain(void** ctx, int dev) {
  (void)dev;
  *ctx = &context_token;
  return 0;
}
int cuDevicePrimaryCtxRelease_v2(int dev) {
  (void)dev;
  return 0;
}
int cuCtxPushCurrent_v2(void* ctx) {
  (void)ctx;
  return 0;
}
int cuCtxPopCurrent_v2(void** ctx) {
  *ctx = &context_token;
  return 0;
}
int cuMemGetInfo_v2(size_t* free_bytes, size_t* total_bytes) {
  if (getenv("FAKE_CUDA_MEMINFO_FAIL") != NULL) return 2; /* out of memory */
  *total_bytes = (size_t)env_long("FAKE_CUDA_TOTAL", 25769803776L);
  *free_bytes = *total_bytes / 2;
  return 0;
}
int cuGetErrorString(int rc, const char** text) {
  *text = rc == 101 ? "invalid device ordinal" : rc == 2 ? "out of memory" : "unknown error";
  return 0;
}
