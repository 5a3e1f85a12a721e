#!/usr/bin/env bash
# A store written by the program reads back exactly with pandas as the README
# shows (csv_readback.py); skipped where no Python has pandas.
# Usage: csv_readback_test.sh BINARY SOURCE_DIR
set -euo pipefail
binary=$1
source_dir=$2
. "$source_dir/tests/scripts/common.sh"
# Debian's python3-pandas belongs to the system's Python, which need not be
# the first python3 on the PATH.
python=
for candidate in /usr/bin/python3 python3; do
  if "$candidate" -c 'import numpy, pandas' 2>/dev/null; then
    python=$candidate
    break
  fi
done
[[ -n $python ]] || skip "no python3 with pandas (Debian package python3-pandas, scripts/setup-deps check)"
make_scratch
"$python" "$source_dir/tests/scripts/csv_readback.py" "$binary" "$scratch"
# The files are in byte order, as LC_ALL=C sort -c checks.
for file in "$scratch"/data/orvin/*.csv; do
  tail -n +2 "$file" | LC_ALL=C sort -c || fail "$file is not in byte order"
done
