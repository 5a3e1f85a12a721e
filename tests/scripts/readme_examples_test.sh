#!/usr/bin/env bash
# The README's examples run as written: every ```bash block of its
# "### Examples" section is run, in order and in one bash session, from a
# scratch copy of the top folder of a clone (its `build` the build tree under
# test), and the ```text block that follows a bash block must be exactly what
# that block printed on standard output and standard error (final line feeds
# aside: a CSV file has none, the block's text does).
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
