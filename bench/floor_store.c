/* Store floor: the least system work that merges new lines into the CSV
 * files safely, file after file, as directory mode must:
 *
 *   floor_store [--read] [--new DIR] FILE...
 *
 * For each FILE: open it, map it whole (MAP_POPULATE) and close it; make
 * the merged text; write it to a new temporary file beside FILE (O_EXCL,
 * created with FILE's mode), fsync it, close it, rename it over FILE,
 * fsync the folder; unmap. Prints nothing; exits 1 on the first failure.
 *
 * The new lines of the K-th FILE are DIR/rowK.lines, as the data
 * generator writes them (sorted, unique, each ended by a line feed);
 * without --new there are none, and each file is written back as it is.
 * The old text is taken to be what the program writes: the header line,
 * then sorted unique lines, no line feed at the end. The merged text is
 * the header, a line feed, the old and the new lines in byte order,
 * repeats once, joined by line feeds, none at the end; it is written
 * straight from the mapping and the new lines' buffer, never copied:
 *   - when the new lines all sort after the last old line (the benchmark's
 *     case: the new data files are later than the store), the whole old
 *     text, a line feed and the new lines, found by one comparison;
 *   - otherwise a plain two-way merge over the old lines, which writes the
 *     runs of old and of new lines between the places where they cross.
 *
 * Left out because a program may do without them: checking the old text
 * (UTF-8, order, form), a lock, any look at the file's stamp, copying
 * owner or extended attributes (none here: same owner, none set), and
 * the data files themselves (bench/run measures floor_walk for those).
 *
 * By default a file is read by mapping it. With --read it is read() into
 * fresh heap memory instead, as a program that keeps the text in a string
 * does: that costs a page fault and a zeroed page per 4 KiB on top of the
 * copy, more than the copy itself for a store of a few hundred MiB, so it
 * is measured as a second, weaker floor.
 *
 * With --procs N each FILE is merged by a forked process of its own, at
 * most N alive at a time: the floor of the same files made side by side,
 * where the processes share nothing but the kernel (its page cache, the
 * file system's journal and the disk). */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

static const char header[] = "timestamp_sec;timestamp;ch1;ch2;ch3;ch4;ch5;ch6";
static const char line_feed[] = "\n";

static int use_read;
static mode_t mask;

static int fail(const char* what) {
  fprintf(stderr, "floor_store: %s: %s\n", what, strerror(errno));
  return 1;
}

/* ------------------------------------------------------------ reading */

struct text {
  const char* data;
  size_t size;
  char* heap; /* set when read() into memory, else the mapping */
};

