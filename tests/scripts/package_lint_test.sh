#!/usr/bin/env bash
# The Debian package is reproducible (two builds with the same
# SOURCE_DATE_EPOCH give the same bytes, whatever the files' times) and
# lintian reports no error and no warning on it.
set -euo pipefail
build=$1
source_dir=$2
version=$3
# The package's version (cmake/package.cmake), the program's by default.
package_version=${4:-$3}
. "$source_dir/tests/scripts/common.sh"
require_package_tools
make_scratch
arch=$(dpkg --print-architecture)
name=orvin-csv_${package_version}_$arch.deb

export SOURCE_DATE_EPOCH=1700000000
for run in 1 2; do
  cpack --config "$build/CPackConfig.cmake" -B "$scratch/out$run" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack"; }
  [[ -f $scratch/out$run/$name ]] || { ls -l "$scratch/out$run" >&2; fail "no $name"; }
  # New times on everything the package is made from.
  touch "$build/orvin_csv" "$build/doc/"*
done
cmp "$scratch/out1/$name" "$scratch/out2/$name" >&2 || fail "two builds with SOURCE_DATE_EPOCH differ"
expect_eq "file times in the package" "2023-11-14 22:13" \
  "$(TZ=UTC dpkg-deb -c "$scratch/out1/$name" | awk '{ print $4, $5 }' | sort -u)"
echo "package reproducible"

command -v lintian >/dev/null || skip "lintian is not installed (scripts/setup-deps package); package reproducible"
# Root gets a notice on standard error; the tags come on standard output.
report=$(lintian --pedantic --display-info "$scratch/out1/$name" 2>/dev/null) || true
problems=$(grep -E '^(E|W):' <<<"$report" || true)
[[ -z $problems ]] || fail "lintian $name:
$problems"
echo "lintian: no error, no warning${report:+; other notes:
$report}"
