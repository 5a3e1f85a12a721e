#!/usr/bin/env bash
# The Makefile's install and uninstall: `make install` installs from the
# build tree as it is (no rebuild) a stripped binary, and `make uninstall`
# removes exactly the files of the install manifest below the DESTDIR that
# install went into, leaving anything else alone; a staged install never
# makes uninstall reach outside the stage. The build tree's own install
# record (of a `make install` before the test) is put back at the end.
set -euo pipefail
build=$(realpath "$1")
source_dir=$(realpath "$2")
version=$3
. "$source_dir/tests/scripts/common.sh"
make_scratch
command -v make >/dev/null || skip "make is not installed"
# Run from `make test`, the outer make's flags and variables would reach
# the makes below (directory lines, a DESTDIR given to it).
unset MAKEFLAGS MFLAGS MAKELEVEL DESTDIR
mkdir "$scratch/kept"
for record in install_manifest.txt install_destdir.txt; do
  [[ -f $build/$record ]] && cp -p "$build/$record" "$scratch/kept/"
done
put_back_records() {
  rm -f "$build/install_manifest.txt" "$build/install_destdir.txt"
  cp -p "$scratch/kept/"* "$build/" 2>/dev/null || true
  rm -rf "$scratch"
}
trap put_back_records EXIT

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

# A staged install into PREFIX=/usr, then `make uninstall` without DESTDIR:
# the files of the stage go, nothing of the system is looked at; a DESTDIR
# other than the install's removes nothing and says why.
stage=$scratch/stage
make -s -C "$source_dir" install BUILD="$build" PREFIX=/usr DESTDIR="$stage" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "make install into a stage"; }
mismatch=0
make -s -C "$source_dir" uninstall BUILD="$build" DESTDIR="$scratch/elsewhere" >"$scratch/uninstall.log" 2>&1 ||
  mismatch=$?
[[ $mismatch -ne 0 ]] || fail "make uninstall with another DESTDIR succeeded"
grep -q "went into DESTDIR='$stage'" "$scratch/uninstall.log" ||
  fail "make uninstall with another DESTDIR did not name the install's: $(cat "$scratch/uninstall.log")"
[[ -f $stage/usr/bin/orvin_csv ]] || fail "make uninstall with another DESTDIR removed the staged binary"
make -s -C "$source_dir" uninstall BUILD="$build" >"$scratch/uninstall.log" 2>&1 ||
  { cat "$scratch/uninstall.log" >&2; fail "make uninstall after a staged install"; }
if grep "^removing " "$scratch/uninstall.log" | grep -qv "^removing $stage/"; then
  fail "make uninstall after a staged install reached outside the stage: $(cat "$scratch/uninstall.log")"
fi
expect_eq "files left in the stage after make uninstall" "" "$(find "$stage" -type f -o -type l)"
echo "make install and uninstall OK"
