#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
#
# The documents' commands, run as a reader runs them, in a fresh clone of
# this commit (or, given a folder, in a copy of it: `65-docs.sh TREE`, which
# tests/unit/docs_check_test.sh uses). Fails on the first command that fails, or
# the first transcript that differs, naming its file and line.
#
# What runs, in this order: README.md, then each document it links to, in
# the order of its first link. Only the marked blocks run:
#
#   ```sh run        a script
#   ```console run   a transcript: each "$ " line (with the lines after it
#                    while a line ends in a backslash) is a command, run
#                    with its standard error joined to its standard output;
#                    the lines up to the next "$ " line are what it prints,
#                    byte for byte once carriage returns are taken out
#
# Sessions: every document on that path is one shell session, its blocks
# run one after the other in one bash (`set -euo pipefail`), so that a `cd`
# or an `export` carries over from a block to the next as in a terminal. A
# document that links to another and says in the same sentence that it
# "goes on from here, in the same folder" (README.md: "[usage.md](docs/usage.md)
# goes on from here, in the same folder") makes the other continue its
# session: the other's blocks run in the same bash, after its own. Every
# other document starts a new session in the clone's top folder. A document
# with marked blocks that no such path reaches fails the check.
#
# Environment, the same for every session: the clone's top folder as the
# working folder, HOME one scratch folder (shared by the sessions, as a
# reader's home is), LC_ALL=C, umask 022, PATH as this script was given it
# and nothing else (env -i). Nothing is put on PATH: what a reader must do,
# such as `export PATH=~/.local/bin:$PATH` or a `cd` back, is a command in a
# block. On a fresh clone the check refuses to run when sblimage is on PATH
# already, since it could not then tell whether the documents put it there.
# Standard input is /dev/null.
#
# Any other block is not run. The README's last section says the same for
# its maintainers.
set -euo pipefail
tree=${1:+$(realpath "$1")}
cd "$(dirname "$0")/../.."
. .ci/lib.sh

if [ -z "$tree" ]; then
    # The Cortex-M example's block needs the firmware compiler.
    need_packages cmake:cmake g++:g++ /usr/include/gtest/gtest.h:libgtest-dev \
      arm-none-eabi-gcc:gcc-arm-none-eabi arm-none-eabi-objcopy:binutils-arm-none-eabi
    for p in sblimage sblimage-inspect; do
        if command -v "$p" >/dev/null 2>&1; then
            echo "FAIL: $p is on PATH already ($(command -v "$p")): the check could not tell whether the documents put it there" >&2
            exit 1
        fi
    done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
started=$SECONDS
clone=$work/clone
home=$work/home
mkdir -p "$home" "$work/blocks"

if [ -z "$tree" ]; then
    commit=$(git rev-parse HEAD)
    section "A fresh clone of $commit"
    git clone --quiet --no-checkout "$PWD" "$clone"
    git -C "$clone" checkout --quiet --detach "$commit"
else
    section "A copy of $tree"
    cp -R "$tree" "$clone"
fi
cd "$clone"

# links FILE: the documents FILE links to (Markdown links to a .md file in
# the clone), in order, each once, as paths from the clone's top folder.
links() {
    local dir target
    dir=$(dirname "$1")
    grep -oE '\]\([^)[:space:]]+\.md(#[^)]*)?\)' "$1" | sed -E 's/^\]\(//; s/(#[^)]*)?\)$//' |
        while IFS= read -r target; do
            target=$(realpath -m --relative-to=. "$dir/$target")
            [ -f "$target" ] && printf '%s\n' "$target"
        done | awk '!seen[$0]++'
}

# continued FILE: the documents FILE says go on from it, in the same
# folder, as paths from the clone's top folder.
continued() {
    local dir target
    dir=$(dirname "$1")
    tr -s '\n[:space:]' ' ' <"$1" |
        grep -oE '\]\([^)[:space:]]+\.md(#[^)]*)?\) goes on from here, in the same folder' |
        sed -E 's/^\]\(//; s/(#[^)]*)?\) goes on from here, in the same folder$//' |
        while IFS= read -r target; do
            target=$(realpath -m --relative-to=. "$dir/$target")
            [ -f "$target" ] && printf '%s\n' "$target"
        done
}

# The reading path: the README, then what it links to. session[F] is the
# session (the document that starts it) in which document F runs.
declare -A session=()
path=(README.md)
[ -f README.md ] || { echo "FAIL: no README.md in the clone" >&2; exit 1; }
while IFS= read -r f; do
    [ "$f" = README.md ] || path+=("$f")
