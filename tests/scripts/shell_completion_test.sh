#!/usr/bin/env bash
# The zsh and the fish completion offer, in that shell, the options still
# allowed, data file names and folders after -f/--filename (every file only
# where there is neither) and folders after -d/--directory.
# Usage: shell_completion_test.sh zsh|fish SOURCE_DIR
set -uo pipefail
shell=$1
source_dir=$2
. "$source_dir/tests/scripts/common.sh"
command -v "$shell" >/dev/null || skip "$shell is not installed (scripts/setup-deps check)"
make_scratch
export LC_ALL=C

cd "$scratch" || fail "cd $scratch"
mkdir archive archive2 archive/2023-11-14
touch a1.data01.orvin01 anote a9.data03.orvin01 a8.data01.orvin03
touch archive/1700000000.005.xxxdata02.orvin02 archive/1700000000.005.xxxdata06.orvin01 archive/README
touch archive2/notes.txt

# Each case: the command line typed, then the words offered for its last
# word, sorted and joined by spaces. zsh offers names within their folder
# and folders without the slash; fish the whole word, folders with it.
if [[ $shell == zsh ]]; then
  cases=(
    "orvin_csv -|--directory --filename --help --version -V -d -f -h -s"
    "orvin_csv --f|--filename"
    "orvin_csv -f a|a1.data01.orvin01 archive archive2"
    "orvin_csv -f archive/|1700000000.005.xxxdata02.orvin02 1700000000.005.xxxdata06.orvin01 2023-11-14"
    "orvin_csv -f an|anote"
    "orvin_csv -f a9|a9.data03.orvin01"
    "orvin_csv -f archive2/|notes.txt"
    "orvin_csv --filename=a|a1.data01.orvin01 archive archive2"
    "orvin_csv -d a|archive archive2"
    "orvin_csv --directory=ar|archive archive2"
    "orvin_csv -sd a|archive archive2"
    "orvin_csv -f x -|--directory -d -s"
    "orvin_csv -f x -d archive -|-s"
    "orvin_csv -h -|"
  )
else
  cases=(
    "orvin_csv -|--directory --filename --help --version -V -d -f -h -s"
    "orvin_csv --f|--filename"
    "orvin_csv -f a|a1.data01.orvin01 archive/ archive2/"
    "orvin_csv -f archive/|archive/1700000000.005.xxxdata02.orvin02 archive/1700000000.005.xxxdata06.orvin01 archive/2023-11-14/"
    "orvin_csv -f an|anote"
    "orvin_csv -f a9|a9.data03.orvin01"
    "orvin_csv -f archive2/|archive2/notes.txt"
    "orvin_csv --filename=a|--filename=a1.data01.orvin01 --filename=archive/ --filename=archive2/"
    "orvin_csv -d a|archive/ archive2/"
    "orvin_csv --directory=ar|--directory=archive/ --directory=archive2/"
    "orvin_csv -f x -|--directory -d -s"
    "orvin_csv -f x -d archive -|-s"
    "orvin_csv -h -|"
    "orvin_csv -f ~/a|~/a1.data01.orvin01 ~/archive/ ~/archive2/"
  )
fi

lines=()
for case in "${cases[@]}"; do lines+=("${case%%|*}"); done
if [[ $shell == zsh ]]; then
  out=$(timeout 120 zsh -f "$source_dir/tests/scripts/complete.zsh" "$source_dir/completion" "${lines[@]}")
  status=$?
  ((status == 77)) && skip "zsh has no zsh/zpty module"
  ((status == 0)) || fail "complete.zsh exited with $status"
  mapfile -t offered < <(awk '/^--$/ { print line; line = ""; next } { line = line (line == "" ? "" : " ") $0 }' <<<"$out")
else
  offered=()
  for line in "${lines[@]}"; do
    offered+=("$(HOME=$scratch timeout 60 fish --no-config -c "source $(printf '%q' "$source_dir/completion/orvin_csv.fish"); complete -C$(printf '%q' "$line")" |
      cut -f1 | LC_ALL=C sort | paste -sd' ')")
  done
fi

failures=0
for i in "${!cases[@]}"; do
  expected=$(tr ' ' '\n' <<<"${cases[i]#*|}" | LC_ALL=C sort | paste -sd' ')
  if [[ $expected != "${offered[i]-}" ]]; then
    printf 'FAIL: %s completing [%s]\n  expected: %s\n  actual:   %s\n' "$shell" "${lines[i]}" "$expected" "${offered[i]-}" >&2
    failures=$((failures + 1))
  fi
done
((failures == 0)) || fail "$failures $shell completion cases"
echo "$shell completion OK (${#cases[@]} cases)"
