# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# bash completion for sblimage, sblimage-inspect and sblimage-provision
#
# Completes both programs' short and long options (long options that take an
# argument are offered with their '='), file names for option arguments and
# file operands, the kinds for sblimage-inspect --type, the formats for its
# --format and the bytes for its --erased (nothing for --at, which takes a
# number). Works with or without the bash-completion package. Every reply is
# one line of compgen's output taken as it is (mapfile): no word splitting,
# no globbing, so a file named '*' or '[x]2' is offered once, as itself; a
# name with a newline in it is still offered as two.

# _sblimage_spec PROGRAM: sets the option tables of PROGRAM.
# _sbl_short: short options; _sbl_short_arg: those that take an argument;
# _sbl_long: long options, '=' after those that take an argument;
# _sbl_kinds: the values of -t/--type.
_sblimage_spec() {
    case $1 in
        sblimage-inspect)
            _sbl_short="-k -s -t -j -o -q -h -V"
            _sbl_short_arg="ksto"
            _sbl_long="--key= --sbl= --type= --json --decrypt= --quiet --help --version --format= --against= --erased= --at="
            _sbl_kinds="blocked encrypted factory development no-key key disable-secure application"
            ;;
        sblimage-provision)
            _sbl_short="-q -h -V"
            _sbl_short_arg=""
            _sbl_long="--development --update --jobs= --station= --quiet --help --version"
            _sbl_kinds=""
            ;;
        *)
            _sbl_short="-g -e -f -d -v -h"
            _sbl_short_arg="gefd"
            _sbl_long="--generate-key= --factory-image-create= --dev-image-create= --version --encrypt= --help --no-replace"
            _sbl_kinds=""
            ;;
    esac
}

# _sblimage_words: rebuilds the words up to the cursor with the pieces that
# bash split at '=' joined again. Sets _sbl_words (the words, the last one
# being the text before the cursor) and _sbl_split (1 when that last word was
# split by bash, so that a reply replaces only the text after its '=').
_sblimage_words() {
    local line=${COMP_LINE:0:COMP_POINT} pos=0 i w rest before
    _sbl_words=()
    _sbl_split=0
    for ((i = 0; i <= COMP_CWORD; i++)); do
        rest=${line:pos}
        if ((i == COMP_CWORD)); then
            w=${rest#"${rest%%[![:space:]]*}"}
            before=${rest%"$w"}
        else
            w=${COMP_WORDS[i]}
            before=${rest%%"$w"*}
        fi
        pos=$((pos + ${#before} + ${#w}))
        local n=${#_sbl_words[@]}
        if ((n > 0)) && [[ -z $before && ( $w == =* || ${_sbl_words[n - 1]} == *= ) ]]; then
            _sbl_words[n - 1]+=$w
            ((i == COMP_CWORD)) && _sbl_split=1
        else
            _sbl_words+=("$w")
        fi
    done
}

# _sblimage_long_match NAME: prints the one long option (with its '=' if it
# takes an argument) that NAME names exactly or as a unique prefix.
_sblimage_long_match() {
    local opt found="" count=0
    for opt in $_sbl_long; do
        if [[ ${opt%=} == "$1" ]]; then
            printf '%s\n' "$opt"
            return 0
        fi
        if [[ $opt == "$1"* ]]; then
            found=$opt
            ((count++))
        fi
    done
    ((count == 1)) && printf '%s\n' "$found"
}

# _sblimage_takes_arg WORD: prints the option (-e, --encrypt) when WORD is an
# option whose argument is the next word.
_sblimage_takes_arg() {
    local w=$1 long
    if [[ $w == --?* && $w != *=* ]]; then
        long=$(_sblimage_long_match "$w")
        [[ $long == *= ]] && printf '%s\n' "${long%=}"
    elif [[ $w == -[!-]* ]] && (($(_sblimage_arg_at "$w") == ${#w} - 1)); then
        printf -- '-%s\n' "${w: -1}"
    fi
}

# _sblimage_arg_at WORD: prints the index in the short-option cluster WORD
# (-ve) of the first letter that takes an argument, 0 when there is none.
_sblimage_arg_at() {
    local w=$1 i
    for ((i = 1; i < ${#w}; i++)); do
        if [[ $_sbl_short_arg == *"${w:i:1}"* ]]; then
            printf '%s\n' "$i"
            return 0
        fi
    done
    printf '0\n'
}

# _sblimage_values OPTION CUR: sets COMPREPLY to the values of OPTION that
# start with CUR: the kinds for --type, the formats for --format, the usual
# erased bytes for --erased, nothing for --at or for a number or a name
# (--jobs, --station), file names otherwise.
_sblimage_values() {
    case $1 in
        -t | --type)
            mapfile -t COMPREPLY < <(compgen -W "$_sbl_kinds" -- "$2")
            ;;
        --format)
            mapfile -t COMPREPLY < <(compgen -W "bin ihex srec" -- "$2")
            ;;
        --erased)
            mapfile -t COMPREPLY < <(compgen -W "0xff 0x00 any" -- "$2")
            ;;
        --at | --jobs | --station)
            COMPREPLY=()
            ;;
        *)
            mapfile -t COMPREPLY < <(compgen -f -- "$2")
            compopt -o filenames 2>/dev/null
            ;;
    esac
}

_sblimage() {
    local _sbl_short _sbl_short_arg _sbl_long _sbl_kinds _sbl_words _sbl_split
    _sblimage_spec "${1##*/}"
    _sblimage_words
    local n=${#_sbl_words[@]} i
    local cur=${_sbl_words[n - 1]} prev="" opt
    ((n > 1)) && prev=${_sbl_words[n - 2]}
    COMPREPLY=()

    # After "--" every word is a file name.
    for ((i = 1; i < n - 1; i++)); do
        if [[ ${_sbl_words[i]} == -- ]]; then
            _sblimage_values file "$cur"
            return 0
        fi
    done

    opt=$(_sblimage_takes_arg "$prev")
    if [[ -n $opt ]]; then
        _sblimage_values "$opt" "$cur"
        return 0
    fi

    case $cur in
        --*=*)
            opt=$(_sblimage_long_match "${cur%%=*}")
            [[ $opt == *= ]] || return 0
            _sblimage_values "${opt%=}" "${cur#*=}"
            if ((!_sbl_split)); then
                # The whole word is replaced: keep the option in front.
                for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=${cur%%=*}=${COMPREPLY[i]}; done
            fi
            ;;
        -[!-]?*)
            # Short options with an argument joined: -ekey.bin, -vekey.bin,
            # -tno-key
            i=$(_sblimage_arg_at "$cur")
            if ((i > 0 && i < ${#cur} - 1)) && [[ ${cur:i:1} == t ]]; then
                mapfile -t COMPREPLY < <(compgen -P "${cur:0:i+1}" -W "$_sbl_kinds" -- "${cur:i+1}")
            elif ((i > 0 && i < ${#cur} - 1)); then
                mapfile -t COMPREPLY < <(compgen -P "${cur:0:i+1}" -f -- "${cur:i+1}")
            else
                mapfile -t COMPREPLY < <(compgen -W "$_sbl_short $_sbl_long" -- "$cur")
            fi
            ;;
        -*)
            mapfile -t COMPREPLY < <(compgen -W "$_sbl_short $_sbl_long" -- "$cur")
            if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *= ]]; then
                compopt -o nospace 2>/dev/null
            fi
            ;;
        *)
            _sblimage_values file "$cur"
            ;;
    esac
    return 0
}

complete -F _sblimage sblimage sblimage-inspect sblimage-provision
