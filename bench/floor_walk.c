/* Walk floor: the least work that visits every data file of a tree. Walks
 * DIR once with openat/fdopendir/readdir, opens every non-directory entry
 * and reads its first 24 bytes. Prints nothing; exits 1 only when DIR
 * itself cannot be opened.
 *
 * With --ring the files go through io_uring instead, 64 at a time in one
 * submission: each as a linked open into a fixed file slot, a read of that
 * slot and a close of it, so that a file costs no system call of its own
 * and no descriptor of the process. A slot is used again only after the
 * submission that used it has completed whole. This is the io_uring floor
 * of the same walk.
 *
 * With --procs N the same plain walk is split between independent
 * processes: one forked process per folder at the top of DIR (the day
 * folders of an archive), at most N of them alive at a time; the files
 * directly in DIR are read by the first process itself. Each process has a
 * descriptor table, a page table and a directory stream of its own, so
 * nothing is shared between them but the kernel's caches: the floor of a
 * walk on N CPUs that a program's threads, which share those, compete with.
 * Exits 1 when no process read a file. */

#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

enum { ring_files = 64, name_room = 256 };

static unsigned long files_read;
static int use_ring;
static struct io_uring ring;
static unsigned pending;
static unsigned char buffers[ring_files][24];
static char names[ring_files][name_room];

static void ring_flush(void) {
  if (pending == 0) return;
  /* Three completions a file: open, read, close. */
  unsigned wanted = 3 * pending;
  while (wanted > 0) {
    if (io_uring_submit_and_wait(&ring, 1) < 0) break;
    unsigned head;
    unsigned seen = 0;
    struct io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++seen;
      if ((cqe->user_data & 3) == 1 && cqe->res > 0) ++files_read;
    }
    io_uring_cq_advance(&ring, seen);
    wanted = seen >= wanted ? 0 : wanted - seen;
  }
  pending = 0;
}

static void ring_add(int dir_fd, const char* name) {
  if (strlen(name) >= name_room) return;
  const unsigned slot = pending;
  strcpy(names[slot], name);
  struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  io_uring_prep_openat_direct(sqe, dir_fd, names[slot], O_RDONLY | O_NOCTTY | O_NONBLOCK, 0, slot);
  sqe->flags |= IOSQE_IO_LINK;
  sqe->user_data = (unsigned long long)slot << 2;
  sqe = io_uring_get_sqe(&ring);
  io_uring_prep_read(sqe, (int)slot, buffers[slot], sizeof buffers[slot], 0);
  sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK;
  sqe->user_data = (unsigned long long)slot << 2 | 1;
  sqe = io_uring_get_sqe(&ring);
  io_uring_prep_close_direct(sqe, slot);
  sqe->user_data = (unsigned long long)slot << 2 | 2;
  if (++pending == ring_files) ring_flush();
}

/* The type of `entry` (DT_DIR or another), told by fstatat where the listing
 * gives none; -1 for "." and "..", and for an entry that cannot be told. */
static int entry_type(DIR* dir, const struct dirent* entry) {
  const char* name = entry->d_name;
  if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) return -1;
  if (entry->d_type != DT_UNKNOWN) return entry->d_type;
  struct stat st;
  if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  return S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
}

static void walk(int dir_fd) {
  DIR* dir = fdopendir(dir_fd);
  if (!dir) {
    close(dir_fd);
    return;
  }
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    const char* name = entry->d_name;
    const int type = entry_type(dir, entry);
    if (type < 0) continue;
    if (type == DT_DIR) {
      /* The ring's files name this folder's descriptor: done before it goes. */
      if (use_ring) ring_flush();
      const int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk(sub);
      continue;
    }
    if (use_ring) {
      ring_add(dirfd(dir), name);
      continue;
    }
    const int fd = openat(dirfd(dir), name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) continue;
    char buffer[24];
    if (read(fd, buffer, sizeof buffer) > 0) ++files_read;
    close(fd);
  }
  if (use_ring) ring_flush();
  closedir(dir);
}

/* Waits for one child; counts it as having read a file when it exits 0. */
static int reap(unsigned long* children_read) {
  int status;
  if (wait(&status) < 0) return -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++*children_read;
  return 0;
}

/* The --procs walk: a process per top folder, at most `procs` at once. */
static int walk_in_processes(int dir_fd, long procs) {
  DIR* dir = fdopendir(dir_fd);
  if (!dir) return 1;
  long alive = 0;
  unsigned long children_read = 0;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    const char* name = entry->d_name;
    const int type = entry_type(dir, entry);
    if (type < 0) continue;
    if (type != DT_DIR) {
      const int fd = openat(dirfd(dir), name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (fd < 0) continue;
      char buffer[24];
      if (read(fd, buffer, sizeof buffer) > 0) ++files_read;
      close(fd);
      continue;
    }
    if (alive == procs) {
      if (reap(&children_read) != 0) break;
      --alive;
    }
    const pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      break;
    }
    if (pid == 0) {
      files_read = 0;
      const int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk(sub);
      _exit(files_read > 0 ? 0 : 1);
    }
    ++alive;
  }
  while (alive > 0 && reap(&children_read) == 0) --alive;
  closedir(dir);
  return files_read > 0 || children_read > 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  long procs = 0;
  if (argc == 3 && strcmp(argv[1], "--ring") == 0) {
    use_ring = 1;
    ++argv;
    --argc;
  } else if (argc == 4 && strcmp(argv[1], "--procs") == 0) {
    char* end;
    procs = strtol(argv[2], &end, 10);
    argv += 2;
    argc = *end != 0 || procs < 1 ? 0 : argc - 2;
  }
  if (argc != 2) {
    fputs("usage: floor_walk [--ring | --procs N] DIR\n", stderr);
    return 2;
  }
  if (use_ring) {
    struct io_uring_params params;
    memset(&params, 0, sizeof params);
    params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    if (io_uring_queue_init_params(4 * ring_files, &ring, &params) < 0 ||
        io_uring_register_files_sparse(&ring, ring_files) < 0) {
      fputs("floor_walk: io_uring is not available\n", stderr);
      return 1;
    }
  }
  const int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  if (procs > 0) return walk_in_processes(fd, procs);
  walk(fd);
  return files_read > 0 ? 0 : 1;
}
