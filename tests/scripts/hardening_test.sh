#!/usr/bin/env bash
# The built binary carries the hardening of a Debian package: a
# position-independent executable, full RELRO with immediate binding
# (BIND_NOW), the stack protector and fortified libc calls (__*_chk).
# Usage: hardening_test.sh BINARY HARDEN FORTIFY, the last two the CMake
# options ORVIN_HARDEN and ORVIN_FORTIFY of the build (ON/OFF).
set -euo pipefail
binary=$1
harden=$2
fortify=$3
. "$(dirname "$0")/common.sh"
[[ $harden == ON ]] || skip "built with ORVIN_HARDEN=OFF"
command -v readelf >/dev/null || skip "readelf is not installed (package binutils)"

header=$(readelf -h "$binary")
dynamic=$(readelf -d "$binary")
segments=$(readelf -lW "$binary")
symbols=$(readelf --dyn-syms -W "$binary" | awk '{ print $8 }' | sed 's/@.*//')

[[ $header == *"DYN (Position-Independent Executable"* ]] || fail "not a PIE: $(grep Type: <<<"$header")"
grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || fail "no PIE flag in the dynamic section"
grep -q 'GNU_RELRO' <<<"$segments" || fail "no GNU_RELRO segment"
grep -Eq '\(FLAGS\).*BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "no BIND_NOW:
$(grep -i flags <<<"$dynamic")"
grep -qx '__stack_chk_fail' <<<"$symbols" || fail "no __stack_chk_fail: the stack protector is off"

if [[ $fortify == ON ]]; then
  # The checked forms: __*_chk, and __open*_2 (an open whose flags are not
  # known where it is compiled, checked to ask for no mode).
  fortified=$(grep -E '^__(.+_chk|open(at)?(64)?_2)$' <<<"$symbols" | grep -vx '__stack_chk_fail' | paste -sd' ' || true)
  [[ -n $fortified ]] || fail "no fortified libc call (__*_chk, __open*_2) in $binary"
  echo "hardened: PIE, RELRO, BIND_NOW, stack protector, fortified: $fortified"
else
  echo "hardened: PIE, RELRO, BIND_NOW, stack protector (_FORTIFY_SOURCE not set by this build: a sanitizer, debug or packager's build)"
fi
