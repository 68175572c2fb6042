#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Sources the bash completion script and checks what it offers for a table of
# command lines, as bash would split them into COMP_WORDS.
# Usage: completion_test.sh path/to/sblimage.bash
set -u
script=${1:?usage: completion_test.sh COMPLETION_SCRIPT}
. "$script" || { echo "cannot source $script"; exit 1; }

passed=0
failed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

for prog in sblimage sblimage-inspect sblimage-provision; do
    if [[ $(complete -p "$prog" 2>/dev/null) == *"-F _sblimage"* ]]; then
        passed=$((passed + 1))
    else
        fail "no completion registered for $prog"
    fi
done

# compopt only works inside a real completion; record what is asked of it.
compopt() { compopt_args+=" $*"; }

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch app.bin key.bin key.bin_dis_sec -- -odd.bin
mkdir sub

# complete LINE [split]: sets COMPREPLY for LINE with the cursor at its end.
# With split (bash's default word breaks) every '=' is a word of its own.
complete_line() {
    local line=$1 split=${2:-split} words
    words=$line
    [[ $split == split ]] && words=${line//=/ = }
    read -ra COMP_WORDS <<<"$words"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    compopt_args=""
    _sblimage "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
}

sorted() { printf '%s\n' "$@" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'; }

files="-odd.bin app.bin key.bin key.bin_dis_sec sub"
sbl_long="--dev-image-create= --encrypt= --factory-image-create= --generate-key= --help --no-replace --version"
sbl_short="-d -e -f -g -h -v"
ins_long="--against= --at= --decrypt= --erased= --format= --help --json --key= --quiet --sbl= --type= --version"
ins_short="-V -h -j -k -o -q -s -t"
prov_long="--development --help --jobs= --quiet --station= --update --version"
kinds="application blocked development disable-secure encrypted factory key no-key"

# line | expected replies, sorted | nospace: yes/no/- (not checked) | split
cases=(
    "sblimage --enc|--encrypt=|yes|split"
    "sblimage --encrypt|--encrypt=|yes|split"
    "sblimage -e |$files|-|split"
    "sblimage -e k|key.bin key.bin_dis_sec|-|split"
    "sblimage --encrypt=k|key.bin key.bin_dis_sec|-|split"
    "sblimage --encrypt=k|--encrypt=key.bin --encrypt=key.bin_dis_sec|-|nosplit"
    "sblimage --encrypt=|$files|-|split"
    "sblimage --enc k|key.bin key.bin_dis_sec|-|split"
    "sblimage -ek|-ekey.bin -ekey.bin_dis_sec|-|split"
    "sblimage -vek|-vekey.bin -vekey.bin_dis_sec|-|split"
    "sblimage -f key.bin a|app.bin|-|split"
    "sblimage -g |$files|-|split"
    "sblimage --|$sbl_long|no|split"
    "sblimage -|$sbl_short $sbl_long|no|split"
    "sblimage --v|--version|no|split"
    "sblimage --n|--no-replace|no|split"
    "sblimage --d|--dev-image-create=|yes|split"
    "sblimage --bogus=|||split"
    "sblimage app.bin -- -|-odd.bin|-|split"
    "sblimage app.bin |$files|-|split"
    "sblimage-provision -|-V -h -q $prov_long|no|split"
    "sblimage-provision --j|--jobs=|yes|split"
    "sblimage-provision --jobs=|||split"
    "sblimage-provision --station |||split"
    "sblimage-provision --dev|--development|no|split"
    "sblimage-provision --update k|key.bin key.bin_dis_sec|-|split"
    "sblimage-provision -q devices.txt s|sub|-|split"
    "sblimage-inspect -|$ins_short $ins_long|no|split"
    "sblimage-inspect --de|--decrypt=|yes|split"
    "sblimage-inspect -t |$kinds|-|split"
    "sblimage-inspect --type=d|development disable-secure|-|split"
    "sblimage-inspect --type=d|--type=development --type=disable-secure|-|nosplit"
    "sblimage-inspect --type d|development disable-secure|-|split"
    "sblimage-inspect --ty=k|key|-|split"
    "sblimage-inspect -t n|no-key|-|split"
    "sblimage-inspect -tn|-tno-key|-|split"
    "sblimage-inspect -jtd|-jtdevelopment -jtdisable-secure|-|split"
    "sblimage-inspect -ok|-okey.bin -okey.bin_dis_sec|-|split"
    "sblimage-inspect -k k|key.bin key.bin_dis_sec|-|split"
    "sblimage-inspect --sbl |$files|-|split"
    "sblimage-inspect -t a|application|-|split"
    "sblimage-inspect -j -o |$files|-|split"
    "sblimage-inspect --ve|--version|no|split"
    "sblimage-inspect --fo|--format=|yes|split"
    "sblimage-inspect --format=|bin ihex srec|-|split"
    "sblimage-inspect --format i|ihex|-|split"
    "sblimage-inspect --form=s|--form=srec|-|nosplit"
    "sblimage-inspect --ag|--against=|yes|split"
    "sblimage-inspect --against |$files|-|split"
    "sblimage-inspect --against=a|app.bin|-|split"
    "sblimage-inspect --erased=|0x00 0xff any|-|split"
    "sblimage-inspect --erased a|any|-|split"
    "sblimage-inspect --at=|||split"
    "sblimage-inspect --a|--against= --at=|-|split"
)

for c in "${cases[@]}"; do
    IFS='|' read -r line want nospace split <<<"$c"
    complete_line "$line" "$split"
    got=""
    [[ ${#COMPREPLY[@]} -gt 0 ]] && got=$(sorted "${COMPREPLY[@]}")
    [[ -n $want ]] && want=$(sorted $want)
    ok=1
    if [[ $got != "$want" ]]; then
        fail "[$line] ($split) offered '$got', expected '$want'"
        ok=0
    fi
    case $nospace in
        yes) [[ $compopt_args == *nospace* ]] || { fail "[$line] leaves a space after '$got'"; ok=0; } ;;
        no) [[ $compopt_args != *nospace* ]] || { fail "[$line] asks for no space after '$got'"; ok=0; } ;;
    esac
    ((ok)) && passed=$((passed + 1))
done

# Names that are patterns: each offered once, as it is, in every branch
# that offers file names.
mkdir "$work/glob" && cd "$work/glob" || exit 1
touch '*' x1 x2 '[x]2'
glob_cases=(
    "sblimage -e |* [x]2 x1 x2"
    "sblimage -e x|x1 x2"
    "sblimage -e [|[x]2"
    "sblimage -ex|-ex1 -ex2"
    "sblimage -e*|-e*"
    "sblimage --encrypt=*|*"
    "sblimage app.bin |* [x]2 x1 x2"
)
for c in "${glob_cases[@]}"; do
    IFS='|' read -r line want <<<"$c"
    complete_line "$line" split
    got=""
    [[ ${#COMPREPLY[@]} -gt 0 ]] && got=$(sorted "${COMPREPLY[@]}")
    set -f  # the expected names as they are
    want=$(sorted $want)
    set +f
    if [[ $got != "$want" ]]; then
        fail "[$line] in a folder of patterns offered '$got', expected '$want'"
    else
        passed=$((passed + 1))
    fi
done

echo "$passed passed, $failed failed"
((failed == 0))