done < <(links README.md)
sessions=()
for ((d = 0; d < ${#path[@]}; d++)); do
    f=${path[$d]}
    if [ -z "${session[$f]:-}" ]; then
        session[$f]=$f
        sessions+=("$f")
    fi
    while IFS= read -r g; do
        [ -n "${session[$g]:-}" ] && continue
        session[$g]=${session[$f]}
        # A continuation not linked from the README still runs, in its session.
        printf '%s\n' "${path[@]}" | grep -qxF "$g" || path+=("$g")
    done < <(continued "$f")
done

# The marked blocks, numbered in reading order: the block's lines in
# $work/blocks/N, and a line "N FILE LINE KIND" for it in $work/blocks/list.
n=0
list=$work/blocks/list
: >"$list"
# blocks FILE: appends FILE's marked blocks.
blocks() {
    local f=$1 line=0 inside= kind= out= text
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
}
for f in "${path[@]}"; do blocks "$f"; done
[ "$n" -gt 0 ] || { echo "FAIL: no marked block on the reading path (${path[*]})" >&2; exit 1; }
while IFS= read -r f; do
    [ -n "${session[$f]:-}" ] && continue
    if grep -qE '^```(sh|console) run$' "$f"; then
        echo "FAIL: $f has marked blocks, but neither the README nor a document it sends the reader to links to it" >&2
        exit 1
    fi
done < <(find . -name '*.md' -not -path './.git/*' | sed 's|^\./||' | LC_ALL=C sort)

# console_script N: the commands of transcript N as lines of the session's
# script, each after a marker line "@@ command N.K", and in
# $work/blocks/N.expected what the block shows: those markers and the lines
# each command prints.
console_script() {
    local i=$1 text k=0 more=
    : >"$work/blocks/$i.expected"
    while IFS= read -r text || [ -n "$text" ]; do
        if [ -n "$more" ]; then
            printf '%s\n' "$text"
            [[ $text == *\\ ]] || { more=; printf '} 2>&1\n'; }
        elif [[ $text == '$ '* ]]; then
            k=$((k + 1))
            printf "echo '@@ command %s.%s'\n{ %s\n" "$i" "$k" "${text#\$ }"
            printf '@@ command %s.%s\n' "$i" "$k" >>"$work/blocks/$i.expected"
            if [[ $text == *\\ ]]; then more=yes; else printf '} 2>&1\n'; fi
        else
            printf '%s\n' "$text" >>"$work/blocks/$i.expected"
        fi
    done <"$work/blocks/$i"
}

# part LOG N: the lines the session printed in block N, carriage returns
# taken out.
part() {
    awk -v b="@@ block $2" '$0 == b { on = 1; next } /^@@ (block [0-9]+|end)$/ { on = 0 } on' "$1" | tr -d '\r'
}

number=0
ran=0
for s in "${sessions[@]}"; do
    number=$((number + 1))
    members=()
    for f in "${path[@]}"; do [ "${session[$f]}" = "$s" ] && members+=("$f"); done
    script=$work/session-$number.sh
    log=$script.log
    ids=()
    {
        for f in "${members[@]}"; do
            while read -r i file line kind; do
                [ "$file" = "$f" ] || continue
                ids+=("$i")
                printf "echo '@@ block %s'\n" "$i"
                if [ "$kind" = sh ]; then cat "$work/blocks/$i"; else console_script "$i"; fi
            done <"$list"
        done
        printf "echo '@@ end'\n"
    } >"$script"
    [ ${#ids[@]} -gt 0 ] || continue
    ran=$((ran + 1))
    section "Session: ${members[*]} (${#ids[@]} blocks)"
    status=0
    (cd "$clone" && umask 022 && exec env -i HOME="$home" PATH="$PATH" LC_ALL=C \
        bash -euo pipefail "$script" </dev/null) >"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ] || [ "$(tail -n 1 "$log")" != "@@ end" ]; then
        last=$(sed -n 's/^@@ block \([0-9]*\)$/\1/p' "$log" | tail -n 1)
        [ -n "$last" ] || { cat "$log" >&2; echo "FAIL: session ${members[*]} failed before its first block" >&2; exit 1; }
        read -r _ file line kind < <(grep "^$last " "$list")
        part "$log" "$last" >&2
        if [ "$status" -eq 0 ]; then
            echo "FAIL: $file:$line: the session ended early (status 0, an exit in this block?)" >&2
        elif [ "$kind" = console ]; then
            echo "FAIL: $file:$line: a command of the transcript failed with status $status (the output above ends with it)" >&2
        else
            echo "FAIL: $file:$line: the block failed with status $status" >&2
        fi
        exit 1
    fi
    for i in "${ids[@]}"; do
        read -r _ file line kind < <(grep "^$i " "$list")
        if [ "$kind" = sh ]; then
            echo "-- $file:$line (sh block)"
            part "$log" "$i" | tail -n 3
        else
            part "$log" "$i" >"$work/blocks/$i.actual"
            if ! diff -u --label "$file:$line (as printed)" --label "what it prints" \
                "$work/blocks/$i.expected" "$work/blocks/$i.actual" >&2; then
                echo "FAIL: $file:$line: the transcript differs from what its commands print" >&2
                exit 1
            fi
            echo "-- $file:$line (console block): $(grep -c '^@@ command ' "$work/blocks/$i.expected") commands print what it shows"
        fi
    done
done

section "Docs step passed: $n blocks in $ran shell sessions, in $((SECONDS - started)) s"
