#!/usr/bin/env bash
# The Makefile's install and uninstall: `make install` installs from the
# build tree as it is (no rebuild) a stripped binary, and `make uninstall`
# with the same DESTDIR removes exactly the files of the install manifest,
# leaving anything else alone.
set -euo pipefail
build=$(realpath "$1")
source_dir=$(realpath "$2")
version=$3
. "$source_dir/tests/scripts/common.sh"
make_scratch
command -v make >/dev/null || skip "make is not installed"

root=$scratch/root
mkdir -p "$root/opt/orvin/bin"
echo keep >"$root/opt/orvin/bin/other-program"
before=$(find "$build" -newer "$build/CMakeCache.txt" -type f -name '*.o' | wc -l)
make -s -C "$source_dir" install BUILD="$build" PREFIX=/opt/orvin DESTDIR="$root" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "make install"; }
after=$(find "$build" -newer "$build/CMakeCache.txt" -type f -name '*.o' | wc -l)
expect_eq "object files rebuilt by make install" "$before" "$after"

installed=$root/opt/orvin/bin/orvin_csv
if command -v file >/dev/null; then
  case "$(file -b "$installed")" in
    *", stripped"*) ;;
    *) fail "make install left the binary unstripped: $(file -b "$installed")" ;;
  esac
fi
check_installed_binary "$installed" "$version"

make -s -C "$source_dir" uninstall BUILD="$build" DESTDIR="$root" >"$scratch/uninstall.log" 2>&1 ||
  { cat "$scratch/uninstall.log" >&2; fail "make uninstall"; }
expect_eq "files left after make uninstall" "opt/orvin/bin/other-program" \
  "$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)"
echo "make install and uninstall OK"
