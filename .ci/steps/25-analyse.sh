#!/usr/bin/env bash
# Static analysis: cppcheck over src/ must report nothing. Suppressions go
# inline (cppcheck-suppress) with a one-line reason, for real false positives only.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

need_packages cppcheck:cppcheck

# The Windows implementation is left out: its headers are not on this
# machine, and it defines the same platform types as the POSIX one.
section "cppcheck over src/"
cppcheck --version
cppcheck --enable=warning,style,performance,portability --std=c++20 --language=c++ \
  -I inc/platform -I inc/format -I inc/crypto -I inc/builders -I inc/inspector -I inc/programs \
  -I src/platform/posix -i src/platform/windows --inline-suppr --error-exitcode=1 --quiet src/
echo "cppcheck: no findings"
