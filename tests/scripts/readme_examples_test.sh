#!/usr/bin/env bash
# The README's examples run as written: every ```bash block of its
# "### Examples" section is run, in order and in one bash session, from a
# scratch copy of the top folder of a clone (its `build` the build tree under
# test), and the ```text block that follows a bash block must be exactly what
# that block printed on standard output and standard error (final line feeds
# aside: a CSV file has none, the block's text does). The ```python blocks
# of its "## Reading the CSV files" section then run where that session
# ended, in the store laid out there, with the Python that has pandas.
set -euo pipefail
build_dir=$(realpath "$1")
source_dir=$(realpath "$2")
. "$source_dir/tests/scripts/common.sh"
[[ -x $build_dir/orvin_csv ]] || fail "no built program at $build_dir/orvin_csv"
make_scratch

# Splits the section into numbered files: block_N.bash, and expect_N.text
# for the text block after block N.
awk -v dir="$scratch" '
  /^### / { in_section = ($0 == "### Examples"); next }
  /^## / { in_section = 0; next }
  !in_section { next }
  /^```bash$/ { n++; file = dir "/block_" n ".bash"; after_bash = 1; next }
  /^```text$/ { file = after_bash ? dir "/expect_" n ".text" : ""; after_bash = 0; next }
  /^```/ { if (file != "") close(file); file = ""; next }
  file != "" { print > file; next }
  NF > 0 { after_bash = 0 }
' "$source_dir/README.md"

count=$(find "$scratch" -maxdepth 1 -name 'block_*.bash' | wc -l)
((count > 0)) || fail "no bash block found in the Examples section of README.md"

clone=$scratch/clone
mkdir -p "$clone" "$scratch/tmp"
ln -s "$build_dir" "$clone/build"
cp -r "$source_dir/examples" "$clone/examples"

# One session, as a user pasting the blocks one after the other would have.
driver=$scratch/driver.bash
{
  echo "cd '$clone'"
  for ((i = 1; i <= count; i++)); do
    echo "source '$scratch/block_$i.bash' >'$scratch/out_$i' 2>&1"
  done
  echo "pwd >'$scratch/last_folder'"
} >"$driver"
env -i HOME="$scratch" PATH=/usr/local/bin:/usr/bin:/bin TMPDIR="$scratch/tmp" LC_ALL=C.UTF-8 \
  bash --noprofile --norc "$driver"

for ((i = 1; i <= count; i++)); do
  [[ -f $scratch/expect_$i.text ]] || continue
  expect_eq "README example block $i:
$(cat "$scratch/block_$i.bash")
" "$(cat "$scratch/expect_$i.text")" "$(cat "$scratch/out_$i")"
done
echo "README: $count example blocks ran as shown"

awk -v dir="$scratch" '
  /^## / { in_section = ($0 == "## Reading the CSV files"); next }
  !in_section { next }
  /^```python$/ { n++; file = dir "/recipe_" n ".py"; next }
  /^```/ { if (file != "") close(file); file = ""; next }
  file != "" { print > file }
' "$source_dir/README.md"
recipes=$(find "$scratch" -maxdepth 1 -name 'recipe_*.py' | LC_ALL=C sort)
[[ -n $recipes ]] || fail "no python block found in the section Reading the CSV files of README.md"
# Debian's python3-pandas belongs to the system's Python, which need not be
# the first python3 on the PATH.
python=
for candidate in /usr/bin/python3 python3; do
  if command -v "$candidate" >/dev/null && "$candidate" -c 'import pandas' 2>/dev/null; then
    python=$candidate
    break
  fi
done
if [[ -z $python ]]; then
  echo "README: the python blocks were not run: no python3 with pandas (scripts/setup-deps check)"
  exit 0
fi
for recipe in $recipes; do
  # The block must read the store the examples filled, not merely run.
  { cat "$recipe"; echo 'assert len(frame) > 0, "the recipe read no line"'; } >"$recipe.checked"
  (cd "$(cat "$scratch/last_folder")" && "$python" "$recipe.checked") ||
    fail "README python block $(basename "$recipe") failed:
$(cat "$recipe")"
done
echo "README: the python blocks read the store"
