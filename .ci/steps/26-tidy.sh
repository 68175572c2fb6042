#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# clang-tidy with the checks of .clang-tidy (a function's length and its
# cognitive complexity) over every translation unit under src/ of two
# compile databases: the native build's and the windows-x64 cross build's.
# Any finding, in a source or in a header of inc/ or src/, fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

need_packages clang-tidy:clang-tidy x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix

# tidy DB NAME [EXTRA-ARG...]: clang-tidy on the src/ units of compile
# database DB, its findings printed; returns 1 when there is any.
tidy() {
  local db=$1 name=$2 log status=0
  shift 2
  log=$(dirname "$db")/clang-tidy.log
  section "clang-tidy over src/ ($name, $(compile_db_sources "$db" | wc -l) files)"
  compile_db_sources "$db" |
    xargs -P "$(ci_jobs)" -n 1 clang-tidy -p "$(dirname "$db")" --quiet --warnings-as-errors='*' "$@" \
      >"$log" 2>&1 || status=$?
  grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log" || true
  if [ "$status" -ne 0 ] || grep -qE '(warning|error):' "$log"; then
    echo "FAIL: clang-tidy ($name) found:"
    grep -E '(warning|error):' "$log" | sort -u
    return 1
  fi
  echo "clang-tidy ($name): no findings"
}

clang-tidy --version | head -2
failed=0
tidy "$(native_compile_db)" native || failed=1

# The cross build is only configured, for its compile database. clang is
# told the target, and where Debian's MinGW-w64 keeps its C++ headers,
# which clang does not find by itself; the rest it finds for the target.
cmake --preset windows-x64 -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cross=(--extra-arg=--target=x86_64-w64-mingw32 --extra-arg=-nostdinc++)
while read -r dir; do
  cross+=("--extra-arg=-isystem$dir")
done < <(x86_64-w64-mingw32-g++-posix -x c++ -E -v - </dev/null 2>&1 >/dev/null |
  sed -n '/^#include <...>/,/^End of/p' | grep '/include/c++')
tidy build-windows-x64/compile_commands.json windows-x64 "${cross[@]}" || failed=1
exit "$failed"
