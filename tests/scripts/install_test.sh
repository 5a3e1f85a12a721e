#!/usr/bin/env bash
# cmake --install with a prefix and DESTDIR puts exactly the binary, the
# gzipped manual page, the bash completion and the copyright file in place,
# and the installed binary is the built one.
set -euo pipefail
build=$1
source_dir=$2
version=$3
. "$source_dir/tests/scripts/common.sh"
make_scratch

root=$scratch/root
DESTDIR=$root cmake --install "$build" --prefix /opt/orvin >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install"; }

expect_eq "installed files" \
  "opt/orvin/bin/orvin_csv
opt/orvin/share/bash-completion/completions/orvin_csv
opt/orvin/share/doc/orvin-csv/copyright
opt/orvin/share/man/man1/orvin_csv.1.gz" \
  "$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)"

[[ -x $root/opt/orvin/bin/orvin_csv ]] || fail "bin/orvin_csv is not executable"
expect_eq "manual page" "$(cat "$source_dir/doc/orvin_csv.1")" \
  "$(gzip -dc "$root/opt/orvin/share/man/man1/orvin_csv.1.gz")"
cmp -s "$source_dir/completion/orvin_csv.bash" "$root/opt/orvin/share/bash-completion/completions/orvin_csv" ||
  fail "completion script differs from completion/orvin_csv.bash"
cmp -s "$source_dir/doc/copyright" "$root/opt/orvin/share/doc/orvin-csv/copyright" ||
  fail "copyright differs from doc/copyright"

installed=$root/opt/orvin/bin/orvin_csv
check_installed_binary "$installed" "$version"
echo "install tree OK"
