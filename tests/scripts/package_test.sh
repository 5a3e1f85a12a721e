#!/usr/bin/env bash
# CPack builds the Debian package; it holds exactly the installed files with
# sound owners and modes, its dependencies come from the binary, and the
# binary unpacked from it runs.
set -euo pipefail
build=$1
source_dir=$2
version=$3
# The package's version (cmake/package.cmake), the program's by default.
package_version=${4:-$3}
. "$source_dir/tests/scripts/common.sh"
require_package_tools
make_scratch

# -B keeps cpack's staging folders out of the build tree.
cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack"; }
arch=$(dpkg --print-architecture)
deb=$scratch/out/orvin-csv_${package_version}_$arch.deb
[[ -f $deb ]] || { ls -l "$scratch/out" >&2; fail "no $deb"; }

expect_eq "control fields" "orvin-csv
$package_version
$arch
optional" "$(for field in Package Version Architecture Priority; do dpkg-deb -f "$deb" "$field"; done)"
# Every shared library the binary loads belongs to a package named in Depends.
depends=$(dpkg-deb -f "$deb" Depends)
owner() {
  local path
  for path in "$1" "/usr$1" "${1#/usr}" "$(realpath "$1")"; do
    dpkg -S "$path" 2>/dev/null | head -1 | cut -d: -f1 && return 0
  done
  return 1
}
for library in $(ldd "$build/orvin_csv" | awk '$3 ~ /^\// { print $3 }'); do
  package=$(owner "$library") || fail "no package owns $library"
  [[ ", $depends," == *", $package "* || ", $depends," == *", $package,"* ]] ||
    fail "Depends lacks $package (for $library): $depends"
done
[[ $depends == *libc6* ]] || fail "Depends lacks libc6: $depends"

# Files with their modes and owners; folders are left out.
expect_eq "package contents" \
  "-rwxr-xr-x root/root ./usr/bin/orvin_csv
-rw-r--r-- root/root ./usr/share/bash-completion/completions/orvin_csv
-rw-r--r-- root/root ./usr/share/doc/orvin-csv/README.md
-rw-r--r-- root/root ./usr/share/doc/orvin-csv/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/orvin-csv/copyright
-rw-r--r-- root/root ./usr/share/doc/orvin-csv/examples/orvin-csv.cron
-rw-r--r-- root/root ./usr/share/doc/orvin-csv/examples/orvin-csv.service
-rw-r--r-- root/root ./usr/share/doc/orvin-csv/examples/orvin-csv.timer
-rw-r--r-- root/root ./usr/share/fish/vendor_completions.d/orvin_csv.fish
-rw-r--r-- root/root ./usr/share/man/man1/orvin_csv.1.gz
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_orvin_csv" \
  "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort -k3)"

root=$scratch/root
dpkg -x "$deb" "$root"
binary=$root/usr/bin/orvin_csv
if command -v file >/dev/null; then
  [[ $(file -b "$binary") == *", stripped"* ]] || fail "binary not stripped: $(file -b "$binary")"
fi
expect_eq "manual page" "$(cat "$source_dir/doc/orvin_csv.1")" \
  "$(gzip -dc "$root/usr/share/man/man1/orvin_csv.1.gz")"

check_installed_binary "$binary" "$version"
echo "package $(basename "$deb") OK"
