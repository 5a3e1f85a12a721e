# fish completion for orvin_csv
#
# Data file names (and folders) after -f/--filename, folders after
# -d/--directory, and otherwise the options not given yet; nothing after
# --help or --version. Data files are named like
# 1700000000.005.xxxdata02.orvin01: they end in "data", the type 01, 02 or
# 06, one character and the unit orvin01 or orvin02.

# Folders and data files that start with the word being completed; every
# file where there is none of these, so that completion never dead-ends.
function __orvin_csv_data_files
    # Of --filename=VALUE only VALUE is the path.
    set -l typed (string replace -r -- '^--[^=]*=' '' (commandline -ct))
    # A leading ~/ is globbed as the home folder and shown as typed.
    set -l base $typed
    if string match -q -- '~/*' $typed
        set base $HOME/(string sub -s 3 -- $typed)
    end
    set -l found
    for path in $base*
        if test -d $path
            set -a found $path/
        else if string match -qr -- 'data0[126].orvin0[12]$' $path
            set -a found $path
        end
    end
    set -q found[1]; or set found $base*
    for path in $found
        if test "$base" != "$typed"
            printf '%s\n' '~/'(string sub -s (math (string length -- $HOME) + 2) -- $path)
        else
            printf '%s\n' $path
        end
    end
end

# True when option -SHORT/--LONG may still be offered: it is not on the line
# yet (in any form: -f, -fFILE, -sf, --filename, --filename=FILE), nor is
# --help, --version or --. An option that takes a value and is the last word
# before the cursor is the one whose value is being completed.
function __orvin_csv_allowed --argument-names short long takes_value
    set -l words (commandline -opc)
    set -e words[1]
    set -l last (count $words)
    for i in (seq $last)
        set -l word $words[$i]
        contains -- $word -h --help -V --version --; and return 1
        if string match -qr -- "^-s*$short" $word; or begin
                test -n "$long"; and string match -qr -- "^--$long(=|\$)" $word
            end
            test "$takes_value" = value -a $i -eq $last; and continue
            return 1
        end
    end
end

complete -c orvin_csv -f
complete -c orvin_csv -n '__orvin_csv_allowed f filename value' \
    -s f -l filename -x -a '(__orvin_csv_data_files)' -d 'file with ORVIN ZUV data'
complete -c orvin_csv -n '__orvin_csv_allowed d directory value' \
    -s d -l directory -x -a '(__fish_complete_directories)' -d 'directory with ORVIN ZUV data'
complete -c orvin_csv -n '__orvin_csv_allowed s "" flag' -s s -d 'show data in console'
complete -c orvin_csv -n 'test (count (commandline -opc)) -eq 1' -s h -l help -d 'Print help'
complete -c orvin_csv -n 'test (count (commandline -opc)) -eq 1' -s V -l version -d 'Print version'
