#!/usr/bin/env bash
# The scheduling examples work as shipped: systemd-analyze verify accepts the
# service and the timer (where it is installed), and the crontab line, run
# from another folder as cron would, finds the store, stays silent on success
# and prints the run's lines on failure.
# Usage: schedule_test.sh BINARY SOURCE_DIR
set -uo pipefail
binary=$1
source_dir=$2
. "$source_dir/tests/scripts/common.sh"
make_scratch
examples=$source_dir/examples

# --- the crontab line -----------------------------------------------------
# The example's paths, moved into the scratch folder.
work=$scratch/var/lib/orvin-csv/work
store=$scratch/var/lib/orvin-csv/data/orvin
archive=$scratch/srv/orvin/archive
mkdir -p "$work" "$store" "$archive/2023-11-14" "$scratch/home"
for unit in orvin01 orvin02; do
  for kind in T P TSET; do : >"$store/${unit}_data_$kind.csv"; done
  # Six little-endian floats 1.5, 2, -0.25, 0, 100, 3 (types 1 and 6) and six
  # 16-bit integers 1 to 6 (type 2).
  floats='\x00\x00\xc0\x3f\x00\x00\x00\x40\x00\x00\x80\xbe\x00\x00\x00\x00\x00\x00\xc8\x42\x00\x00\x40\x40'
  printf '%b' "$floats" >"$archive/2023-11-14/1700000000.005.xxxdata01.$unit"
  printf '%b' "$floats" >"$archive/2023-11-14/1700000000.005.xxxdata06.$unit"
  printf '\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00' >"$archive/2023-11-14/1700000000.005.xxxdata02.$unit"
done

entry=$(grep -v '^#' "$examples/cron/orvin-csv" | grep -E '^[0-9*]')
[[ $(wc -l <<<"$entry") -eq 1 ]] || fail "expected one crontab entry, got:
$entry"
# minute hour day month weekday user command
command=$(awk '{ $1 = $2 = $3 = $4 = $5 = $6 = ""; sub(/^ +/, ""); print }' <<<"$entry")
command=${command//\/var\/lib\/orvin-csv/$scratch/var/lib/orvin-csv}
command=${command//\/srv\/orvin\/archive/$archive}
command=${command//\/usr\/bin\/orvin_csv/$binary}
[[ $command == cd\ * ]] || fail "the crontab command does not change folder first: $command"

failures=0
# cron_run EXPECTED_OUTPUT: runs the command from the home folder with sh, as
# cron does, and compares what cron would mail.
cron_run() {
  local out
  out=$(cd "$scratch/home" && env -i HOME="$scratch/home" PATH=/usr/bin:/bin sh -c "$command" 2>&1)
  if [[ $out != "$1" ]]; then
    printf 'FAIL: crontab command %s\n--- expected mail\n%s\n--- actual\n%s\n' "$command" "$1" "$out" >&2
    failures=$((failures + 1))
  fi
}
cron_run ""
expect_eq "store file after the cron run" "timestamp_sec;timestamp;ch1;ch2;ch3;ch4;ch5;ch6
1700000000;14.11.2023 22:13:20.05;1;2;3;4;5;6" "$(cat "$store/orvin02_data_P.csv")"
[[ -s $work/last-run.log ]] || fail "no last-run.log in the work folder"
rm "$store/orvin01_data_TSET.csv"
cron_run "parse data from directory: $archive
save csv data to file: ../data/orvin/orvin01_data_T.csv
save csv data to file: ../data/orvin/orvin01_data_P.csv
No such file or directory (os error 2)"
[[ ! -e $scratch/home/last-run.log && ! -e $scratch/data ]] || fail "the cron run wrote outside its work folder"
((failures == 0)) || fail "$failures crontab runs"
echo "crontab line OK"

# --- systemd units ----------------------------------------------------------
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (package systemd); crontab line OK"
units=$scratch/units
mkdir -p "$units"
# verify wants ExecStart='s program to exist: point it at the built binary.
sed "s|^ExecStart=/usr/bin/orvin_csv |ExecStart=$binary |" "$examples/systemd/orvin-csv.service" >"$units/orvin-csv.service"
grep -q "^ExecStart=$binary " "$units/orvin-csv.service" || fail "no ExecStart=/usr/bin/orvin_csv line in orvin-csv.service"
cp "$examples/systemd/orvin-csv.timer" "$units/"

# Documentation=man:orvin_csv(1) is checked against the source page when
# man is installed.
man_option=--man=no
if command -v man >/dev/null; then
  mkdir -p "$scratch/man/man1"
  cp "$source_dir/doc/orvin_csv.1" "$scratch/man/man1/"
  man_option=--man=yes
fi
report=$(cd "$units" && MANPATH=$scratch/man systemd-analyze verify "$man_option" ./orvin-csv.service ./orvin-csv.timer 2>&1)
status=$?
if ((status != 0)) || [[ -n $report ]]; then
  fail "systemd-analyze verify $man_option (status $status):
$report"
fi

# What the units promise in their text.
service=$examples/systemd/orvin-csv.service
for line in Type=oneshot "User=orvin-csv" "WorkingDirectory=/var/lib/orvin-csv/work" \
  ProtectSystem=strict "ReadWritePaths=/var/lib/orvin-csv/data/orvin"; do
  grep -qx "$line" "$service" || fail "orvin-csv.service lacks $line"
done
# The folder it may write is the store that its working directory leads to.
working=$(sed -n 's/^WorkingDirectory=//p' "$service")
expect_eq "ReadWritePaths= is the store of WorkingDirectory=" "$(realpath -m "$working/../data/orvin")" \
  "$(sed -n 's/^ReadWritePaths=//p' "$service")"
grep -qx Persistent=true "$examples/systemd/orvin-csv.timer" || fail "orvin-csv.timer lacks Persistent=true"
echo "crontab line and systemd units ($man_option) OK"
