#!/usr/bin/env zsh
# complete.zsh FUNCTION_DIR LINE...: for each LINE, the words that zsh's
# completion offers at its end, sorted, one per line, then a line "--".
# Runs an interactive zsh on a pseudo-terminal (zpty) with compinit over
# FUNCTION_DIR, types each LINE and a Tab, and catches the matches as the
# completion functions add them (compadd is wrapped for that).
emulate -L zsh
export LC_ALL=C
zmodload zsh/zpty || { print -u2 "no zsh/zpty module"; exit 77 }
function_dir=$1
shift

zpty -b orvin_z zsh -f -i
send() { zpty -w orvin_z "$1" }
send "PS1='' RPS1='' PROMPT_EOL_MARK=''"
send "fpath=(${(q)function_dir} \$fpath); autoload -Uz compinit; compinit -u -D"
send "zstyle ':completion:*' list-grouped false"
send "zstyle ':completion:*' menu no"
# Every match added is printed after a marker; "-O/-A/-D" calls only ask.
# The markers are split in what is typed ("<mat""ch>"), so that the echo of
# these lines never looks like output.
send 'compadd() {
  if [[ ${(j: :)@[1,(i)(-|--)]} == *-[OAD]* ]]; then builtin compadd "$@"; return; fi
  local -a hits; builtin compadd -A hits "$@"
  local ret=$?; print -r -l -- ${hits/#/"<mat""ch>"} >/dev/tty; builtin compadd "$@"; return ret
}'
send '_orvin_end() { print -r -- "<do""ne>" >/dev/tty }'
send '_orvin_complete() { comppostfuncs=(_orvin_end); _main_complete }'
send 'zle -C orvin-complete complete-word _orvin_complete; bindkey "^I" orvin-complete'
send "print '<rea''dy>'"
zpty -r orvin_z line '*<ready>*' || exit 1
# Drain the echo of the set-up lines.
while zpty -rt orvin_z line; do :; done

for command_line in "$@"; do
  zpty -n -w orvin_z "$command_line"$'\t'
  matches=()
  SECONDS=0
  while (( SECONDS < 10 )); do
    if zpty -rt orvin_z line; then
      for piece in ${(f)line//$'\r'/}; do
        [[ $piece == *'<match>'* ]] && matches+=("${piece##*<match>}")
      done
      [[ $line == *'<done>'* ]] && break
    fi
  done
  (( SECONDS < 10 )) || { print -u2 "timed out completing: $command_line"; exit 1 }
  print -r -l -- ${(ou)matches} --
  # Ctrl-U clears the line for the next case.
  zpty -n -w orvin_z $'\C-u'
  while zpty -rt orvin_z line; do :; done
done
zpty -d orvin_z
