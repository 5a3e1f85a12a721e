# bash completion for orvin_csv
#
# File names after -f/--filename, directory names after -d/--directory, and
# otherwise the option words that are still allowed: every option may be
# given once, and nothing follows --help or --version. Needs nothing from the
# bash-completion package.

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
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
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
