# shellcheck shell=bash
# Shared by the install and package tests: assertions that name what they
# compared, and a scratch folder that goes away with the test.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

skip() {
  echo "SKIPPED: $*" >&2
  exit 77
}

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  if [[ "$2" != "$3" ]]; then
    printf 'FAIL: %s\n--- expected\n%s\n--- actual\n%s\n' "$1" "$2" "$3" >&2
    exit 1
  fi
}

# require_package_tools: skips the test where cpack cannot build the Debian
# package.
require_package_tools() {
  local tool
  for tool in cpack dpkg dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup-deps package)"
  done
}

# root_tests: true where the tests that need root run (root, and
# ORVIN_TEST_NO_ROOT not set, as in the package builds).
root_tests() {
  [[ $(id -u) -eq 0 && -z ${ORVIN_TEST_NO_ROOT:-} ]]
}

make_scratch() {
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvin-test.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
}

# run_program BINARY ARGS...: stdout, then "status N", as one text.
run_program() {
  local out status=0
  out=$(cd "$scratch" && env -i "$@" 2>&1) || status=$?
  printf '%s\nstatus %d' "$out" "$status"
}

# check_installed_binary BINARY VERSION: the installed program prints its
# version line and converts a data file written here.
check_installed_binary() {
  expect_eq "orvin_csv --version" "orvin_csv $2
status 0" "$(run_program "$1" --version)"
  local sample=$scratch/1700000000.005.xxxdata02.orvin01
  printf '\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00' >"$sample"
  expect_eq "orvin_csv -f" "1700000000;14.11.2023 22:13:20.05;1;2;3;4;5;6
status 0" "$(run_program "$1" -f "$sample")"
}
