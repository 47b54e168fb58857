/* Test-only fault injection, loaded into `bridge` with LD_PRELOAD; never linked into the product.
 *
 * It wraps write, fsync, fdatasync, rename and link. A call is "matching" when its operation is
 * listed in FAULTS_OP and its path contains FAULTS_PATH (when set): for write and fsync the path
 * of the descriptor, for rename and link the destination. The matching calls are counted in the
 * whole process; calls FAULTS_NTH .. FAULTS_NTH + FAULTS_TIMES - 1 (FAULTS_TIMES defaults to 1,
 * 0 means every later call) are injected:
 *
 *   FAULTS_OP      comma-separated operations: write, fsync, rename, link
 *   FAULTS_NTH     1-based index of the first injected matching call (default 1)
 *   FAULTS_TIMES   how many matching calls are injected (default 1; 0: all from FAULTS_NTH on)
 *   FAULTS_ERRNO   ENOSPC or EIO (default EIO): the call fails with it and does nothing
 *   FAULTS_ACTION  "error" (default) or "kill": the process sends itself SIGKILL instead of
 *                  making the call, a crash at exactly that step
 *   FAULTS_PATH    substring the path must contain; with a final "$", the text it must end with
 *   FAULTS_LOG     file that gets one line "<op> <path>" per injected fault
 *
 * The variables are read once, when the library is loaded, and LD_PRELOAD is then removed from
 * the environment, so the processes the bridge starts run without faults.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { OP_WRITE = 1, OP_FSYNC = 2, OP_RENAME = 4, OP_LINK = 8 };

static int ops;
static long first = 1;
static long times = 1;
static int injected_errno = EIO;
static int kill_instead;
static char pattern[4096];
static char log_path[4096];
static atomic_long matched;

static void copy_env(const char* name, char* out, size_t size) {
  const char* value = getenv(name);
  if (value != NULL)
    snprintf(out, size, "%s", value);
}

__attribute__((constructor)) static void faults_init(void) {
  const char* op = getenv("FAULTS_OP");
  if (op != NULL) {
    if (strstr(op, "write"))
      ops |= OP_WRITE;
    if (strstr(op, "fsync"))
      ops |= OP_FSYNC;
    if (strstr(op, "rename"))
      ops |= OP_RENAME;
    if (strstr(op, "link"))
      ops |= OP_LINK;
  }
  const char* value = getenv("FAULTS_NTH");
  if (value != NULL)
    first = atol(value);
  value = getenv("FAULTS_TIMES");
  if (value != NULL)
    times = atol(value);
  value = getenv("FAULTS_ERRNO");
  if (value != NULL && strcmp(value, "ENOSPC") == 0)
    injected_errno = ENOSPC;
  value = getenv("FAULTS_ACTION");
  kill_instead = value != NULL && strcmp(value, "kill") == 0;
  copy_env("FAULTS_PATH", pattern, sizeof pattern);
  copy_env("FAULTS_LOG", log_path, sizeof log_path);
  unsetenv("LD_PRELOAD");
}

static void fd_path(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  out[n < 0 ? 0 : n] = '\0';
}

static void note(const char* op, const char* path) {
  if (log_path[0] == '\0')
    return;
  int fd = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  char line[4200];
  int n = snprintf(line, sizeof line, "%s %s\n", op, path);
  ssize_t (*real_write)(int, const void*, size_t) = dlsym(RTLD_NEXT, "write");
  if (n > 0 && real_write != NULL)
    (void)real_write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
  close(fd);
}

static int path_matches(const char* path) {
  size_t length = strlen(pattern);
  if (length == 0)
    return 1;
  if (pattern[length - 1] != '$')
    return strstr(path, pattern) != NULL;
  size_t size = strlen(path);
  return size >= length - 1 && strncmp(path + size - (length - 1), pattern, length - 1) == 0;
}

/* True when this call is to fail (errno is then set) or, for the kill action, never returns. */
static int inject(int op, const char* name, const char* path) {
  if ((ops & op) == 0 || !path_matches(path))
    return 0;
  long index = atomic_fetch_add(&matched, 1) + 1;
  if (index < first || (times > 0 && index >= first + times))
    return 0;
  note(name, path);
  if (kill_instead)
    kill(getpid(), SIGKILL);
  errno = injected_errno;
  return 1;
}

ssize_t write(int fd, const void* buffer, size_t count) {
  static ssize_t (*real)(int, const void*, size_t);
  if (real == NULL)
    real = dlsym(RTLD_NEXT, "write");
  if (ops & OP_WRITE) {
    char path[4096];
    fd_path(fd, path, sizeof path);
    if (inject(OP_WRITE, "write", path))
      return -1;
  }
  return real(fd, buffer, count);
}

static int flush(const char* name, int fd, int (*real)(int)) {
  if (ops & OP_FSYNC) {
    char path[4096];
    fd_path(fd, path, sizeof path);
    if (inject(OP_FSYNC, name, path))
      return -1;
  }
  return real(fd);
}

int fsync(int fd) {
  static int (*real)(int);
  if (real == NULL)
    real = dlsym(RTLD_NEXT, "fsync");
  return flush("fsync", fd, real);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (real == NULL)
    real = dlsym(RTLD_NEXT, "fdatasync");
  return flush("fdatasync", fd, real);
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (real == NULL)
    real = dlsym(RTLD_NEXT, "rename");
  if (inject(OP_RENAME, "rename", to))
    return -1;
  return real(from, to);
}

int link(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (real == NULL)
    real = dlsym(RTLD_NEXT, "link");
  if (inject(OP_LINK, "link", to))
    return -1;
  return real(from, to);
}
