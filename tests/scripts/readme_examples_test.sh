#!/usr/bin/env bash
# The README's examples and recipes run as written: every ```bash and
# ```python block of its "### Examples", "## Reading the CSV files",
# "## Troubleshooting" and "## Recovering" sections is run, in document
# order and in one bash session (python blocks with the Python that has
# pandas, in the session's folder), from a scratch copy of the top folder
# of a clone (its `build` the build tree under test); the ```text block that
# follows a bash block must be exactly what that block printed on standard
# output and standard error (final line feeds aside: a CSV file has none,
# the block's text does). A python block must read lines into `frame`. The
# session must end with its scratch store removed. Every ```sh block of the
# README must be POSIX sh (shellcheck --shell=sh, where installed): under
# dash, bash's brace expansion makes one file named after the braces.
set -euo pipefail
build_dir=$(realpath "$1")
source_dir=$(realpath "$2")
. "$source_dir/tests/scripts/common.sh"
[[ -x $build_dir/orvin_csv ]] || fail "no built program at $build_dir/orvin_csv"
make_scratch
readme=$source_dir/README.md

# Debian's python3-pandas belongs to the system's Python, which need not be
# the first python3 on the PATH.
python=
for candidate in /usr/bin/python3 python3; do
  if command -v "$candidate" >/dev/null && "$candidate" -c 'import pandas' 2>/dev/null; then
    python=$(command -v "$candidate")
    break
  fi
done

# Splits the sections into numbered files: block_N.bash or block_N.py, and
# expect_N.text for the text block after bash block N.
awk -v dir="$scratch" '
  /^## / { part = $0; sub(/^## /, "", part); sub_part = ""; next }
  /^### / { sub_part = $0; sub(/^### /, "", sub_part); next }
  { in_section = sub_part == "Examples" || part == "Reading the CSV files" ||
                 part == "Troubleshooting" || part == "Recovering" }
  !in_section { next }
  # A block may stand in a list item, indented as its fence is.
  /^ *```/ { fence = $0; indent = fence; sub(/```.*/, "", indent); sub(/^ */, "", fence) }
  fence == "```bash" { n++; file = dir "/block_" n ".bash"; after_bash = 1; fence = ""; next }
  fence == "```python" { n++; file = dir "/block_" n ".py"; after_bash = 0; fence = ""; next }
  fence == "```text" { file = after_bash ? dir "/expect_" n ".text" : ""; after_bash = 0; fence = ""; next }
  fence != "" { if (file != "") close(file); file = ""; fence = ""; next }
  file != "" { if (substr($0, 1, length(indent)) == indent) $0 = substr($0, length(indent) + 1); print > file; next }
  NF > 0 { after_bash = 0 }
' "$readme"

count=$(find "$scratch" -maxdepth 1 -name 'block_*' | wc -l)
((count > 0)) || fail "no bash block found in the sections of README.md that are run"
find "$scratch" -maxdepth 1 -name 'block_*.py' | grep -q . || fail "no python block found in README.md"

clone=$scratch/clone
mkdir -p "$clone" "$scratch/tmp"
ln -s "$build_dir" "$clone/build"
cp -r "$source_dir/examples" "$clone/examples"

# One session, as a user pasting the blocks one after the other would have.
driver=$scratch/driver.bash
{
  echo "cd '$clone'"
  for ((i = 1; i <= count; i++)); do
    if [[ -f $scratch/block_$i.bash ]]; then
      echo "source '$scratch/block_$i.bash' >'$scratch/out_$i' 2>&1"
    elif [[ -n $python ]]; then
      { cat "$scratch/block_$i.py"; echo 'assert len(frame) > 0, "the recipe read no line"'; } >"$scratch/block_$i.checked.py"
      echo "'$python' '$scratch/block_$i.checked.py' >'$scratch/out_$i' 2>&1 || echo \$? >'$scratch/failed_$i'"
    fi
  done
  echo "printf '%s' \"\${demo-}\" >'$scratch/demo_folder'"
} >"$driver"
env -i HOME="$scratch" PATH=/usr/local/bin:/usr/bin:/bin TMPDIR="$scratch/tmp" LC_ALL=C.UTF-8 \
  bash --noprofile --norc "$driver"

for ((i = 1; i <= count; i++)); do
  if [[ -f $scratch/failed_$i ]]; then
    fail "README python block $i failed:
$(cat "$scratch/block_$i.py")
--- its output
$(cat "$scratch/out_$i")"
  fi
  [[ -f $scratch/expect_$i.text ]] || continue
  expect_eq "README example block $i:
$(cat "$scratch/block_$i.bash")
" "$(cat "$scratch/expect_$i.text")" "$(cat "$scratch/out_$i")"
done
demo=$(cat "$scratch/demo_folder")
[[ -n $demo ]] || fail "the README's examples set no \$demo"
[[ ! -e $demo ]] || fail "the README's examples leave their scratch store $demo behind"
echo "README: $count example blocks ran as shown${python:+ (python blocks with $python)}"
[[ -n $python ]] || echo "README: the python blocks were not run: no python3 with pandas (scripts/setup-deps check)"

# The ```sh blocks of the whole README, each a script of its own.
command -v shellcheck >/dev/null || { echo "README: sh blocks not checked: no shellcheck (scripts/setup-deps tools)"; exit 0; }
awk -v dir="$scratch" '
  /^ *```sh$/ { n++; file = dir "/sh_" n ".sh"; indent = $0; sub(/```.*/, "", indent); next }
  /^ *```/ { if (file != "") close(file); file = ""; next }
  file != "" { if (substr($0, 1, length(indent)) == indent) $0 = substr($0, length(indent) + 1); print > file }
' "$readme"
for block in "$scratch"/sh_*.sh; do
  [[ -f $block ]] || fail "no sh block in README.md"
  report=$(shellcheck --shell=sh --severity=warning "$block" 2>&1) || fail "README sh block is no POSIX sh:
$(cat "$block")
--- shellcheck
$report"
done
echo "README: every sh block is POSIX sh"
