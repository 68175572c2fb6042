#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
#
# The documents' check (.ci/steps/65-docs.sh) on small trees of documents:
# it runs them as one reader in one terminal would, so a README whose blocks
# work only each in a new shell fails, and the fixed one passes.
# Usage: docs_check_test.sh path/to/65-docs.sh
set -u
check=${1:?usage: docs_check_test.sh DOCS_CHECK_SCRIPT}
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failed=0
fence='```'

# A README that leaves the reader in ~/try, then copies from the clone.
separate_shells() {
    cat >README.md <<EOF
# t
${fence}console run
\$ mkdir -p ~/try && cp data.txt ~/try/ && cd ~/try
\$ cat data.txt
hello
${fence}

${fence}sh run
cp README.md ~/readme.md
${fence}
EOF
    echo hello >data.txt
}
# The same README with the way back a command of its own.
one_terminal() {
    separate_shells
    sed -i 's|^cp README.md|cd ~- \&\& &|' README.md
}
# A program installed in ~/.local/bin, run without putting it on PATH.
path_left_alone() {
    cat >README.md <<EOF
${fence}sh run
mkdir -p ~/.local/bin && printf '#!/bin/sh\necho hi\n' >~/.local/bin/hi && chmod +x ~/.local/bin/hi
${fence}
${fence}console run
\$ hi
hi
${fence}
EOF
}
# The same, with the export a command of its own: it carries over.
path_exported() {
    path_left_alone
    sed -i 's|^mkdir -p ~/.local/bin.*|&\nexport PATH=~/.local/bin:$PATH|' README.md
}
# The environment is the documented one and nothing else.
environment() {
    cat >README.md <<EOF
${fence}console run
\$ umask; echo "\$LC_ALL \${LEAKED:-unset}"; pwd | grep -c clone
0022
C unset
1
\$ env | cut -d= -f1 | grep -vx -e HOME -e PATH -e LC_ALL -e PWD -e OLDPWD -e SHLVL -e _ || echo none
none
${fence}
EOF
}
# A second document that continues the README's session in ~/try.
continued() {
    mkdir docs
    cat >README.md <<EOF
${fence}sh run
mkdir -p ~/try && cd ~/try && touch here
${fence}
[more](docs/more.md) goes on from
here, in the same folder.
EOF
    printf '%s\n' "${fence}sh run" 'test -e here' "$fence" >docs/more.md
}
# The same document, linked without saying so: a new session in the clone.
not_continued() {
    continued
    sed -i 's/ goes on from$/ is more./; /^here, in the same folder.$/d' README.md
}
transcript_differs() {
    printf '%s\n' "${fence}console run" '$ echo one' 'two' "$fence" >README.md
}
unlinked() {
    printf '%s\n' "${fence}sh run" 'true' "$fence" >README.md
    mkdir docs
    printf '%s\n' "${fence}sh run" 'true' "$fence" >docs/lost.md
}
# A block that ends the session would hide the blocks after it.
exits_early() {
    printf '%s\n' "${fence}sh run" 'exit 0' "$fence" "${fence}sh run" 'false' "$fence" >README.md
}

# FIXTURE|EXPECTED: "pass", or how the FAIL line the check must print begins.
cases=(
    "separate_shells|FAIL: README.md:8: the block failed with status 1"
    "one_terminal|pass"
    "path_left_alone|FAIL: README.md:4: a command of the transcript failed with status 127"
    "path_exported|pass"
    "environment|pass"
    "continued|pass"
    "not_continued|FAIL: docs/more.md:1: the block failed with status 1"
    "transcript_differs|FAIL: README.md:1: the transcript differs from what its commands print"
    "unlinked|FAIL: docs/lost.md has marked blocks, but neither the README nor a document it sends the reader to links to it"
    "exits_early|FAIL: README.md:1: the session ended early (status 0, an exit in this block?)"
)
for c in "${cases[@]}"; do
    name=${c%%|*}
    want=${c#*|}
    tree=$work/$name
    mkdir -p "$tree"
    (cd "$tree" && "$name")
    status=0
    LEAKED=yes bash "$check" "$tree" >"$work/$name.log" 2>&1 || status=$?
    if [ "$want" = pass ]; then
        if [ "$status" -ne 0 ]; then
            echo "FAIL: $name: the check failed, expected it to pass:"
            cat "$work/$name.log"
            failed=1
        fi
    elif [ "$status" -eq 0 ]; then
        echo "FAIL: $name: the check passed, expected: $want"
        failed=1
    elif ! awk -v w="$want" 'index($0, w) == 1 { found = 1 } END { exit !found }' "$work/$name.log"; then
        echo "FAIL: $name: expected a line beginning \"$want\" in:"
        cat "$work/$name.log"
        failed=1
    fi
done
[ "$failed" -eq 0 ] && echo "${#cases[@]} trees checked as expected"
exit "$failed"