static int read_whole(int fd, size_t size, struct text* text) {
  text->heap = malloc(size);
  if (!text->heap) return -1;
  for (size_t have = 0; have < size;) {
    const ssize_t n = read(fd, text->heap + have, size - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    have += (size_t)n;
  }
  text->data = text->heap;
  return 0;
}

/* The file whole, mapped or (--read) in memory; its mode in *mode. */
static int load(const char* path, struct text* text, mode_t* mode) {
  memset(text, 0, sizeof *text);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(path);
  struct stat st;
  if (fstat(fd, &st) != 0) return fail(path);
  *mode = st.st_mode & 07777;
  text->size = (size_t)st.st_size;
  if (text->size > 0 && !use_read) {
    void* map = mmap(NULL, text->size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED) return fail(path);
    text->data = map;
  } else if (text->size > 0 && read_whole(fd, text->size, text) != 0) {
    return fail(path);
  }
  close(fd);
  return 0;
}

static void unload(struct text* text) {
  if (text->heap)
    free(text->heap);
  else if (text->size > 0)
    munmap((void*)text->data, text->size);
}

/* ------------------------------------------------------------ writing */

/* Pieces of text gathered into writev calls of at most 1 MiB: one huge
 * write() of a few hundred MiB runs up to eight times slower here than
 * the same bytes in 1 MiB pieces. The header line and its line feed go
 * out alone first, so that the pieces start 48 bytes past each MiB of the
 * file, as the program writes them: pieces that start on the MiB took
 * 0.47 s or 0.90 s for the whole store, run by run, the extra time all in
 * the copy into the page cache; shifted, 0.47-0.50 s. */
enum { chunk = 1 << 20, pieces = 64 };

struct out {
  int fd;
  struct iovec iov[pieces];
  int count;
  size_t bytes;
  size_t written;
};

static int flush(struct out* out) {
  struct iovec* iov = out->iov;
  int count = out->count;
  while (count > 0) {
    ssize_t n = writev(out->fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    while (count > 0 && (size_t)n >= iov->iov_len) {
      n -= (ssize_t)iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = (char*)iov->iov_base + n;
      iov->iov_len -= (size_t)n;
    }
  }
  out->written += out->bytes;
  out->count = 0;
  out->bytes = 0;
  return 0;
}

static int put(struct out* out, const char* data, size_t size) {
  while (size > 0) {
    const size_t room = chunk - out->bytes;
    const size_t take = size < room ? size : room;
    out->iov[out->count].iov_base = (void*)data;
    out->iov[out->count].iov_len = take;
    ++out->count;
    out->bytes += take;
    data += take;
    size -= take;
    if ((out->bytes == chunk || out->count == pieces) && flush(out) != 0) return -1;
  }
  return 0;
}

/* ------------------------------------------------------------ merging */

/* Lines in a text: each ends at a line feed, the last may end at the end
 * of the text instead; an empty text holds none. A run of lines is a stretch
 * [from, to) of it whose ends are line starts or the text's end: empty
 * exactly when it holds no line. */
struct lines {
  const char* data;
  size_t size;
};

/* The end of the line at `at`, before its line feed. */
static size_t line_end(struct lines text, size_t at) {
  const char* newline = memchr(text.data + at, '\n', text.size - at);
  return newline ? (size_t)(newline - text.data) : text.size;
}

static size_t next_line(struct lines text, size_t end) {
  return end < text.size ? end + 1 : end;
}

/* Byte order, a line that begins a longer one first. */
static int compare(struct lines a, size_t a_at, size_t a_end, struct lines b, size_t b_at, size_t b_end) {
  const size_t a_size = a_end - a_at;
  const size_t b_size = b_end - b_at;
  const int c = memcmp(a.data + a_at, b.data + b_at, a_size < b_size ? a_size : b_size);
  if (c != 0) return c;
  return a_size < b_size ? -1 : a_size > b_size;
}

/* A run of lines, after a line feed, without a line feed of its own at the
 * end. */
static int put_run(struct out* out, struct lines text, size_t from, size_t to) {
  if (from == to) return 0;
  if (to > from && text.data[to - 1] == '\n') --to;
  if (put(out, line_feed, 1) != 0) return -1;
  if (out->written == 0 && flush(out) != 0) return -1; /* the header line, alone */
  return put(out, text.data + from, to - from);
}

/* The merged text of the old text (its first line is the header's place)
 * and the new lines. */
static int put_merged(struct out* out, const struct text* old, struct lines fresh) {
  if (put(out, header, sizeof header - 1) != 0) return -1;
  struct lines body = {old->data, old->size};
  if (body.size > 0) {
    const size_t first = next_line(body, line_end(body, 0));
    body.data += first;
    body.size -= first;
  }
  if (body.size == 0 || fresh.size == 0)
    return put_run(out, body, 0, body.size) || put_run(out, fresh, 0, fresh.size);

  const size_t body_last_end = body.data[body.size - 1] == '\n' ? body.size - 1 : body.size;
  const char* before_last = memrchr(body.data, '\n', body_last_end);
  const size_t body_last = before_last ? (size_t)(before_last - body.data) + 1 : 0;
  if (compare(body, body_last, body_last_end, fresh, 0, line_end(fresh, 0)) < 0)
    return put_run(out, body, 0, body.size) || put_run(out, fresh, 0, fresh.size);

  size_t old_run = 0; /* the old lines from here on are not put yet */
  size_t at = 0;
  size_t in = 0; /* the first new line not put or dropped */
  while (at < body.size && in < fresh.size) {
    const size_t at_end = line_end(body, at);
    size_t in_end = line_end(fresh, in);
    const int c = compare(body, at, at_end, fresh, in, in_end);
    if (c <= 0) {
      if (c == 0) in = next_line(fresh, in_end); /* stored already */
      at = next_line(body, at_end);
      continue;
    }
    /* New lines go before the old line at `at`: the old run ends there. */
    if (put_run(out, body, old_run, at) != 0) return -1;
    const size_t fresh_run = in;
    do {
      in = next_line(fresh, in_end);
      if (in == fresh.size) break;
      in_end = line_end(fresh, in);
    } while (compare(body, at, at_end, fresh, in, in_end) > 0);
    if (put_run(out, fresh, fresh_run, in) != 0) return -1;
    old_run = at;
  }
  return put_run(out, body, old_run, body.size) || put_run(out, fresh, in, fresh.size);
}

/* ------------------------------------------------------------ one file */

static int merge_file(const char* path, const char* fresh_path) {
  struct text old;
  mode_t mode;
  if (load(path, &old, &mode) != 0) return 1;
  struct text fresh = {"", 0, NULL};
  if (fresh_path) {
    const int saved = use_read;
    use_read = 1; /* a few hundred KiB: read() is the cheaper way */
    mode_t unused;
    const int loaded = load(fresh_path, &fresh, &unused);
    use_read = saved;
    if (loaded != 0) return 1;
  }

  const char* slash = strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  char folder[4096];
  char temp[4096];
  snprintf(folder, sizeof folder, "%.*s", slash ? (int)(slash - path + 1) : 1, slash ? path : ".");
  snprintf(temp, sizeof temp, ".%s.floor.tmp", name);
  const int folder_fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return fail(folder);
  struct out out = {.fd =
                        openat(folder_fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (out.fd < 0) return fail(temp);
  /* The mode as the old file's: open gave it less only what the umask took. */
  if ((mode & mask) != 0 && fchmod(out.fd, mode) != 0) return fail(temp);
  if (put_merged(&out, &old, (struct lines){fresh.data, fresh.size}) != 0 || flush(&out) != 0)
    return fail(temp);
  if (fsync(out.fd) != 0) return fail(temp);
  if (close(out.fd) != 0) return fail(temp);
  if (renameat(folder_fd, temp, folder_fd, name) != 0) return fail(path);
  if (fsync(folder_fd) != 0) return fail(folder);
  close(folder_fd);
  unload(&fresh);
  unload(&old);
  return 0;
}

/* The K-th FILE (from 1) with its new lines, if any. */
static int merge_nth(const char* path, const char* fresh_dir, int nth) {
  char fresh_path[4096];
  if (fresh_dir) snprintf(fresh_path, sizeof fresh_path, "%s/row%d.lines", fresh_dir, nth);
  return merge_file(path, fresh_dir ? fresh_path : NULL);
}

int main(int argc, char** argv) {
  int first = 1;
  const char* fresh_dir = NULL;
  long procs = 0;
  for (; first < argc; ++first) {
    if (strcmp(argv[first], "--read") == 0) {
      use_read = 1;
    } else if (strcmp(argv[first], "--new") == 0 && first + 1 < argc) {
      fresh_dir = argv[++first];
    } else if (strcmp(argv[first], "--procs") == 0 && first + 1 < argc) {
      procs = strtol(argv[++first], NULL, 10);
    } else {
      break;
    }
  }
  if (argc <= first || procs < 0) {
    fputs("usage: floor_store [--read] [--new DIR] [--procs N] FILE...\n", stderr);
    return 2;
  }
  mask = umask(0);
  umask(mask);
  if (procs == 0) {
    for (int i = first; i < argc; ++i)
      if (merge_nth(argv[i], fresh_dir, i - first + 1) != 0) return 1;
    return 0;
  }
  /* One forked process per FILE, at most `procs` alive at a time. */
  int alive = 0;
  int failed = 0;
  for (int i = first; i < argc; ++i) {
    if (alive == procs) {
      int status;
      if (wait(&status) > 0) {
        --alive;
        failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
      }
    }
    const pid_t pid = fork();
    if (pid < 0) return fail("fork");
    if (pid == 0) _exit(merge_nth(argv[i], fresh_dir, i - first + 1) != 0);
    ++alive;
  }
  for (int status; alive > 0 && wait(&status) > 0; --alive)
    failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  return failed;
}
