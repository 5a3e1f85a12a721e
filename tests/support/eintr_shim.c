/* Preloaded into the program by the EINTR tests: the walk's calls that a
 * signal can interrupt (openat without O_CREAT, fstatat, lstat and stat
 * outside the store, readdir, read) fail with EINTR every other time, as if
 * a signal had arrived, without doing anything. A program that retries them
 * behaves as without the shim. Armed by ORVIN_TEST_EINTR; at exit the number
 * of calls failed so is written to the file that ORVIN_TEST_EINTR names.
 * The store's own calls are left alone. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static unsigned long calls;
static unsigned long failed;

static int armed(void) {
  static int state = -1;
  if (state < 0) state = getenv("ORVIN_TEST_EINTR") != NULL;
  return state;
}

/* True every other call: this call is to fail with EINTR. */
static int interrupt_now(void) {
  if (!armed()) return 0;
  if (__atomic_fetch_add(&calls, 1, __ATOMIC_RELAXED) % 2 != 0) return 0;
  __atomic_fetch_add(&failed, 1, __ATOMIC_RELAXED);
  errno = EINTR;
  return 1;
}

static int in_store(const char* path) {
  return path != NULL && strncmp(path, "../data", 7) == 0;
}

__attribute__((destructor)) static void report(void) {
  const char* file = getenv("ORVIN_TEST_EINTR");
  if (file == NULL || *file == '\0') return;
  FILE* out = fopen(file, "w");
  if (out == NULL) return;
  fprintf(out, "%lu\n", failed);
  fclose(out);
}

#define REAL(name)                      \
  static __typeof__(name)* real = NULL; \
  if (real == NULL) real = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

/* openat and openat64: the mode comes only with O_CREAT or O_TMPFILE, and
 * only an open that creates nothing is interrupted. */
static int open_or_interrupt(int (*real)(int, const char*, int, ...), int dir_fd, const char* path, int flags,
                             va_list args) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    mode = va_arg(args, mode_t);
  } else if (!in_store(path) && interrupt_now()) {
    return -1;
  }
  return real(dir_fd, path, flags, mode);
}

/* The same for both names. */
#define INTERPOSE_OPENAT(name)                                             \
  int name(int dir_fd, const char* path, int flags, ...) {                 \
    REAL(name);                                                            \
    va_list args;                                                          \
    va_start(args, flags);                                                 \
    const int result = open_or_interrupt(real, dir_fd, path, flags, args); \
    va_end(args);                                                          \
    return result;                                                         \
  }
INTERPOSE_OPENAT(openat)
INTERPOSE_OPENAT(openat64)

int fstatat(int dir_fd, const char* path, struct stat* status, int flags) {
  REAL(fstatat);
  if (path != NULL && *path != '\0' && !in_store(path) && interrupt_now()) return -1;
  return real(dir_fd, path, status, flags);
}

int fstatat64(int dir_fd, const char* path, struct stat64* status, int flags) {
  REAL(fstatat64);
  if (path != NULL && *path != '\0' && !in_store(path) && interrupt_now()) return -1;
  return real(dir_fd, path, status, flags);
}

int lstat(const char* path, struct stat* status) {
  REAL(lstat);
  if (!in_store(path) && interrupt_now()) return -1;
  return real(path, status);
}

int stat(const char* path, struct stat* status) {
  REAL(stat);
  if (!in_store(path) && interrupt_now()) return -1;
  return real(path, status);
}

struct dirent* readdir(DIR* dir) {
  REAL(readdir);
  if (interrupt_now()) return NULL;
  return real(dir);
}

struct dirent64* readdir64(DIR* dir) {
  REAL(readdir64);
  if (interrupt_now()) return NULL;
  return real(dir);
}

ssize_t read(int fd, void* buffer, size_t size) {
  REAL(read);
  if (interrupt_now()) return -1;
  return real(fd, buffer, size);
}
