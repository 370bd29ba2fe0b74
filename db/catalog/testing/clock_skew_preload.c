/* Test aid: loaded with LD_PRELOAD into a helper process, it moves that
   process's real-time clock by TAVRO_TEST_CLOCK_SKEW_SECS seconds, as a host
   whose clock is off would see it. Monotonic clocks are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static long skew_secs(void) {
  const char* s = getenv("TAVRO_TEST_CLOCK_SKEW_SECS");
  return s ? strtol(s, NULL, 10) : 0;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  static int (*real)(clockid_t, struct timespec*) = NULL;
  if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  int rc = real(id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += skew_secs();
  return rc;
}

int gettimeofday(struct timeval* tv, void* tz) {
  struct timespec ts;
  int rc = clock_gettime(CLOCK_REALTIME, &ts);
  /* The C library declares tv non-null, yet the system call takes NULL and
     callers do pass it: read it through a volatile copy so the compiler keeps
     the check. */
  struct timeval* volatile out = tv;
  if (rc == 0 && out) {
    out->tv_sec = ts.tv_sec;
    out->tv_usec = ts.tv_nsec / 1000;
  }
  (void)tz;
  return rc;
}

time_t time(time_t* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}
