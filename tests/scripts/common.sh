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
