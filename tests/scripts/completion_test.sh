#!/usr/bin/env bash
# The bash completion offers the option words still allowed, data file names
# and folders after -f/--filename and directory names after -d/--directory,
# in every value form.
set -uo pipefail
source_dir=$1
. "$source_dir/tests/scripts/common.sh"
make_scratch
# shellcheck source=../../completion/orvin_csv.bash
. "$source_dir/completion/orvin_csv.bash"

[[ $(complete -p orvin_csv) == "complete -F _orvin_csv orvin_csv" ]] || fail "not registered: $(complete -p orvin_csv)"

cd "$scratch" || fail "cannot enter $scratch"
mkdir archive archive2 archive/2023-11-14
touch a1.data01.orvin01 anote a9.data03.orvin01 a8.data01.orvin03
touch archive/1700000000.005.xxxdata02.orvin02 archive/1700000000.005.xxxdata06.orvin01 archive/README
touch archive2/notes.txt

sorted() { printf '%s\n' "$@" | LC_ALL=C sort | paste -sd' '; }

failures=0
# check "EXPECTED WORDS" WORD... : completes the last WORD of the command line.
check() {
  local expected words
  read -r -a words <<<"$1"
  expected=$(sorted "${words[@]}")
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

# -f offers folders and the files named like data files (types 01, 02, 06
# of orvin01 and orvin02), and every file only where there is none of these.
files="a1.data01.orvin01 archive archive2"
check "$files" orvin_csv -f a
check "$files" orvin_csv --filename ""
check "$files" orvin_csv --filename = ""
check "$files" orvin_csv --filename =
check "$files" orvin_csv -f =
check "a1.data01.orvin01" orvin_csv -s -f a1
check "archive/2023-11-14 archive/1700000000.005.xxxdata02.orvin02 archive/1700000000.005.xxxdata06.orvin01" \
  orvin_csv -f archive/
check "anote" orvin_csv -f an
check "a9.data03.orvin01" orvin_csv -f a9
check "archive2/notes.txt" orvin_csv -f archive2/
check "" orvin_csv -f nothing-here
# The whole word is replaced when "=" does not split words.
check "--filename=a1.data01.orvin01 --filename=archive --filename=archive2" orvin_csv --filename=a
check "archive archive2" orvin_csv -d a
check "archive archive2" orvin_csv --directory ""
check "archive archive2" orvin_csv --directory = ar
check "--directory=archive --directory=archive2" orvin_csv --directory=
check "archive2" orvin_csv -f x -d archive2

((failures == 0)) || fail "$failures completion cases"
echo "completion OK"
