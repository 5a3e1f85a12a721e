#!/usr/bin/env bash
# The scheduling examples work as shipped: the crontab file's line, run from
# another folder as cron would, and the service's ExecStart= commands, run
# as systemd would, store yesterday's and today's folders of an archive,
# accept a failing run over today's folder, stay silent on success and show
# the run's lines on failure; systemd-analyze verify accepts the service and
# the timer (where it is installed); and the packages' sysusers.d and
# tmpfiles.d files make the user and the store that the units use (laid out
# in a scratch root where the test runs as root).
# Usage: schedule_test.sh BINARY SOURCE_DIR
set -uo pipefail
binary=$1
source_dir=$2
. "$source_dir/tests/scripts/common.sh"
make_scratch
examples=$source_dir/examples
service=$examples/systemd/orvin-csv.service
header='timestamp_sec;timestamp;ch1;ch2;ch3;ch4;ch5;ch6'

# The examples' paths, moved into the scratch folder.
work=$scratch/var/lib/orvin-csv/work
store=$scratch/var/lib/orvin-csv/data/orvin
archive=$scratch/srv/orvin/archive
moved() {
  local text=${1//\/var\/lib\/orvin-csv/$scratch/var/lib/orvin-csv}
  text=${text//\/srv\/orvin\/archive/$archive}
  printf '%s' "${text//\/usr\/bin\/orvin_csv/$binary}"
}
today=$(date -u +%F)
yesterday=$(date -u -d yesterday +%F)

# put_day DAY SECONDS KIND...: data files of both units and the kinds given
# (01, 02, 06) in the archive's folder DAY, sampled at SECONDS.
put_day() {
  local day=$1 seconds=$2 unit kind
  shift 2
  mkdir -p "$archive/$day"
  for unit in orvin01 orvin02; do
    for kind in "$@"; do
      # Six little-endian floats 1.5, 2, -0.25, 0, 100, 3 (types 1 and 6)
      # and six 16-bit integers 1 to 6 (type 2).
      if [[ $kind == 02 ]]; then
        printf '\x01\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00'
      else
        printf '\x00\x00\xc0\x3f\x00\x00\x00\x40\x00\x00\x80\xbe\x00\x00\x00\x00\x00\x00\xc8\x42\x00\x00\x40\x40'
      fi >"$archive/$day/$seconds.005.xxxdata$kind.$unit"
    done
  done
}
# A fresh store and archive: yesterday's folder holds every kind, today's
# only temperatures so far.
fresh_layout() {
  rm -rf "$scratch/var" "$scratch/srv"
  mkdir -p "$work" "$store" "$scratch/home"
  local unit kind
  for unit in orvin01 orvin02; do
    for kind in T P TSET; do : >"$store/${unit}_data_$kind.csv"; done
  done
  put_day "$yesterday" 1700000000 01 02 06
  put_day "$today" 1700086400 01
}
# What a run over both folders stores: yesterday's line in every file and
# today's in the first one, which comes before the kind that today lacks.
expect_both_days() {
  expect_eq "$1: orvin01_data_T.csv" "$header
1700000000;14.11.2023 22:13:20.05;1.5;2;-0.25;0;100;3
1700086400;15.11.2023 22:13:20.05;1.5;2;-0.25;0;100;3" "$(cat "$store/orvin01_data_T.csv")"
  expect_eq "$1: orvin02_data_P.csv" "$header
1700000000;14.11.2023 22:13:20.05;1;2;3;4;5;6" "$(cat "$store/orvin02_data_P.csv")"
}
failures=0
# expect_output WHAT EXPECTED ACTUAL: as expect_eq, but counts and goes on.
expect_output() {
  if [[ $3 != "$2" ]]; then
    printf 'FAIL: %s\n--- expected\n%s\n--- actual\n%s\n' "$1" "$2" "$3" >&2
    failures=$((failures + 1))
  fi
}
# The lines of two runs: today's, which fails at the row of power, and
# yesterday's, with the failure given (none: it stores all six).
two_runs() {
  local text="parse data from directory: $archive/$today
save csv data to file: ../data/orvin/orvin01_data_T.csv
Error searching files for pattern (.*data02.orvin01): files not found in directory $archive/$today
parse data from directory: $archive/$yesterday"
  if [[ -z $1 ]]; then
    local file
    for file in orvin01_data_T orvin01_data_P orvin01_data_TSET orvin02_data_T orvin02_data_P orvin02_data_TSET; do
      text+=$'\n'"save csv data to file: ../data/orvin/$file.csv"
    done
  else
    text+=$'\n'$1
  fi
  printf '%s' "$text"
}

# --- the crontab file ------------------------------------------------------
crontab=$examples/cron/orvin-csv
entry=$(grep -v '^#' "$crontab" | grep -E '^[0-9*]')
[[ $(wc -l <<<"$entry") -eq 1 ]] || fail "expected one crontab entry, got:
$entry"
archive_line=$(grep -x 'ORVIN_ARCHIVE=/srv/orvin/archive' "$crontab") ||
  fail "the crontab file sets no ORVIN_ARCHIVE=/srv/orvin/archive"
# minute hour day month weekday user command; cron gives the command "%"
# for "\%" (a bare "%" would end it).
command=$(awk '{ $1 = $2 = $3 = $4 = $5 = $6 = ""; sub(/^ +/, ""); print }' <<<"$entry")
[[ ${command//\\%/} != *%* ]] || fail "a bare % in the crontab command: $command"
command=$(moved "${command//\\%/%}")
[[ $command == cd\ * ]] || fail "the crontab command does not change folder first: $command"
[[ $(grep -c "/srv/orvin/archive" "$crontab") -eq 1 ]] || fail "the archive's path stands in more than one line of the crontab file"
# posix_sh WHAT COMMAND: the command is POSIX sh (cron and systemd start
# /bin/sh, dash on Debian), where shellcheck is installed.
posix_sh() {
  command -v shellcheck >/dev/null || return 0
  local report
  report=$(printf '%s\n' "$2" | shellcheck --shell=sh --severity=warning - 2>&1) ||
    fail "$1 is no POSIX sh: $2
$report"
}
posix_sh "the crontab command" "$command"

# cron_run EXPECTED_MAIL: runs the command from the home folder with sh, as
# cron does, with the file's variables, and compares what cron would mail.
cron_run() {
  local out
  out=$(cd "$scratch/home" && env -i HOME="$scratch/home" PATH=/usr/bin:/bin "$(moved "$archive_line")" \
    sh -c "$command" 2>&1)
  expect_output "crontab command $command" "$1" "$out"
}
fresh_layout
cron_run ""
expect_both_days "after the cron run"
[[ -s $work/last-run.log ]] || fail "no last-run.log in the work folder"
expect_output "last-run.log" "$(two_runs "")" "$(cat "$work/last-run.log")"
rm "$store/orvin01_data_TSET.csv"
cron_run "$(two_runs "save csv data to file: ../data/orvin/orvin01_data_T.csv
save csv data to file: ../data/orvin/orvin01_data_P.csv
No such file or directory (os error 2)")"
[[ ! -e $scratch/home/last-run.log && ! -e $scratch/data ]] || fail "the cron run wrote outside its work folder"
((failures == 0)) || fail "$failures crontab runs"
echo "crontab file OK"

# --- the service's commands ------------------------------------------------
# Each ExecStart= as systemd runs it: "-" lets it fail, "$$" and "%%" are
# "$" and "%" to the shell, ORVIN_ARCHIVE comes from Environment=.
mapfile -t starts < <(sed -n 's/^ExecStart=//p' "$service")
[[ ${#starts[@]} -eq 2 ]] || fail "expected two ExecStart= lines in orvin-csv.service, got ${#starts[@]}"
[[ ${starts[0]} == -* && ${starts[1]} != -* ]] ||
  fail "today's run (the first) may fail, yesterday's (the second) may not: ${starts[*]}"
environment=$(sed -n 's/^Environment=//p' "$service")
[[ $environment == ORVIN_ARCHIVE=/srv/orvin/archive ]] || fail "orvin-csv.service: Environment=$environment"
[[ $(grep -c "/srv/orvin/archive" "$service") -eq 1 ]] || fail "the archive's path stands in more than one line of orvin-csv.service"
working=$(sed -n 's/^WorkingDirectory=//p' "$service")
# service_run: both commands in turn, as a oneshot service runs them; the
# lines and the statuses of each.
service_run() {
  local start status out all=""
  for start in "${starts[@]}"; do
    start=${start#-}
    [[ $start == "/bin/sh -c '"*"'" ]] || fail "ExecStart= is no /bin/sh -c '...': $start"
    start=${start#"/bin/sh -c '"}
    start=${start%"'"}
    start=${start//\$\$/\$}
    start=$(moved "${start//%%/%}")
    posix_sh "ExecStart=" "$start"
    status=0
    out=$(cd "$(moved "$working")" && env -i PATH=/usr/bin:/bin "$(moved "$environment")" /bin/sh -c "$start" 2>&1) ||
      status=$?
    all+="$out"$'\n'"status $status"$'\n'
  done
  printf '%s' "$all"
}
fresh_layout
expect_output "the service's two runs" "$(two_runs "" | sed '/^Error/a status 1')
status 0" "$(service_run)"
expect_both_days "after the service's runs"
# A second start stores nothing new and fails no differently.
expect_output "the service's two runs again" "$(two_runs "" | sed '/^Error/a status 1')
status 0" "$(service_run)"
expect_both_days "after the service's second runs"
((failures == 0)) || fail "$failures service runs"
echo "service commands OK"

# --- the store made by the packages ------------------------------------------
sysusers=$source_dir/packaging/systemd/orvin-csv.sysusers
tmpfiles=$source_dir/packaging/systemd/orvin-csv.tmpfiles
user=$(sed -n 's/^User=//p' "$service")
expect_eq "the user of sysusers.d is the service's" "u $user" "$(grep -v '^#' "$sysusers" | awk 'NF { print $1, $2 }')"
read_write=$(sed -n 's/^ReadWritePaths=//p' "$service")
expected="d $(dirname "$working")
d $working
d $(dirname "$read_write")
d $read_write"
for unit in orvin01 orvin02; do
  for kind in T P TSET; do expected+=$'\n'"f $read_write/${unit}_data_$kind.csv"; done
done
expect_eq "what tmpfiles.d makes: the service's folders and the store" "$expected" \
  "$(grep -v '^#' "$tmpfiles" | awk 'NF { print $1, $2 }')"
if root_tests; then
  root=$scratch/root
  mkdir -p "$root/etc" "$root/usr/lib/sysusers.d" "$root/usr/lib/tmpfiles.d"
  cp "$sysusers" "$root/usr/lib/sysusers.d/orvin-csv.conf"
  cp "$tmpfiles" "$root/usr/lib/tmpfiles.d/orvin-csv.conf"
  report=$(systemd-sysusers --root="$root" orvin-csv.conf 2>&1) || fail "systemd-sysusers: $report"
  report=$(systemd-tmpfiles --root="$root" --create orvin-csv.conf 2>&1) || fail "systemd-tmpfiles: $report"
  uid=$(awk -F: '$1 == "orvin-csv" { print $3 ":" $4 }' "$root/etc/passwd")
  [[ -n $uid ]] || fail "systemd-sysusers made no user orvin-csv: $(cat "$root/etc/passwd")"
  layout() { (cd "$root" && find var/lib/orvin-csv -printf "%y %m %U:%G %p\n" | sed "s/ $uid / orvin-csv /" | LC_ALL=C sort -k4); }
  expected="d 755 0:0 var/lib/orvin-csv
d 755 0:0 var/lib/orvin-csv/data
d 755 orvin-csv var/lib/orvin-csv/data/orvin"
  for file in orvin01_data_P orvin01_data_T orvin01_data_TSET orvin02_data_P orvin02_data_T orvin02_data_TSET; do
    expected+=$'\n'"f 644 orvin-csv var/lib/orvin-csv/data/orvin/$file.csv"
  done
  expected+=$'\n'"d 755 orvin-csv var/lib/orvin-csv/work"
  expect_eq "the store laid out by sysusers.d and tmpfiles.d" "$expected" "$(layout)"
  # Made again (at every boot): a stored file keeps its lines, and the
  # group and mode that it was given since.
  printf '%s' "$header" >"$root/var/lib/orvin-csv/data/orvin/orvin01_data_T.csv"
  chmod 0640 "$root/var/lib/orvin-csv/data/orvin/orvin01_data_T.csv"
  chgrp 0 "$root/var/lib/orvin-csv/data/orvin"
  systemd-tmpfiles --root="$root" --create orvin-csv.conf >/dev/null 2>&1 || fail "systemd-tmpfiles a second time"
  expected=${expected/d 755 orvin-csv var\/lib\/orvin-csv\/data\/orvin/d 755 ${uid%%:*}:0 var\/lib\/orvin-csv\/data\/orvin}
  expected=${expected/f 644 orvin-csv var\/lib\/orvin-csv\/data\/orvin\/orvin01_data_T.csv/f 640 orvin-csv var\/lib\/orvin-csv\/data\/orvin\/orvin01_data_T.csv}
  expect_eq "the store after tmpfiles.d again" "$expected" "$(layout)"
  expect_eq "a stored file after tmpfiles.d again" "$header" "$(cat "$root/var/lib/orvin-csv/data/orvin/orvin01_data_T.csv")"
  echo "sysusers.d and tmpfiles.d lay out the store"
fi

# --- systemd units ----------------------------------------------------------
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (package systemd); crontab file and service commands OK"
units=$scratch/units
mkdir -p "$units"
# verify wants the programs of ExecStart= to exist: the shell does.
cp "$service" "$examples/systemd/orvin-csv.timer" "$units/"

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
for line in Type=oneshot "User=orvin-csv" "WorkingDirectory=/var/lib/orvin-csv/work" \
  ProtectSystem=strict "ReadWritePaths=/var/lib/orvin-csv/data/orvin" TimeoutStartSec=50min; do
  grep -qx "$line" "$service" || fail "orvin-csv.service lacks $line"
done
# The folder it may write is the store that its working directory leads to.
expect_eq "ReadWritePaths= is the store of WorkingDirectory=" "$(realpath -m "$working/../data/orvin")" "$read_write"
grep -qx Persistent=true "$examples/systemd/orvin-csv.timer" || fail "orvin-csv.timer lacks Persistent=true"
echo "crontab file, service commands and systemd units ($man_option) OK"
