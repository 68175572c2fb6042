#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# The documents' commands, as a newcomer runs them: takes a fresh clone of
# this commit into a scratch folder and runs every marked block of README.md
# and docs/*.md in order, each in a new bash with `set -euo pipefail`, in the
# clone's top folder, with HOME a scratch folder. Fails on the first block
# that fails, naming its file and line.
#
#   ```sh run        the block is a script; it must end with status 0
#   ```console run   a transcript: each "$ " line (with the lines after it
#                    while a line ends in a backslash) is a command, run
#                    with its standard error joined to its standard output;
#                    the lines up to the next "$ " line are what it prints,
#                    byte for byte once carriage returns are taken out
#
# Any other block is not run. The README's last section says the same for
# its maintainers.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

# The Cortex-M example's block needs the firmware compiler.
need_packages cmake:cmake g++:g++ /usr/include/gtest/gtest.h:libgtest-dev \
  arm-none-eabi-gcc:gcc-arm-none-eabi arm-none-eabi-objcopy:binutils-arm-none-eabi

src=$PWD
commit=$(git rev-parse HEAD)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
started=$SECONDS
files=(README.md)
for f in docs/*.md; do files+=("$f"); done

section "A fresh clone of $commit"
git clone --quiet --no-checkout "$src" "$work/clone"
git -C "$work/clone" checkout --quiet --detach "$commit"
mkdir -p "$work/home"

# The marked blocks, numbered in the order found: the block's lines in
# $work/blocks/N, and a line "N FILE LINE KIND" for it in $work/blocks/list.
# A block's commands read no standard input.
mkdir -p "$work/blocks"
n=0
list=$work/blocks/list
: >"$list"
for f in "${files[@]}"; do
    line=0 inside= kind= out=
    while IFS= read -r text || [ -n "$text" ]; do
        line=$((line + 1))
        if [ -z "$inside" ]; then
            if [[ $text =~ ^\`\`\`(.*)$ ]]; then
                inside=yes
                kind=
                case ${BASH_REMATCH[1]} in
                "sh run") kind=sh ;;
                "console run") kind=console ;;
                esac
                if [ -n "$kind" ]; then
                    n=$((n + 1))
                    out=$work/blocks/$n
                    : >"$out"
                    printf '%s %s %s %s\n' "$n" "$f" "$line" "$kind" >>"$list"
                fi
            fi
        elif [[ $text == '```' ]]; then
            inside=
            kind=
        elif [ -n "$kind" ]; then
            printf '%s\n' "$text" >>"$out"
        fi
    done <"$f"
    [ -z "$inside" ] || { echo "FAIL: $f: a block is not closed" >&2; exit 1; }
done
[ "$n" -gt 0 ] || { echo "FAIL: no marked block in ${files[*]}" >&2; exit 1; }

# console_split BLOCK SCRIPT EXPECTED: the commands of a transcript as a
# script that prints a marker line before each, and the marker lines and
# the printed lines the transcript shows.
console_split() {
    local block=$1 script=$2 expected=$3 text cmd=0 more=
    : >"$script"
    : >"$expected"
    while IFS= read -r text || [ -n "$text" ]; do
        if [ -n "$more" ]; then
            printf '%s\n' "$text" >>"$script"
            [[ $text == *\\ ]] || { more=; printf '} 2>&1\n' >>"$script"; }
        elif [[ $text == '$ '* ]]; then
            cmd=$((cmd + 1))
            printf "echo '@@ command %d'\n{ %s\n" "$cmd" "${text#\$ }" >>"$script"
            printf '@@ command %d\n' "$cmd" >>"$expected"
            if [[ $text == *\\ ]]; then more=yes; else printf '} 2>&1\n' >>"$script"; fi
        else
            printf '%s\n' "$text" >>"$expected"
        fi
    done <"$block"
}

fail_block() {
    echo "FAIL: $1:$2: $3" >&2
    exit 1
}

while read -r i file line kind; do
    block=$work/blocks/$i
    section "$file:$line ($kind block)"
    log=$work/blocks/$i.log
    if [ "$kind" = sh ]; then
        cat "$block"
        if ! (cd "$work/clone" && umask 022 && HOME=$work/home PATH=$work/home/.local/bin:$PATH LC_ALL=C \
            bash -euo pipefail "$block" </dev/null) >"$log" 2>&1; then
            cat "$log" >&2
            fail_block "$file" "$line" "the block failed"
        fi
        tail -n 5 "$log"
    else
        console_split "$block" "$block.sh" "$block.expected"
        if ! (cd "$work/clone" && umask 022 && HOME=$work/home PATH=$work/home/.local/bin:$PATH LC_ALL=C \
            bash -euo pipefail "$block.sh" </dev/null) >"$log" 2>&1; then
            tr -d '\r' <"$log" >&2
            fail_block "$file" "$line" "a command of the transcript failed (the output above ends with it)"
        fi
        tr -d '\r' <"$log" >"$block.actual"
        if ! diff -u --label "$file:$line (as printed)" --label "what it prints" \
            "$block.expected" "$block.actual" >&2; then
            fail_block "$file" "$line" "the transcript differs from what its commands print"
        fi
        echo "$(grep -c '^@@ command ' "$block.expected") commands print what the transcript shows"
    fi
done <"$list"

section "Docs step passed: $n blocks in $((SECONDS - started)) s"
