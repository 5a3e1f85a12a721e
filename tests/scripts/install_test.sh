#!/usr/bin/env bash
# cmake --install with a prefix and DESTDIR puts exactly the binary, the
# gzipped manual page, the bash, zsh and fish completions, the copyright
# file, the changelog and the scheduling examples in place, and the
# installed binary is the built one.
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
opt/orvin/share/doc/orvin-csv/README.md
opt/orvin/share/doc/orvin-csv/changelog.gz
opt/orvin/share/doc/orvin-csv/copyright
opt/orvin/share/doc/orvin-csv/examples/orvin-csv.cron
opt/orvin/share/doc/orvin-csv/examples/orvin-csv.service
opt/orvin/share/doc/orvin-csv/examples/orvin-csv.timer
opt/orvin/share/fish/vendor_completions.d/orvin_csv.fish
opt/orvin/share/man/man1/orvin_csv.1.gz
opt/orvin/share/zsh/vendor-completions/_orvin_csv" \
  "$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)"

[[ -x $root/opt/orvin/bin/orvin_csv ]] || fail "bin/orvin_csv is not executable"
expect_eq "manual page" "$(cat "$source_dir/doc/orvin_csv.1")" \
  "$(gzip -dc "$root/opt/orvin/share/man/man1/orvin_csv.1.gz")"
cmp -s "$source_dir/completion/orvin_csv.bash" "$root/opt/orvin/share/bash-completion/completions/orvin_csv" ||
  fail "completion script differs from completion/orvin_csv.bash"
share=$root/opt/orvin/share
for pair in completion/_orvin_csv:zsh/vendor-completions/_orvin_csv \
  completion/orvin_csv.fish:fish/vendor_completions.d/orvin_csv.fish doc/copyright:doc/orvin-csv/copyright \
  README.md:doc/orvin-csv/README.md \
  examples/systemd/orvin-csv.service:doc/orvin-csv/examples/orvin-csv.service \
  examples/systemd/orvin-csv.timer:doc/orvin-csv/examples/orvin-csv.timer \
  examples/cron/orvin-csv:doc/orvin-csv/examples/orvin-csv.cron; do
  cmp -s "$source_dir/${pair%%:*}" "$share/${pair#*:}" || fail "share/${pair#*:} differs from ${pair%%:*}"
done
# The changelog is CHANGELOG.md in Debian's form, its newest entry this
# version; Debian wants it compressed with gzip -9n (no name, no time).
changelog=$share/doc/orvin-csv/changelog.gz
expect_eq "first line of changelog.gz" "orvin-csv ($version) unstable; urgency=medium" "$(gzip -dc "$changelog" | head -1)"
expect_eq "gzip header of changelog.gz: flags and time" "00 00000000" \
  "$(od -An -tx1 -j3 -N5 "$changelog" | awk '{ print $1, $2 $3 $4 $5 }')"
if command -v dpkg-parsechangelog >/dev/null; then
  gzip -dc "$changelog" >"$scratch/changelog"
  expect_eq "dpkg-parsechangelog" "$version" "$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)"
fi

installed=$root/opt/orvin/bin/orvin_csv
check_installed_binary "$installed" "$version"

# The shells find the installed completions by their own lookup: fish
# through XDG_DATA_DIRS (vendor_completions.d, for a command on the PATH),
# zsh through compinit over the folder (#compdef).
if command -v fish >/dev/null; then
  expect_eq "fish completion from share/fish/vendor_completions.d" "--filename" \
    "$(HOME=$scratch XDG_CONFIG_HOME=$scratch/config XDG_DATA_DIRS=$share PATH=$root/opt/orvin/bin:$PATH fish -c 'complete -C"orvin_csv --fi"' | cut -f1)"
fi
if command -v zsh >/dev/null; then
  expect_eq "zsh completion from share/zsh/vendor-completions" "--filename
--" "$(cd "$scratch" && timeout 60 zsh -f "$source_dir/tests/scripts/complete.zsh" "$share/zsh/vendor-completions" 'orvin_csv --fi')"
fi
echo "install tree OK"
