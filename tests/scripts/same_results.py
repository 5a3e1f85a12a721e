#!/usr/bin/python3
"""Directory mode gives the same result whatever its threads do.

Usage: same_results.py BINARY [--reference BINARY] [--seed S] [--trees N]
                       [--quick] [--jobs J] [--verbose]

Builds random trees of every shape in a scratch folder under /dev/shm (a few
MB at most, removed afterwards, also after a failure, SIGINT or SIGTERM; a
later run removes the folders of killed runs): data files of all six rows,
good, too short, with bad names, FIFOs whose writer tells whether the
program opened them, character devices without a driver (as root only),
symbolic links (good, dangling, to folders, loops, to FIFOs), unreadable
folders and files, many folders and a few large ones (hard links, which
take no memory of their own), now and then (not with --quick) 55,000 of
them, past the read-ahead budget; and a store of six CSV files in
../data/orvin/ from the working folder.

Each tree is run with -d and with -s -d under `taskset -c` with 1, 2, 3, 4
and 15 CPUs (those present), plain and under tight descriptor and
address-space limits. Compared: standard output, standard error, the exit
status, the names and bytes of the store folder and which watched FIFOs
were opened.

- Every run must give what the 1-CPU run gives under the same limit. Under
  an address-space limit a run may instead end early with the program's
  own shortage text ("Cannot allocate memory (os error 12)"), as long as
  what it printed and stored up to there agrees (more threads need more
  memory); it may never abort.
- A 1-CPU run under a limit gives what the plain 1-CPU run gives, or ends
  early with a shortage text in that way (a limit too tight for the tree).
- The plain 1-CPU run agrees with what the tree was built to give: the last
  line printed, the exit status and the FIFOs opened (only the first
  failing file of the row where the run stops may be one).
- With --reference, every run of BINARY gives what the reference binary
  gives in the same settings (under a limit, one of the two running short
  where the other does not is no difference); each such line says which of
  the two agrees with its own other runs. The reference's own differences
  are printed as notes and not counted.

As root (unless ORVIN_TEST_NO_ROOT is set) the program runs as the user
nobody, so that folders and files of mode 000 are unreadable to it.

Prints one line per difference (seed, binary, settings, what differed) and
a closing line "N passed, M failed"; exits 1 on any difference, 2 on a
usage error or a fault of this script, 77 where taskset is missing.
--seed S --trees N checks the trees of seeds S to S+N-1: a seed gives the
same tree on every run (as root and as another user, two different ones:
devices and unreadable entries are made only where the program can meet
them). --jobs J checks J trees at once: the results are the same.
"""
import argparse
import ctypes
import os
import pwd
import random
import re
import resource
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile

ROWS = [("01", "orvin01", "orvin01_data_T.csv"), ("02", "orvin01", "orvin01_data_P.csv"),
        ("06", "orvin01", "orvin01_data_TSET.csv"), ("01", "orvin02", "orvin02_data_T.csv"),
        ("02", "orvin02", "orvin02_data_P.csv"), ("06", "orvin02", "orvin02_data_TSET.csv")]
PATTERNS = [re.compile(f".*data{t}.{u}") for t, u, _ in ROWS]
HEADER = "timestamp_sec;timestamp;ch1;ch2;ch3;ch4;ch5;ch6"
SCRATCH_PREFIX = "orvin_same_results."
SHORTAGES = ("Cannot allocate memory (os error 12)", "Too many open files (os error 24)",
             "Too many open files in system (os error 23)")
# The program's environment: no colour variables, the sanitizers' options.
RUN_ENV = {"PATH": "/usr/bin:/bin", "LC_ALL": "C"}
RUN_ENV.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
RUN_TIMEOUT = 120  # seconds; only a program that hangs gets near it

# ORVIN_TEST_NO_ROOT=1 makes root run as another user would, as the
# package builds do.
AS_ROOT = os.geteuid() == 0 and not os.environ.get("ORVIN_TEST_NO_ROOT")
try:
    NOBODY = pwd.getpwnam("nobody")[2:4]
except KeyError:
    NOBODY = (65534, 65534)


# ---------------------------------------------------------------- scratch

def remove_tree(path):
    """Removes `path`, making folders of mode 000 removable first."""
    def unlock(_function, failed, _info):
        parent = os.path.dirname(failed)
        try:
            os.chmod(parent, 0o700)
            os.chmod(failed, 0o700)
        except OSError:
            pass
        if os.path.isdir(failed) and not os.path.islink(failed):
            shutil.rmtree(failed, onerror=unlock)
        else:
            try:
                os.unlink(failed)
            except FileNotFoundError:
                pass
    if os.path.lexists(path):
        for folder, dirs, _files in os.walk(path):
            for d in dirs:
                full = os.path.join(folder, d)
                if not os.path.islink(full):
                    try:
                        os.chmod(full, 0o700)
                    except OSError:
                        pass
        shutil.rmtree(path, onerror=unlock)


