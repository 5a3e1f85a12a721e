#!/usr/bin/env bash
# bench/figures, which writes the README's and BENCHMARKS.md's figures from
# the benchmarks' --json files: on a small hand-made file the text between
# the markers is exactly the expected one, and nothing else of the page
# changes; --check tells a page that differs; pages without markers and
# files that are no benchmark file fail with their text and change nothing;
# a later run given to merge wins over an earlier one; the project's own
# README.md and BENCHMARKS.md are what doc/figures/figures.json makes, and
# every picture they link shows that file's build. Where gnuplot is
# installed, the pictures are drawn too.
set -euo pipefail
source_dir=$(realpath "$1")
. "$source_dir/tests/scripts/common.sh"
command -v python3 >/dev/null || skip "python3 is not installed (scripts/setup-deps figures)"
# The interpreter itself, not a wrapper script that needs a PATH of its own.
python=$(python3 -c 'import sys; print(sys.executable)')
figures=$source_dir/bench/figures
data=$source_dir/tests/scripts/figures
make_scratch
cd "$scratch"

# run_figures ARGS...: standard output and error, then "status N", as one text.
run_figures() {
  local out status=0
  out=$("$python" "$figures" "$@" 2>&1) || status=$?
  printf '%s\nstatus %d' "$out" "$status"
}

# expect_same_file WHAT EXPECTED ACTUAL: byte for byte.
expect_same_file() {
  cmp -s "$2" "$3" || { diff -u "$2" "$3" >&2 || true; fail "$1: $3 differs from $2"; }
}

pages() {
  cp "$data/page.md" readme.md
  cp "$data/page.md" benchmarks.md
}

# The text between the markers, and only that, byte for byte. The README
# links the pictures that exist in the folder it names.
pages
mkdir pics
: >pics/cpus.svg
: >pics/store.svg
render=(render "$data/sample.json" --readme readme.md --benchmarks benchmarks.md --svg-link pics --json-name sample.json)
expect_eq "render" "
status 0" "$(run_figures "${render[@]}")"
expect_same_file "README figures" "$data/expected_readme.md" readme.md
expect_same_file "BENCHMARKS figures" "$data/expected_benchmarks.md" benchmarks.md

# Again: nothing changes, and --check agrees.
expect_eq "render again" "
status 0" "$(run_figures "${render[@]}")"
expect_same_file "README figures, rendered twice" "$data/expected_readme.md" readme.md
expect_eq "check of rendered pages" "
status 0" "$(run_figures "${render[@]}" --check)"

# A figure edited by hand is found, and --check writes nothing.
sed -i 's/| 0.250 s | 0.500 s |/| 0.250 s | 0.450 s |/' readme.md
cp readme.md edited.md
expect_eq "check of an edited README" "bench/figures: readme.md: the figures between the markers are not those of the JSON file (run make figures)
status 1" "$(run_figures "${render[@]}" --check)"
expect_same_file "README after --check" edited.md readme.md

# Pages without their markers, or with two, are left alone.
for page in no-markers two-begins end-first; do
  case $page in
    no-markers) printf 'No figures here.\n' >"$page.md" ;;
    two-begins) printf '<!-- figures:begin -->\n<!-- figures:begin -->\n<!-- figures:end -->\n' >"$page.md" ;;
    end-first) printf '<!-- figures:end -->\n<!-- figures:begin -->\n' >"$page.md" ;;
  esac
  cp "$page.md" "$page.before"
  expect_eq "page $page" "bench/figures: $page.md: needs one line \"<!-- figures:begin -->\" and, after it, one line \"<!-- figures:end -->\"
status 1" "$(run_figures render "$data/sample.json" --readme "$page.md")"
  expect_same_file "page $page untouched" "$page.before" "$page.md"
done
expect_eq "a missing page" "bench/figures: missing.md: No such file or directory
status 1" "$(run_figures render "$data/sample.json" --readme missing.md)"

# Files that are no benchmark file.
printf '{"format": "something else", "runs": []}\n' >other.json
printf '{"format": "orvin-bench 1", "runs": [{"started": "2027-01-01T00:00:00Z"}]}\n' >no-build.json
printf '{"format": "orvin-bench 1", "runs": [' >cut.json
pages
expect_eq "another format" "bench/figures: other.json: not a bench --json file (format \"orvin-bench 1\" with a list of runs)
status 1" "$(run_figures render other.json --readme readme.md)"
expect_eq "a run without its build" "bench/figures: no-build.json: run 1 has no \"build\"
status 1" "$(run_figures render no-build.json --readme readme.md)"
expect_eq "a cut file" "bench/figures: cut.json: Expecting value: line 1 column 38 (char 37)
status 1" "$(run_figures render cut.json --readme readme.md)"
expect_same_file "README after failed renders" "$data/page.md" readme.md

