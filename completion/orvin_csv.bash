# bash completion for orvin_csv
#
# Data file names (and folders) after -f/--filename, directory names after
# -d/--directory, and otherwise the option words that are still allowed:
# every option may be given once, and nothing follows --help or --version.
# Needs nothing from the bash-completion package.

# Data files are named like 1700000000.005.xxxdata02.orvin01: they end in
# "data", the type 01, 02 or 06, one character and the unit orvin01 or
# orvin02.
_orvin_csv_data_file_glob='*data0[126]?orvin0[12]'

# COMPREPLY for a data file path that starts with $1: the folders (to
# descend into) and the files named like data files; every file when
# nothing of the kind is there, so that completion never dead-ends.
_orvin_csv_data_files() {
  local -a folders data_files
  local path
  mapfile -t folders < <(compgen -d -- "$1")
  while IFS= read -r path; do
    [[ -d $path ]] || data_files+=("$path")
  done < <(compgen -f -X "!$_orvin_csv_data_file_glob" -- "$1")
  COMPREPLY=("${folders[@]}" "${data_files[@]}")
  ((${#COMPREPLY[@]} > 0)) || mapfile -t COMPREPLY < <(compgen -f -- "$1")
}

_orvin_csv() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  # "--filename=VALUE": bash splits at "=" when it is in COMP_WORDBREAKS
  # (the default), so "=" is a word of its own and the option stands just
  # before it; without the split the option is the start of the word.
  local value_of=$prev prefix=
  if [[ $cur == "=" ]]; then
    cur=
  elif [[ $prev == "=" && COMP_CWORD -ge 2 ]]; then
    value_of=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == --*=* ]]; then
    value_of=${cur%%=*}
    prefix=$value_of=
    cur=${cur#*=}
  fi

  case $value_of in
    -f | --filename)
      compopt -o filenames 2>/dev/null
      _orvin_csv_data_files "$cur"
      COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
      return 0
      ;;
    -d | --directory)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
      return 0
      ;;
  esac

  # Options already on the line, in either form, are not offered again.
  local word i
  local -A used=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      -h | --help | -V | --version | --) return 0 ;;
      -f | --filename | --filename=*) used[f]=1 ;;
      -d | --directory | --directory=*) used[d]=1 ;;
      -s) used[s]=1 ;;
    esac
  done

  local -a options=()
  [[ -z ${used[f]-} ]] && options+=(-f --filename)
  [[ -z ${used[d]-} ]] && options+=(-d --directory)
  [[ -z ${used[s]-} ]] && options+=(-s)
  if ((${#used[@]} == 0)); then
    options+=(-h --help -V --version)
  fi
  mapfile -t COMPREPLY < <(compgen -W "${options[*]}" -- "$cur")
  return 0
}

complete -F _orvin_csv orvin_csv
