/* Preloaded into the program by the tests of listings without entry types:
 * every entry that readdir gives (and every record of getdents64) comes
 * with d_type DT_UNKNOWN, as on file systems whose listings do not tell the
 * type (XFS without ftype, some NFS and FUSE mounts), so that the program
 * must ask the file system for each entry's type. At exit the number of
 * entries so changed is written to the file that ORVIN_TEST_NO_ENTRY_TYPES
 * names, when it is set. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

static unsigned long cleared;

__attribute__((destructor)) static void report(void) {
  const char* file = getenv("ORVIN_TEST_NO_ENTRY_TYPES");
  if (file == NULL || *file == '\0') return;
  FILE* out = fopen(file, "w");
  if (out == NULL) return;
  fprintf(out, "%lu\n", cleared);
  fclose(out);
}

#define REAL(name)                      \
  static __typeof__(name)* real = NULL; \
  if (real == NULL) real = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

struct dirent* readdir(DIR* dir) {
  REAL(readdir);
  struct dirent* entry = real(dir);
  if (entry != NULL && entry->d_type != DT_UNKNOWN) {
    entry->d_type = DT_UNKNOWN;
    __atomic_fetch_add(&cleared, 1, __ATOMIC_RELAXED);
  }
  return entry;
}

struct dirent64* readdir64(DIR* dir) {
  REAL(readdir64);
  struct dirent64* entry = real(dir);
  if (entry != NULL && entry->d_type != DT_UNKNOWN) {
    entry->d_type = DT_UNKNOWN;
    __atomic_fetch_add(&cleared, 1, __ATOMIC_RELAXED);
  }
  return entry;
}

ssize_t getdents64(int fd, void* buffer, size_t size) {
  REAL(getdents64);
  const ssize_t got = real(fd, buffer, size);
  for (ssize_t at = 0; at < got;) {
    struct dirent64* entry = (struct dirent64*)((char*)buffer + at);
    if (entry->d_type != DT_UNKNOWN) {
      entry->d_type = DT_UNKNOWN;
      __atomic_fetch_add(&cleared, 1, __ATOMIC_RELAXED);
    }
    at += entry->d_reclen;
  }
  return got;
}
