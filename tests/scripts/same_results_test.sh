#!/usr/bin/env bash
# Directory mode gives the same output, exit status, store and opened FIFOs
# on 1, 2, 3 and 15 CPUs and under tight descriptor and address-space limits,
# over thirty small random trees of fixed seeds (same_results.py --quick; its
# long mode, with a reference binary, is run by hand). Results are compared,
# never timings. Skipped without Debian's python3 or taskset.
# Usage: same_results_test.sh BINARY SOURCE_DIR
set -euo pipefail
binary=$1
source_dir=$2
. "$source_dir/tests/scripts/common.sh"
[[ -x /usr/bin/python3 ]] || skip "no /usr/bin/python3 (Debian package python3)"
command -v taskset >/dev/null || skip "taskset is not installed (util-linux)"
exec /usr/bin/python3 "$source_dir/tests/scripts/same_results.py" "$binary" --quick --seed 1 --trees 30
