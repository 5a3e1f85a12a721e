#!/usr/bin/env bash
# The bash completion offers the option words still allowed, file names after
# -f/--filename and directory names after -d/--directory, in every value form.
set -uo pipefail
source_dir=$1
. "$source_dir/tests/scripts/common.sh"
make_scratch
# shellcheck source=../../completion/orvin_csv.bash
. "$source_dir/completion/orvin_csv.bash"

[[ $(complete -p orvin_csv) == "complete -F _orvin_csv orvin_csv" ]] || fail "not registered: $(complete -p orvin_csv)"

cd "$scratch"
mkdir archive archive2
touch a1.data01.orvin01 anote

sorted() { printf '%s\n' "$@" | LC_ALL=C sort | paste -sd' '; }

failures=0
# check "EXPECTED WORDS" WORD... : completes the last WORD of the command line.
check() {
  local expected
  expected=$(sorted $1)
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _orvin_csv
  local actual
  actual=$(sorted "${COMPREPLY[@]}")
  if [[ $expected != "$actual" ]]; then
    printf 'FAIL: completing [%s]\n  expected: %s\n  actual:   %s\n' "$*" "$expected" "$actual" >&2
    failures=$((failures + 1))
  fi
}

all="-f --filename -d --directory -s -h --help -V --version"
check "$all" orvin_csv ""
check "$all" orvin_csv -
check "--filename --directory --help --version" orvin_csv --
check "--filename" orvin_csv --f
check "--directory" orvin_csv --di
check "" orvin_csv --sh                      # no --show: -s has no long form
check "-s" orvin_csv -s
check "-f --filename -d --directory" orvin_csv -s ""
check "-d --directory -s" orvin_csv -f x ""
check "-d --directory -s" orvin_csv --filename x ""
check "-d --directory -s" orvin_csv --filename = x ""
check "-d --directory -s" orvin_csv --filename=x ""
check "-s" orvin_csv -f x --directory y ""
check "" orvin_csv -f x -d y -s ""
check "" orvin_csv -h ""
check "" orvin_csv --version ""
check "" orvin_csv -- ""

files="a1.data01.orvin01 anote archive archive2"
check "$files" orvin_csv -f a
check "$files" orvin_csv --filename ""
check "$files" orvin_csv --filename = ""
check "$files" orvin_csv --filename =
check "$files" orvin_csv -f =
check "a1.data01.orvin01" orvin_csv -s -f a1
# The whole word is replaced when "=" does not split words.
check "--filename=a1.data01.orvin01 --filename=anote --filename=archive --filename=archive2" orvin_csv --filename=a
check "archive archive2" orvin_csv -d a
check "archive archive2" orvin_csv --directory ""
check "archive archive2" orvin_csv --directory = ar
check "--directory=archive --directory=archive2" orvin_csv --directory=
check "archive2" orvin_csv -f x -d archive2

((failures == 0)) || fail "$failures completion cases"
echo "completion OK"