def remove_stale_scratch(base):
    """Removes the scratch folders of runs that were killed."""
    for name in os.listdir(base):
        if not name.startswith(SCRATCH_PREFIX):
            continue
        pid = name[len(SCRATCH_PREFIX):].split(".")[0]
        if pid.isdigit() and not os.path.exists(f"/proc/{pid}"):
            remove_tree(os.path.join(base, name))


# ---------------------------------------------------------------- FIFOs

LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


class FifoWatch:
    """A writer blocked in opening a FIFO for writing: the program's open
    for reading releases it. Whether it was released is read from the
    kernel, not from timing: a writer still asleep in its open() was not
    released; one that left it has reported so on a pipe."""

    def __init__(self, path):
        self.path = path
        told, tell = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(told)
                LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
                signal.signal(signal.SIGINT, signal.SIG_DFL)
                # Left open, without writing: an idle writer.
                os.open(path, os.O_WRONLY)
                os.write(tell, b"y")
                while True:
                    signal.pause()
            finally:
                os._exit(0)
        os.close(tell)
        self.told = told
        while not self._asleep_in_open():
            if os.waitpid(self.pid, os.WNOHANG) != (0, 0):
                raise RuntimeError(f"the writer of {path} ended before its open")
            select.select([], [], [], 0.001)

    def _asleep_in_open(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{self.pid}/syscall") as f:
                call = f.read().split()[0]
        except (OSError, IndexError):
            return False
        return state == "S" and call in ("257", "2")  # openat, open

    def released(self):
        """Ends the writer; true when a reader opened the FIFO."""
        while True:
            ready = select.select([self.told], [], [], 0)[0]
            if ready:
                opened = os.read(self.told, 1) == b"y"
                break
            if self._asleep_in_open():
                opened = False
                break
            select.select([], [], [], 0.001)
        self.close()
        return opened

    def close(self):
        if self.pid > 0:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.waitpid(self.pid, 0)
            os.close(self.told)
            self.pid = -1


# ---------------------------------------------------------------- trees

def data_name(seconds, mks, row, rng=None):
    t, u, _ = ROWS[row]
    fill = "xxx" if rng is None or rng.random() < 0.7 else "".join(rng.choice("abcXYZ_-0") for _ in range(3))
    sec = f"{seconds:010d}"
    if rng is not None and rng.random() < 0.05:
        sec = "+" + sec[1:]
    return f"{sec}.{mks:03d}.{fill}data{t}.{u}"


def payload(row, rng, short=False):
    need = 12 if ROWS[row][0] == "02" else 24
    if short:
        return rng.randbytes(rng.randrange(need))
    if need == 24 and rng.random() < 0.7:
        # Readings as an instrument gives them, with now and then an
        # arbitrary bit pattern (NaN, infinities, subnormals).
        values = [rng.choice([rng.uniform(-300, 300), round(rng.uniform(0, 100), 2), 0.0, 1.5])
                  for _ in range(6)]
        data = struct.pack("<6f", *values)
    else:
        data = rng.randbytes(need)
    if rng.random() < 0.2:
        data += rng.randbytes(rng.randrange(1, 40))
    return data


def bad_name(seconds, mks, row, rng):
    """A name that matches row `row`'s pattern but does not decode."""
    name = data_name(seconds, mks, row)
    kind = rng.randrange(5)
    if kind == 0:  # a character that is no digit in the seconds
        at = rng.randrange(10)
        return name[:at] + rng.choice("a x-") + name[at + 1:]
    if kind == 1:  # in the sub-second part
        at = rng.randrange(11, 14)
        return name[:at] + rng.choice("ab-") + name[at + 1:]
    if kind == 2:  # 31 bytes
        return name[1:]
    if kind == 3:  # 33 bytes
        return "1" + name
    # The pattern not at the end of a 32-byte name.
    t, u, _ = ROWS[row]
    core = f"data{t}.{u}"
    at = rng.randrange(0, 32 - len(core))
    digits = f"{seconds:010d}{mks:03d}" * 3
    return (digits[:at] + core + digits)[:32]


class Tree:
    """One random tree and its store, made from a seed."""

    def __init__(self, seed, root, quick, nobody, device_major):
        self.seed = seed
        self.root = root
        self.work = os.path.join(root, "work")
        self.tree = os.path.join(self.work, "tree")
        self.store = os.path.join(root, "data", "orvin")
        self.fifos = []  # watched FIFOs, paths relative to the working folder
        self.nobody = nobody
        self.locked = []  # (path, mode) given once the tree is made
        rng = random.Random(seed)
        self.rng = rng
        self.regular_left = 120 if quick else 400
        self.device_major = device_major
        os.makedirs(self.tree)
        pool = os.path.join(root, "pool")
        os.makedirs(pool)
        self.pool = pool

        shape = rng.choice(["flat", "bushy", "deep", "many", "large"] if not quick else
                           ["flat", "bushy", "deep", "many"])
        fail_rate = rng.choice([0.0, 0.0, 0.01, 0.03, 0.1, 0.3])
        self.folders = [self.tree]
        count = {"flat": 1, "bushy": rng.randrange(2, 25), "deep": rng.randrange(5, 45),
                 "many": rng.randrange(40, 160 if not quick else 60), "large": rng.randrange(2, 10)}[shape]
        for i in range(count - 1):
            parent = self.folders[-1] if shape == "deep" and rng.random() < 0.8 else rng.choice(self.folders)
            name = rng.choice([f"d{i}", f"day{i:03d}", f"{i}", f"f{i}.x"])
            path = os.path.join(parent, name)
            if os.path.lexists(path):
                continue
            os.mkdir(path)
            self.folders.append(path)
        self.seconds = 1_700_000_000 + rng.randrange(0, 10_000)
        self.spread = rng.choice([3, 30, 3000])
        self.missing_rows = {rng.randrange(6)} if rng.random() < 0.1 else set()
        # Every row gets good files, except rows left without on purpose.
        for row in range(6):
            if row in self.missing_rows:
                continue
            for _ in range(rng.randrange(1, 4)):
                self.good_file(rng.choice(self.folders), row)
        per_folder = rng.choice([1, 3, 6, 12]) if shape != "many" else 2
        for folder in list(self.folders):
            for _ in range(rng.randrange(per_folder + 1)):
                self.entry(folder, fail_rate)
        if rng.random() < 0.4:
            self.trap(rng.choice(self.folders))
        if shape == "large" or rng.random() < 0.05:
            for _ in range(rng.randrange(1, 3)):
                self.large_folder(rng.choice(self.folders), quick)
        if not quick and 5 not in self.missing_rows and rng.random() < 0.03:
            self.past_the_budget()
        self.make_store()
        if nobody:
            for folder, dirs, files in os.walk(root):
                for name in dirs + files:
                    os.lchown(os.path.join(folder, name), *NOBODY)
            os.lchown(root, *NOBODY)
        # Unreadable folders and files last, so that the walk above sees all.
        for path, mode in self.locked:
            os.chmod(path, mode)

    def lock(self, path, mode):
        self.locked.append((path, mode))

    def when(self):
        rng = self.rng
        return self.seconds + rng.randrange(self.spread), rng.choice([0, 5, 50, 123, 999, rng.randrange(1000)])

    def free_name(self, folder, make):
        for _ in range(20):
            name = make()
            if not os.path.lexists(os.path.join(folder, name)):
                return os.path.join(folder, name)
        return None

    def write(self, path, data):
        self.regular_left -= 1
        with open(path, "wb") as f:
            f.write(data)

    def good_file(self, folder, row):
        path = self.free_name(folder, lambda: data_name(*self.when(), row, self.rng))
        if path and self.regular_left > 0:
            self.write(path, payload(row, self.rng))
        return path

    def rel(self, path):
        return os.path.relpath(path, self.work)

    def entry(self, folder, fail_rate):
        rng = self.rng
        row = rng.randrange(6)
        if row in self.missing_rows:
            row = (row + 1) % 6
        fails = rng.random() < fail_rate
        if not fails:
            kind = rng.choice(["good"] * 8 + ["noise", "noise fifo", "noise device", "noise link",
                                               "link to good", "link to folder", "dangling noise",
                                               "locked folder" if self.nobody else "good", "empty folder"])
        else:
            kind = rng.choice(["short", "bad name", "fifo", "fifo", "unwatched fifo", "device",
                               "dangling", "loop", "folder named", "link to folder named",
                               "link to fifo", "locked file" if self.nobody else "short"])
        named = lambda: data_name(*self.when(), row, rng)
        if kind == "good":
            self.good_file(folder, row)
        elif kind == "noise":
            path = self.free_name(folder, lambda: rng.choice(["notes.txt", "README", "data01orvin01",
                                                              f"{rng.randrange(10**9)}.data03.orvin01",
                                                              f"x.data01.orvin03.{rng.randrange(99)}"]))
            if path and self.regular_left > 0:
                self.write(path, rng.randbytes(rng.randrange(30)))
        elif kind in ("noise fifo", "fifo", "unwatched fifo"):
            path = self.free_name(folder, (lambda: f"pipe{rng.randrange(1000)}") if kind == "noise fifo"
                                  else named)
            if path and (kind == "unwatched fifo" or len(self.fifos) < 4):
                os.mkfifo(path)
                if kind != "unwatched fifo":
                    self.fifos.append(self.rel(path))
        elif kind in ("noise device", "device"):
            path = self.free_name(folder, (lambda: f"tty{rng.randrange(100)}") if kind == "noise device"
                                  else named)
            if path and self.device_major is not None:
                os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(self.device_major, rng.randrange(8)))
        elif kind == "noise link":
            path = self.free_name(folder, lambda: f"link{rng.randrange(1000)}")
            if path:
                os.symlink(rng.choice(["..", "/", "nowhere", "/dev/null"]), path)
        elif kind == "link to good":
            target = self.good_file(rng.choice(self.folders), row)
            path = self.free_name(folder, named)
            if target and path and os.path.exists(target):
                os.symlink(os.path.relpath(target, folder), path)
        elif kind == "link to folder":
            path = self.free_name(folder, lambda: f"up{rng.randrange(1000)}")
            if path:
                os.symlink(os.path.relpath(rng.choice(self.folders), folder), path)
        elif kind == "dangling noise":
            path = self.free_name(folder, lambda: f"gone{rng.randrange(1000)}")
            if path:
                os.symlink("gone", path)
        elif kind == "locked folder":
            path = self.free_name(folder, lambda: f"locked{rng.randrange(1000)}")
            if path:
                os.mkdir(path)
                self.good_file(path, row)
                self.lock(path, 0o000)
        elif kind == "empty folder":
            path = self.free_name(folder, lambda: f"e{rng.randrange(1000)}")
            if path:
                os.mkdir(path)
        elif kind == "short":
            path = self.free_name(folder, named)
            if path and self.regular_left > 0:
                self.write(path, payload(row, rng, short=True))
        elif kind == "bad name":
            path = self.free_name(folder, lambda: bad_name(*self.when(), row, rng))
            if path and self.regular_left > 0:
                self.write(path, payload(row, rng))
        elif kind == "dangling":
            path = self.free_name(folder, named)
            if path:
                os.symlink(rng.choice(["nowhere", "../nowhere", named()]), path)
        elif kind == "loop":
            a, b = self.free_name(folder, named), self.free_name(folder, named)
            if a and b and a != b:
                os.symlink(os.path.basename(b), a)
                os.symlink(os.path.basename(a), b)
        elif kind == "folder named":
            path = self.free_name(folder, named)
            if path:
                os.mkdir(path)
                if rng.random() < 0.5:
                    self.good_file(path, row)
        elif kind == "link to folder named":
            path = self.free_name(folder, named)
            if path:
                os.symlink(os.path.relpath(rng.choice(self.folders), folder), path)
        elif kind == "link to fifo":
            target = self.free_name(folder, lambda: f"fifo{rng.randrange(1000)}")
            path = self.free_name(folder, named)
            if target and path and len(self.fifos) < 4:
                os.mkfifo(target)
                self.fifos.append(self.rel(target))
                os.symlink(os.path.basename(target), path)
        elif kind == "locked file":
            path = self.good_file(folder, row)
            if path and os.path.exists(path):
                self.lock(path, 0o000)

    def trap(self, folder):
        """A watched FIFO, a failing entry and good files of one row, made
        in this order: a listing in the reverse order of making (tmpfs)
        gives the good files, the failure, then the FIFO, which must stay
        closed. Half of the time each of them is alone in a folder of its
        own, made in the same order."""
        rng = self.rng
        row = rng.choice([r for r in range(6) if r not in self.missing_rows])
        named = lambda: data_name(*self.when(), row, rng)
        spread = rng.random() < 0.5
        parent = folder
        made = [0]

        def next_folder():
            if not spread:
                return parent
            path = self.free_name(parent, lambda: f"t{made[0]}-{rng.randrange(1000)}")
            made[0] += 1
            os.mkdir(path)
            return path

        folder = next_folder()
        fifo = self.free_name(folder, named)
        if not fifo or len(self.fifos) >= 4:
            return
        os.mkfifo(fifo)
        self.fifos.append(self.rel(fifo))
        folder = next_folder()
        path = self.free_name(folder, named)
        if not path:
            return
        kind = rng.choice(["device", "short", "bad name", "dangling", "folder named"])
        if kind == "device" and self.device_major is not None:
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(self.device_major, 0))
        elif kind == "bad name":
            path = self.free_name(folder, lambda: bad_name(*self.when(), row, rng))
            if path:
                self.write(path, payload(row, rng))
        elif kind == "dangling":
            os.symlink("nowhere", path)
        elif kind == "folder named":
            os.mkdir(path)
        else:
            self.write(path, payload(row, rng, short=True))
        for _ in range(rng.randrange(1, 9)):
            self.good_file(next_folder(), row)

    def past_the_budget(self):
        """Over 16 MiB of row 6's longest lines (55,000 hard links to one
        file of subnormal floats) first in the walk, so that the later rows'
        entries met after them are past the read-ahead budget and recorded
        for their turn; and a badly named row-6 file right after them, so
        that row 6 fails and its CSV file of 18 MB is never written. Both
        folders are made last: a listing in the reverse order of making
        gives them first."""
        rng = self.rng
        last = os.path.join(self.tree, "bad6")
        first = os.path.join(self.tree, "filler")
        if os.path.lexists(last) or os.path.lexists(first):
            return
        os.mkdir(last)
        self.write(os.path.join(last, bad_name(*self.when(), 5, rng)), payload(5, rng))
        source = os.path.join(self.pool, "longest")
        with open(source, "wb") as f:
            f.write(bytes.fromhex("01000080") * 6)
        os.mkdir(first)
        for folder in range(110):
            at = os.path.join(first, str(folder))
            os.mkdir(at)
            for i in range(500):
                os.link(source, os.path.join(at, data_name(1_600_000_000 + folder * 1000 + i, 123, 5)))

    def large_folder(self, parent, quick):
        """A folder of many entries, hard links to one file a row: many
        listing reads, no memory per entry."""
        rng = self.rng
        folder = self.free_name(parent, lambda: f"big{rng.randrange(100)}")
        if not folder:
            return
        os.mkdir(folder)
        self.folders.append(folder)
        sources = []
        for row in range(6):
            source = os.path.join(self.pool, f"row{row}")
            if not os.path.exists(source):
                with open(source, "wb") as f:
                    f.write(payload(row, rng))
            sources.append(source)
        base = 1_600_000_000 + rng.randrange(10**6)
        for i in range(rng.randrange(200, 600 if quick else 2500)):
            row = rng.randrange(6)
            if row in self.missing_rows:
                continue
            name = data_name(base + i, i % 1000, row)
            os.link(sources[row], os.path.join(folder, name))

    def make_store(self):
        rng = self.rng
        os.makedirs(self.store)
        self.initial = {}
        broken = rng.randrange(6) if rng.random() < 0.08 else None
        for row, (t, u, csv) in enumerate(ROWS):
            kind = rng.random() * 0.04 if row == broken else 1
            lines = []
            for _ in range(rng.choice([0, 1, 3, 10])):
                s = self.seconds + rng.randrange(-50, self.spread + 50)
                lines.append(f"{s};14.11.2023 22:13:20.{rng.randrange(100):02d};{rng.randrange(100)};1;2;3;4;5")
            if kind < 0.02:
                continue  # missing: the run stops at its row
            if kind < 0.04:
                self.initial[csv] = b"\xff\xfe not text"
                continue
            head = HEADER if rng.random() < 0.9 else (lines.pop() if lines else "")
            if rng.random() < 0.1:
                lines.insert(0, "")
            end = "\r\n" if rng.random() < 0.1 else "\n"
            text = end.join([head] + lines)
            if rng.random() < 0.2:
                text += end
            if rng.random() < 0.1:
                text = ""
            self.initial[csv] = text.encode()

    def reset_store(self):
        remove_tree(os.path.dirname(self.store))
        os.makedirs(self.store)
        for name, data in self.initial.items():
            with open(os.path.join(self.store, name), "wb") as f:
                f.write(data)
        if self.nobody:
            for path in (os.path.dirname(self.store), self.store):
                os.chown(path, *NOBODY)
            for name in self.initial:
                os.chown(os.path.join(self.store, name), *NOBODY)

    def read_store(self):
        files = []
        for name in sorted(os.listdir(self.store)):
            path = os.path.join(self.store, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    files.append((name, f.read()))
            else:
                files.append((name, None))
        return tuple(files)

    # ------------------------------------------------------------ expected

    def expected(self):
        """What the tree was built to give: (last line printed, exit status,
        FIFOs that may be opened), from the walk in listing order."""
        listed = {row: [] for row in range(6)}

        def visit(path, rel):
            name = os.path.basename(rel)
            for row, pattern in enumerate(PATTERNS):
                if pattern.search(name):
                    listed[row].append(rel)
            if os.path.isdir(path) and not os.path.islink(path):
                if self.nobody and (os.stat(path).st_mode & 0o500) != 0o500:
                    return
                try:
                    entries = list(os.scandir(path))
                except PermissionError:
                    return
                for entry in entries:
                    visit(entry.path, rel + "/" + entry.name)

        visit(self.tree, "tree")
        last = None
        for row, (t, u, csv) in enumerate(ROWS):
            data = self.initial.get(csv)
            if data is None:
                return "No such file or directory (os error 2)", 1, set()
            try:
                data.decode()
            except UnicodeDecodeError:
                return "stream did not contain valid UTF-8", 1, set()
            if not listed[row]:
                return (f"Error searching files for pattern ({PATTERNS[row].pattern}): "
                        "files not found in directory tree"), 1, set()
            for rel in listed[row]:
                failure, fifo = self.decode(rel, t)
                if failure:
                    return failure, 1, {fifo} if fifo else set()
            last = f"save csv data to file: ../data/orvin/{csv}"
        return last, 0, set()

    def decode(self, rel, data_type):
        """The failure text of the data file at `rel` (None when it decodes),
        and the watched FIFO that reading it opens."""
        path = os.path.join(self.work, rel)
        base = rel.rsplit("/", 1)[-1]
        prefix = f"Error parsing filename {rel}:"
        raw = base.encode()
        if len(raw) != 32:
            return prefix + " unsupported file", None
        digits = re.compile(r"\+?[0-9]+")
        if not digits.fullmatch(base[0:10]):
            return prefix + " expected digits in timestamp sec part (invalid digit found in string)", None
        if not digits.fullmatch(base[22:24]):
            return prefix + " expected digits in data type part (invalid digit found in string)", None
        if int(base[22:24]) not in (1, 2, 6):
            return (prefix + " parser supports data types: .data01.orvin01(02), data02.orvin01(02), "
                    "data06.orvin01(02)"), None
        if not digits.fullmatch(base[11:14]):
            return prefix + ": expected digits in timestamp mks part (invalid digit found in string)", None
        short = ("Error parsing file: failed parsing uint16 data: failed to fill whole buffer"
                 if int(base[22:24]) == 2 else
                 "Error parsing file: failed parsing float32 data: failed to fill whole buffer")
        need = 12 if int(base[22:24]) == 2 else 24
        try:
            info = os.stat(path)
        except OSError as e:
            return f"Error opening data file {rel}: {e.strerror} (os error {e.errno})", None
        if self.nobody and self.unreadable(path):
            return f"Error opening data file {rel}: Permission denied (os error 13)", None
        if stat.S_ISDIR(info.st_mode):
            return f"Error reading data file {rel}: Is a directory (os error 21)", None
        if stat.S_ISFIFO(info.st_mode):
            target = os.path.relpath(os.path.realpath(path), self.work)
            return short, target if target in self.fifos else None
        if stat.S_ISCHR(info.st_mode):
            return f"Error opening data file {rel}: No such device or address (os error 6)", None
        if info.st_size < need:
            return short, None
        return None, None

    def unreadable(self, path):
        real = os.path.realpath(path)
        return any(real == os.path.realpath(p) and m & 0o444 == 0 for p, m in self.locked)


# ---------------------------------------------------------------- runs

def cpu_settings(counts):
    present = sorted(os.sched_getaffinity(0))
    out = []
    for n in counts:
        if n <= len(present):
            out.append((n, ",".join(str(c) for c in present[:n])))
    return out


# (name, descriptor limit, address-space limit in bytes, shortage allowed
# between CPU counts)
LIMITS = [("plain", None, None, False), ("nofile=11", 11, None, False), ("nofile=18", 18, None, False),
          ("nofile=32", 32, None, False), ("as=24M", None, 24 << 20, True), ("as=64M", None, 64 << 20, True)]
QUICK_LIMITS = LIMITS[:5]


def run_once(tree, binary, args, cpus, limit):
    tree.reset_store()
    watches = []
    try:
        for fifo in tree.fifos:
            watches.append(FifoWatch(os.path.join(tree.work, fifo)))
        _, nofile, address_space, _ = limit

        def limits():
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            if address_space is not None:
                resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

        extra = {"user": NOBODY[0], "group": NOBODY[1], "extra_groups": []} if tree.nobody else {}
        try:
            done = subprocess.run(["taskset", "-c", cpus, binary] + args, cwd=tree.work,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT,
                                  preexec_fn=limits, env=RUN_ENV,
                                  **extra)
            status, out, err = done.returncode, done.stdout, done.stderr
        except subprocess.TimeoutExpired as e:
            status, out, err = "hung", e.stdout or b"", e.stderr or b""
        opened = frozenset(w.path[len(tree.work) + 1:] for w in watches if w.released())
    finally:
        for w in watches:
            w.close()
    return {"status": status, "stdout": out, "stderr": err, "store": tree.read_store(), "opened": opened}


def first_difference(a, b):
    la, lb = a.split(b"\n"), b.split(b"\n")
    for i, (x, y) in enumerate(zip(la, lb)):
        if x != y:
            return f"line {i + 1} {x.decode(errors='replace')!r}, not {y.decode(errors='replace')!r}"
    if len(la) > len(lb):
        return f"extra line {len(lb) + 1} {la[len(lb)].decode(errors='replace')!r}"
    return f"missing line {len(la) + 1} {lb[len(la)].decode(errors='replace')!r}"


def differences(got, want, against):
    out = []
    if got["status"] != want["status"]:
        out.append(f"exit status {status_text(got['status'])}, not {status_text(want['status'])} ({against})")
    if got["stdout"] != want["stdout"]:
        out.append(f"stdout {first_difference(got['stdout'], want['stdout'])} ({against})")
    if got["stderr"] != want["stderr"]:
        out.append(f"stderr {first_difference(got['stderr'], want['stderr'])} ({against})")
    if got["store"] != want["store"]:
        gs, ws = dict(got["store"]), dict(want["store"])
        for name in sorted(set(gs) | set(ws)):
            if name not in gs:
                out.append(f"store {name} missing ({against})")
            elif name not in ws:
                out.append(f"store {name} left behind ({against})")
            elif gs[name] != ws[name]:
                out.append(f"store {name} differs ({against})")
    if got["opened"] != want["opened"]:
        out.append(f"FIFOs opened {sorted(got['opened'])}, not {sorted(want['opened'])} ({against})")
    return out


def ended_short(got, want, initial):
    """True when `got` is `want` cut short by the program's own shortage:
    both end normally with nothing on stderr, `got` with exit status 1, its output but the last line a start of
    `want`'s, its last line a shortage text, each store file as `want`
    left it or as it was, and no FIFO opened that `want` did not open."""
    if got["status"] != 1 or got["stderr"] != b"" or want["status"] not in (0, 1) or want["stderr"] != b"":
        return False
    lines = got["stdout"].split(b"\n")
    if len(lines) < 2 or lines[-1] != b"":
        return False
    last = lines[-2].decode(errors="replace")
    if not any(last.endswith(s) for s in SHORTAGES):
        return False
    head = b"\n".join(lines[:-2])
    if not (want["stdout"].startswith(head + b"\n") if head else True):
        return False
    if not got["opened"] <= want["opened"]:
        return False
    ws = dict(want["store"])
    for name, data in got["store"]:
        if name in initial and data == initial[name]:
            continue
        if ws.get(name) != data:
            return False
    return True


def either_short(a, b, initial):
    return ended_short(a, b, initial) or ended_short(b, a, initial)


def status_text(status):
    if isinstance(status, int) and status < 0:
        try:
            return f"signal {signal.Signals(-status).name}"
        except ValueError:
            return f"signal {-status}"
    return str(status)


class Report:
    def __init__(self, verbose):
        self.passed = 0
        self.failed = 0
        self.notes = 0
        self.lines = []
        self.verbose = verbose

    def check(self, where, found, note=False):
        """Counts one comparison; true when nothing was found."""
        if not found:
            if not note:
                self.passed += 1
            return True
        if note:
            self.notes += 1
            self.lines.append(f"note: {where}: " + "; ".join(found))
        else:
            self.failed += 1
            self.lines.append(f"{where}: " + "; ".join(found))
        return False


def check_tree(seed, scratch, binary, reference, quick, device_major, sanitized, report):
    root = os.path.join(scratch, f"tree{seed}")
    tree = Tree(seed, root, quick, AS_ROOT, device_major)
    try:
        cpus = cpu_settings([1, 2, 3, 15] if quick else [1, 2, 3, 4, 15])
        limits = QUICK_LIMITS if quick else LIMITS
        if sanitized:
            # The sanitizers' own descriptors and address space: plain runs only.
            limits = limits[:1]
        expect_last, expect_status, may_open = tree.expected()
        binaries = [("binary", binary)] + ([("reference", reference)] if reference else [])
        for args in (["-d", "tree"], ["-s", "-d", "tree"]):
            mode = " ".join(args[:-1])
            results = {}
            for label, path in binaries:
                for limit in limits:
                    for n, cpu_list in cpus:
                        results[label, limit[0], n] = run_once(tree, path, args, cpu_list, limit)
            # Whether each run agrees with its own binary's other runs.
            agrees = {}
            for label, _ in binaries:
                note = label == "reference"
                plain = results[label, "plain", 1]
                # What the tree was built to give.
                last = plain["stdout"].rstrip(b"\n").rsplit(b"\n", 1)[-1].decode(errors="replace")
                found = []
                if plain["status"] != expect_status:
                    found.append(f"exit status {status_text(plain['status'])}, built for {expect_status}")
                if last != expect_last:
                    found.append(f"last line {last!r}, built for {expect_last!r}")
                if not plain["opened"] <= may_open:
                    found.append(f"FIFOs opened {sorted(plain['opened'])}, only {sorted(may_open)} may be")
                agrees[label, "plain", 1] = report.check(f"seed {seed} {label} {mode} cpus=1 plain", found, note)
                for limit in limits:
                    name, _, _, tolerant = limit
                    base = results[label, name, 1]
                    if name != "plain":
                        found = differences(base, plain, "plain 1 CPU")
                        if found and ended_short(base, plain, tree.initial):
                            found = []
                        agrees[label, name, 1] = report.check(f"seed {seed} {label} {mode} cpus=1 {name}",
                                                              found, note)
                    for n, _ in cpus[1:]:
                        got = results[label, name, n]
                        found = differences(got, base, f"{name} 1 CPU")
                        if found and tolerant and either_short(got, base, tree.initial):
                            found = []
                        agrees[label, name, n] = report.check(f"seed {seed} {label} {mode} cpus={n} {name}",
                                                              found, note)
            if reference:
                for limit in limits:
                    for n, _ in cpus:
                        got, want = results["binary", limit[0], n], results["reference", limit[0], n]
                        found = differences(got, want, "reference")
                        # The two may need different amounts of memory and
                        # descriptors: one running short where the other
                        # does not is no difference of results.
                        if found and limit[0] != "plain" and either_short(got, want, tree.initial):
                            found = []
                        if found:
                            key = (limit[0], n)
                            found.append("binary " + ("agrees with" if agrees["binary", *key] else "differs from") +
                                         " its other runs, the reference " +
                                         ("agrees with" if agrees["reference", *key] else "differs from") +
                                         " its own")
                        report.check(f"seed {seed} binary-vs-reference {mode} cpus={n} {limit[0]}", found)
    finally:
        remove_tree(root)


def device_major():
    """A character-device major number without a driver (open: ENXIO), or
    None where devices cannot be made."""
    if not AS_ROOT:
        return None
    with open("/proc/devices") as f:
        text = f.read().split("Block devices:")[0]
    used = {int(line.split()[0]) for line in text.splitlines()[1:] if line.strip()}
    for major in list(range(240, 255)) + list(range(60, 64)):
        if major not in used:
            return major
    return None


def nobody_may(path, mode):
    """True when the user nobody may use `path` where it is (os.access's
    `mode`: X_OK to run it, R_OK to read it)."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(NOBODY[1])
            os.setuid(NOBODY[0])
            os._exit(0 if os.access(path, mode) else 1)
        finally:
            os._exit(2)
    return os.waitpid(pid, 0)[1] == 0


def reachable_copy(path, scratch, name, mode):
    """`path`, or a copy of it in `scratch` where the user nobody may not
    use it where it is."""
    if nobody_may(path, mode):
        return path
    copy = os.path.join(scratch, name)
    shutil.copy(path, copy)
    os.chmod(copy, 0o755)
    return copy


def sanitized(binary):
    """True for a program built with AddressSanitizer or ThreadSanitizer."""
    with open(binary, "rb") as f:
        image = f.read()
    return b"__asan_init" in image or b"__tsan_init" in image


def worker(seeds, scratch, args, major, out):
    """Checks `seeds` and writes the report as lines to `out`."""
    report = Report(args.verbose)
    for seed in seeds:
        check_tree(seed, scratch, args.binary, args.reference, args.quick, major, args.sanitized, report)
        if args.verbose:
            print(f"seed {seed} done", file=sys.stderr, flush=True)
    text = "\n".join([f"counts {report.passed} {report.failed} {report.notes}"] + report.lines) + "\n"
    os.write(out, text.encode())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("--reference")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--trees", type=int, default=300)
    parser.add_argument("--quick", action="store_true",
                        help="small trees, 1, 2, 3 and 15 CPUs, one address-space limit (the suite's test)")
    parser.add_argument("--jobs", type=int, default=1, help="trees checked at once")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    if args.reference:
        args.reference = os.path.abspath(args.reference)
    for path in filter(None, [args.binary, args.reference]):
        if not os.access(path, os.X_OK):
            parser.error(f"{path} is not an executable")
    if shutil.which("taskset") is None:
        print("SKIPPED: taskset is not installed (util-linux)", file=sys.stderr)
        return 77

    args.sanitized = any(sanitized(p) for p in filter(None, [args.binary, args.reference]))
    if args.sanitized:
        print("built with a sanitizer: no descriptor or address-space limits", file=sys.stderr)
    base = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()
    remove_stale_scratch(base)
    scratch = tempfile.mkdtemp(prefix=f"{SCRATCH_PREFIX}{os.getpid()}.", dir=base)
    os.chmod(scratch, 0o755)
    children = []
    if AS_ROOT:
        # A build in a folder that only root may enter: the user nobody
        # runs copies.
        for option in ("binary", "reference"):
            path = getattr(args, option)
            if path:
                setattr(args, option, reachable_copy(path, scratch, f"{option}-{os.path.basename(path)}", os.X_OK))
        # So do the sanitizers' suppression files: a sanitizer that cannot
        # read its own aborts the run.
        for name, value in list(RUN_ENV.items()):
            if name.endswith("SAN_OPTIONS"):
                RUN_ENV[name] = re.sub(
                    r"(suppressions=)([^ :]+)",
                    lambda m, name=name: m.group(1) + reachable_copy(m.group(2), scratch, f"{name}.supp", os.R_OK),
                    value)

    def ended(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, ended)
    signal.signal(signal.SIGINT, ended)
    signal.signal(signal.SIGHUP, ended)
    try:
        major = device_major()
        seeds = list(range(args.seed, args.seed + args.trees))
        jobs = max(1, min(args.jobs, len(seeds)))
        pipes = []
        for j in range(jobs):
            read, write = os.pipe()
            pid = os.fork()
            if pid == 0:
                status = 0
                try:
                    os.close(read)
                    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
                    worker(seeds[j::jobs], scratch, args, major, write)
                except BaseException as e:  # reported by the parent as a fault of this script
                    import traceback
                    os.write(write, ("fault " + "".join(traceback.format_exception(e))).encode())
                    status = 2
                finally:
                    os._exit(status)
            os.close(write)
            children.append(pid)
            pipes.append(read)
        texts = []
        for read in pipes:
            chunks = []
            while chunk := os.read(read, 1 << 16):
                chunks.append(chunk)
            os.close(read)
            texts.append(b"".join(chunks).decode())
        for pid in children:
            os.waitpid(pid, 0)
        children.clear()
        passed = failed = notes = 0
        lines = []
        faults = []
        for text in texts:
            if text.startswith("fault ") or not text.startswith("counts "):
                faults.append(text)
                continue
            head, *rest = text.rstrip("\n").split("\n")
            p, f, n = map(int, head.split()[1:])
            passed, failed, notes = passed + p, failed + f, notes + n
            lines += rest

        def seed_of(line):
            m = re.search(r"seed (\d+)", line)
            return int(m.group(1)) if m else 0
        for line in sorted(lines, key=seed_of):
            print(line)
        for text in faults:
            print(text, file=sys.stderr)
        if args.reference:
            print(f"reference: {notes} runs differ from what the reference itself gives elsewhere")
        print(f"{passed} passed, {failed} failed")
        if faults:
            return 2
        return 1 if failed else 0
    finally:
        for pid in children:
            try:
                os.kill(pid, signal.SIGTERM)
                os.waitpid(pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        remove_tree(scratch)


if __name__ == "__main__":
    sys.exit(main())
