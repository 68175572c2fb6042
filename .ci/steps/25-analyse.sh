#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Static analysis: cppcheck over src/ must report nothing. Suppressions go
# inline (cppcheck-suppress) with a one-line reason, for real false positives only.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

need_packages cppcheck:cppcheck

# The files, include folders and definitions are the native build's, from
# its compile database: the Windows implementation is not in it (its
# headers are not on this machine). cppcheck sees no compiler's predefined
# macros, so those the sources test (_WIN32, __x86_64__, __GLIBC__, ...) are
# handed over with the values of the build's own compiler.
db=$(native_compile_db)
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/CMakeCache.txt)
tested=$(grep -rhoE 'defined\(_[A-Za-z0-9_]+' src inc | sed 's/^defined(//' | sort -u | paste -sd'|')
mapfile -t predefined < <(printf '#include <cstddef>\n' | "$cxx" -std=c++20 -dM -E -x c++ - |
  awk -v re="^($tested)\$" '$1 == "#define" && $2 ~ re { print "-D" $2 "=" $3 }')

section "cppcheck over src/"
cppcheck --version
echo "predefined: ${predefined[*]}"
cppcheck --enable=warning,style,performance,portability --std=c++20 --language=c++ \
  --project="$db" --file-filter='src/*' "${predefined[@]}" -j "$(ci_jobs)" \
  --inline-suppr --error-exitcode=1 --quiet
echo "cppcheck: no findings"
