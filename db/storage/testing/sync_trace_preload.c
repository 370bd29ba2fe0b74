/* Test aid: loaded with LD_PRELOAD into a helper process, it appends one line
   per fsync ("fsync <path>") and rename ("rename <from> <to>") to the file
   named by TAVRO_TEST_SYNC_TRACE, so a test can check what was made durable
   before a name was published. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void trace(const char* what, const char* a, const char* b) {
  const char* file = getenv("TAVRO_TEST_SYNC_TRACE");
  if (!file) return;
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  dprintf(fd, "%s %s%s%s\n", what, a, b ? " " : "", b ? b : "");
  close(fd);
}

static void trace_fd(const char* what, int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return;
  path[n] = '\0';
  trace(what, path, NULL);
}

int fsync(int fd) {
  static int (*real)(int) = NULL;
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  int rc = real(fd);
  if (rc == 0) trace_fd("fsync", fd);
  return rc;
}

int fdatasync(int fd) {
  static int (*real)(int) = NULL;
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  int rc = real(fd);
  if (rc == 0) trace_fd("fsync", fd);
  return rc;
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*) = NULL;
  if (!real) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  int rc = real(from, to);
  if (rc == 0) trace("rename", from, to);
  return rc;
}
