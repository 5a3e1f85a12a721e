/* Store floor: the least work that rewrites a CSV store safely. Each file
 * named on the command line is read whole and written back through a
 * temporary file beside it, with fsync before the rename. Prints nothing;
 * exits 1 on the first failure. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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
  char* data = malloc(size ? size : 1);
  if (!data) return fail("malloc");
  size_t have = 0;
  while (have < size) {
    const ssize_t n = read(in, data + have, size - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(path);
    have += (size_t)n;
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
  free(data);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: floor_store FILE...\n", stderr);
    return 2;
  }
  for (int i = 1; i < argc; ++i)
    if (rewrite(argv[i]) != 0) return 1;
  return 0;
}
