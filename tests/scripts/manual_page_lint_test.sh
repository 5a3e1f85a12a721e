#!/usr/bin/env bash
# The manual page renders without warnings under mandoc and groff, whichever
# of them is installed.
set -euo pipefail
source_dir=$1
. "$source_dir/tests/scripts/common.sh"
page=$source_dir/doc/orvin_csv.1
checked=()
if command -v mandoc >/dev/null; then
  report=$(mandoc -T lint -W warning "$page" 2>&1) || fail "mandoc -T lint -W warning:
$report"
  [[ -z $report ]] || fail "mandoc -T lint -W warning:
$report"
  checked+=(mandoc)
fi
if command -v groff >/dev/null; then
  report=$(groff -man -ww -z "$page" 2>&1) || fail "groff -man -ww -z:
$report"
  [[ -z $report ]] || fail "groff -man -ww -z:
$report"
  checked+=(groff)
fi
((${#checked[@]} > 0)) || skip "neither mandoc nor groff is installed (scripts/setup-deps tools)"
echo "manual page clean under ${checked[*]}"
