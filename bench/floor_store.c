/* Store floor: the least work that rewrites a CSV store safely. Each file
 * named on the command line is read whole and written back through a
 * temporary file beside it, with fsync before the rename. Prints nothing;
 * exits 1 on the first failure.
 *
 * By default a file is read by mapping it. With --read it is read() into
 * fresh heap memory instead, as a program that keeps the text in a string
 * does: that costs a page fault and a zeroed page per 4 KiB on top of the
 * copy, more than the copy itself for a store of a few hundred MiB, so it is
 * measured as a second, weaker floor. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static int use_read;

static int fail(const char* what) {
  fprintf(stderr, "floor_store: %s: %s\n", what, strerror(errno));
  return 1;
}

static int rewrite(const char* path) {
  const int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(path);
  struct stat st;
  if (fstat(in, &st) != 0) return fail(path);
  const size_t size = (size_t)st.st_size;
  char* heap = NULL;
  const char* data = NULL;
  if (size > 0 && !use_read) {
    void* map = mmap(NULL, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, in, 0);
    if (map == MAP_FAILED) return fail(path);
    data = map;
  } else if (size > 0) {
    heap = malloc(size);
    if (!heap) return fail("malloc");
    for (size_t have = 0; have < size;) {
      const ssize_t n = read(in, heap + have, size - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(path);
      have += (size_t)n;
    }
    data = heap;
  }
  close(in);

  char temp[4096];
  snprintf(temp, sizeof temp, "%s.tmp", path);
  const int out = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return fail(temp);
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(out, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(temp);
    done += (size_t)n;
  }
  if (fsync(out) != 0) return fail(temp);
  if (close(out) != 0) return fail(temp);
  if (rename(temp, path) != 0) return fail(path);
  if (heap)
    free(heap);
  else if (size > 0)
    munmap((void*)data, size);
  return 0;
}

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 1 && strcmp(argv[1], "--read") == 0) {
    use_read = 1;
    first = 2;
  }
  if (argc <= first) {
    fputs("usage: floor_store [--read] FILE...\n", stderr);
    return 2;
  }
  for (int i = first; i < argc; ++i)
    if (rewrite(argv[i]) != 0) return 1;
  return 0;
}
