#!/usr/bin/env python3
"""The conversion as a user would script it in plain Python: a speed
reference for orvin_csv -d, not a second implementation. It walks DIR once,
matches every name against the six patterns, unpacks the payload, formats the
line (floats with Python's repr of the widened value, so the digits differ
from orvin_csv), merges with the CSV file's lines, sorts, removes repeats and
rewrites each of the six files under ../data/orvin/.

usage: reference_convert.py [-d] DIR
"""

import datetime
import os
import re
import struct
import sys

ROWS = [
    (r".*data01.orvin01", "../data/orvin/orvin01_data_T.csv"),
    (r".*data02.orvin01", "../data/orvin/orvin01_data_P.csv"),
    (r".*data06.orvin01", "../data/orvin/orvin01_data_TSET.csv"),
    (r".*data01.orvin02", "../data/orvin/orvin02_data_T.csv"),
    (r".*data02.orvin02", "../data/orvin/orvin02_data_P.csv"),
    (r".*data06.orvin02", "../data/orvin/orvin02_data_TSET.csv"),
]
HEADER = "timestamp_sec;timestamp;ch1;ch2;ch3;ch4;ch5;ch6"
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def float_text(value):
    if value != value:
        return "NaN"
    if value in (float("inf"), float("-inf")):
        return "inf" if value > 0 else "-inf"
    text = repr(value)
    return text[:-2] if text.endswith(".0") else text


def data_line(path, name):
    seconds = int(name[0:10])
    mks = int(name[11:14])
    dtype = int(name[22:24])
    stamp = EPOCH + datetime.timedelta(seconds=seconds)
    head = f"{seconds};{stamp:%d.%m.%Y %H:%M:%S}.{mks:02d}"
    with open(path, "rb") as f:
        payload = f.read(24)
    if dtype == 2:
        values = [str(v) for v in struct.unpack_from("<6H", payload)]
    else:
        values = [float_text(v) for v in struct.unpack_from("<6f", payload)]
    return head + ";" + ";".join(values)


def main():
    args = sys.argv[1:]
    if args[:1] == ["-d"]:
        args = args[1:]
    if len(args) != 1:
        sys.exit(__doc__)
    directory = args[0]
    patterns = [re.compile(pattern) for pattern, _ in ROWS]
    found = [[] for _ in ROWS]
    for root, _, files in os.walk(directory):
        for name in files:
            for index, pattern in enumerate(patterns):
                if pattern.search(name):
                    found[index].append(data_line(os.path.join(root, name), name))
    for (_, csv_path), new_lines in zip(ROWS, found):
        with open(csv_path, encoding="utf-8") as f:
            old_lines = f.read().split("\n")[1:]
        lines = sorted(set(old_lines + new_lines))
        with open(csv_path, "w", encoding="utf-8") as f:
            f.write("\n".join([HEADER] + lines))


if __name__ == "__main__":
    main()
