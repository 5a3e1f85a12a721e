"""Reads a store written by orvin_csv back with pandas, the way the README
tells readers to, and checks that every value comes back exactly.

Usage: csv_readback.py BINARY SCRATCH

Writes data files of all six kinds with random readings (any 32-bit float
pattern, any 16-bit integer) and a few chosen extremes into SCRATCH, runs
directory mode over them into an empty store, and reads the six CSV files
with read_csv(sep=';', float_precision='round_trip'): each float must be the
same 32-bit value (NaN stays NaN), each integer the same integer, each time
the file name's time in UTC.
"""
import datetime
import os
import random
import struct
import subprocess
import sys

import numpy as np
import pandas as pd

binary, scratch = sys.argv[1], sys.argv[2]
random.seed(20261220)
archive = os.path.join(scratch, "archive")
store = os.path.join(scratch, "data", "orvin")
work = os.path.join(scratch, "work")
for folder in (archive, store, work):
    os.makedirs(folder)

KINDS = {"T": 1, "P": 2, "TSET": 6}
FILES_PER_KIND = 300
# Bit patterns a random draw rarely hits: zeros, the smallest and largest
# subnormal and normal numbers, infinities, NaN, values next to 1.
EXTREMES = [0x00000000, 0x80000000, 0x00000001, 0x807FFFFF, 0x00800000, 0x7F7FFFFF,
            0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0x3F800001, 0x3F7FFFFF]

expected = {}  # (unit, kind) -> {timestamp_sec: (timestamp text, values)}
for unit in ("orvin01", "orvin02"):
    for kind, data_type in KINDS.items():
        rows = expected.setdefault((unit, kind), {})
        seconds = random.sample(range(1_000_000_000, 2_000_000_000), FILES_PER_KIND)
        for i, second in enumerate(seconds):
            sub = random.randrange(1000)
            name = f"{second:010d}.{sub:03d}.xxxdata{data_type:02d}.{unit}"
            if data_type == 2:
                values = [random.randrange(65536) for _ in range(6)]
                payload = struct.pack("<6H", *values)
            else:
                values = EXTREMES[6 * i:6 * i + 6] if 6 * i < len(EXTREMES) else []
                values += [random.getrandbits(32) for _ in range(6 - len(values))]
                payload = struct.pack("<6I", *values)
            with open(os.path.join(archive, name), "wb") as out:
                out.write(payload)
            when = datetime.datetime.fromtimestamp(second, datetime.timezone.utc)
            rows[second] = (when.strftime("%d.%m.%Y %H:%M:%S") + f".{sub:02d}", values)
        open(os.path.join(store, f"{unit}_data_{kind}.csv"), "w").close()

run = subprocess.run([binary, "-d", archive], cwd=work, capture_output=True, text=True)
if run.returncode != 0:
    sys.exit(f"orvin_csv -d failed ({run.returncode}):\n{run.stdout}{run.stderr}")

failures = 0
for (unit, kind), rows in expected.items():
    path = os.path.join(store, f"{unit}_data_{kind}.csv")
    # The recipe of the README.
    frame = pd.read_csv(path, sep=";", float_precision="round_trip", dtype={"timestamp": str})
    if len(frame) != len(rows):
        sys.exit(f"{path}: {len(frame)} rows read, {len(rows)} files written")
    for record in frame.itertuples(index=False):
        timestamp, values = rows[int(record.timestamp_sec)]
        got = [getattr(record, f"ch{c}") for c in range(1, 7)]
        if record.timestamp != timestamp:
            failures += 1
            print(f"{path}: {record.timestamp_sec}: timestamp {record.timestamp!r}, not {timestamp!r}")
        for channel, (want, value) in enumerate(zip(values, got), 1):
            if kind == "P":
                same = int(value) == want
                shown = want
            else:
                back = np.float32(value)
                wanted = np.uint32(want).view(np.float32)
                same = (np.isnan(back) and np.isnan(wanted)) or back.view(np.uint32) == want
                shown = f"{wanted!r} (0x{want:08x})"
            if not same:
                failures += 1
                if failures <= 20:
                    print(f"{path}: {record.timestamp_sec} ch{channel}: read {value!r}, written {shown}")
if failures:
    sys.exit(f"{failures} values read back wrong")
print(f"read back {sum(len(r) for r in expected.values())} lines of six files exactly")