# merge keeps every run in order; a later run's row wins over an earlier one's.
cat >later.json <<'JSON'
{"format": "orvin-bench 1", "runs": [{"started": "2027-01-02T08:00:00Z", "seconds": 5, "command": "bench/run --cpus 1",
 "note": "", "quick": false, "runs": 3, "build": {"short": "abcdef012", "dirty": false, "version": "orvin_csv 9.9.9"},
 "machine": {"cpu_model": "Test CPU", "cpus": 4, "memory_gib": 8.0, "kernel": "6.1.0-test", "fs": "ext4"},
 "cpus": "1", "cpu_count": 1, "goals": [], "notes": [],
 "rows": [{"kind": "walk", "size": 1200, "case": "walk: 1,200 files, empty store", "tool": "orvin",
           "label": "orvin_csv -d", "cpus": "1", "cpu_count": 1, "median_s": 0.75, "min_s": 0.7, "max_s": 0.8,
           "runs": 3, "rss_mib": 21.0}]}]}
JSON
expect_eq "merge" "
status 0" "$(run_figures merge joined.json "$data/sample.json" later.json)"
pages
expect_eq "render of the joined file" "
status 0" "$(run_figures render joined.json --readme readme.md --benchmarks benchmarks.md)"
row=$(grep -F "| \`orvin_csv -d tree\`, warm page cache |" readme.md)
expect_eq "the later run's figure" "| \`orvin_csv -d tree\`, warm page cache | 0.250 s | 0.750 s |" "$row"
expect_eq "the runs, in order" "| 2026-12-30T10:00:00Z | 1 (\`1\`) | \`bench/run --cases walk --cpus 1\` | 61 s |
| 2026-12-31T09:30:00Z | 2 (\`1-2\`) | \`bench/run --cases walk,merge --cpus 1-2\` | 20 s |
| 2027-01-02T08:00:00Z | 1 (\`1\`) | \`bench/run --cpus 1\` | 5 s |" "$(grep '^| 202' benchmarks.md)"
expect_eq "merge of a file that is none" "bench/figures: other.json: not a bench --json file (format \"orvin-bench 1\" with a list of runs)
status 1" "$(run_figures merge joined2.json "$data/sample.json" other.json)"
[[ ! -e joined2.json ]] || fail "merge wrote joined2.json from a file that is no benchmark file"

# Without gnuplot the pictures fail with the package to install.
mkdir nognuplot
ln -s "$python" nognuplot/python3
expect_eq "pictures without gnuplot" "bench/figures: gnuplot is not installed (scripts/setup-deps figures)
status 1" "$(PATH=$scratch/nognuplot run_figures render "$data/sample.json" --svg drawn)"

# The project's own pages show the figures of its measured file, and every
# picture they link shows that file's builds.
(cd "$source_dir" && "$python" "$figures" render doc/figures/figures.json --readme README.md \
  --benchmarks BENCHMARKS.md --svg doc/figures --check) || fail "README.md or BENCHMARKS.md differs from doc/figures/figures.json: run make figures"
builds=$("$python" -c 'import json, sys
print("\n".join(sorted({run["build"]["short"] for run in json.load(open(sys.argv[1]))["runs"]})))' \
  "$source_dir/doc/figures/figures.json")
linked=$(grep -o '](doc/figures/[a-z]*\.svg)' "$source_dir/README.md" | sed 's/^](//; s/)$//')
[[ -n $linked ]] || fail "README.md links no picture of doc/figures/"
for picture in $linked; do
  [[ -f $source_dir/$picture ]] || fail "README.md links $picture, which does not exist"
  for build in $builds; do
    grep -q "build.*$build" "$source_dir/$picture" || fail "$picture does not show build $build of doc/figures/figures.json"
  done
done

# The pictures, where gnuplot is installed.
if ! command -v gnuplot >/dev/null; then
  echo "gnuplot is not installed: the pictures were not drawn (scripts/setup-deps figures)"
  exit 0
fi
expect_eq "pictures" "
status 0" "$(run_figures render "$data/sample.json" --svg drawn)"
for picture in cpus files store; do
  [[ -s drawn/$picture.svg ]] || fail "no picture drawn/$picture.svg"
  grep -q '<svg' "drawn/$picture.svg" || fail "drawn/$picture.svg is no SVG file"
  grep -q 'build 012345678 (orvin_csv 9.9.9), fedcba987 with uncommitted changes' "drawn/$picture.svg" ||
    fail "drawn/$picture.svg does not name the builds it shows"
done
# A file with figures of the walk only: the pictures of the other cases go
# rather than stay with another build's figures.
expect_eq "pictures of the walk only" "
status 0" "$(run_figures render later.json --svg drawn)"
[[ -s drawn/cpus.svg && ! -e drawn/files.svg && ! -e drawn/store.svg ]] ||
  fail "drawn/ should hold cpus.svg alone: $(ls drawn)"
grep -q 'build abcdef012' drawn/cpus.svg || fail "drawn/cpus.svg does not name the build of later.json"
