#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# ThreadSanitizer over the checker's threads: the chunks decrypted and
# digested on worker threads and the SHA-256 hashed on its own, beside the
# thread that reads the file, and the ranges of a large file read at once. Builds only the checker's in-process stream tests
# with -fsanitize=thread and runs them; any report of a
# data race fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

jobs=$(ci_jobs)
flags="-fsanitize=thread -fno-omit-frame-pointer"

section "The checker's tests under ThreadSanitizer"
cmake -S . -B build-tsan -DSBLIMAGE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread
cmake --build build-tsan --parallel "$jobs" --target inspect_stream_test inspect_fault_test
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build-tsan/tests/inspect_stream_test
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build-tsan/tests/inspect_fault_test

section "sblimage-provision's jobs under ThreadSanitizer"
# A batch made on eight jobs, the same batch again (every image read back and
# kept) and its updates: the pool, the clean-up slots, the manifest's
# shared writes and the builders and checks run side by side.
cmake --build build-tsan --parallel "$jobs" --target sblimage-provision
tsan_work=$(mktemp -d)
trap 'rm -rf "$tsan_work"' EXIT
seq -f 'dev-%04g' 1 120 >"$tsan_work/devices.txt"
head -c 4096 /dev/zero >"$tsan_work/sbl.bin"
for run in factory again update; do
    case $run in
    update) args=(--update "$tsan_work/devices.txt" examples/app.bin "$tsan_work/out") ;;
    *) args=("$tsan_work/devices.txt" examples/app.bin "$tsan_work/sbl.bin" "$tsan_work/out") ;;
    esac
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        build-tsan/sblimage-provision --jobs=8 --quiet "${args[@]}" || fail "the $run run failed under ThreadSanitizer"
done
[ "$(wc -l <"$tsan_work/out/manifest.jsonl")" -eq 240 ] || fail "the manifest does not hold 240 lines"
echo "sblimage-provision: 120 devices on 8 jobs, re-run and updated, no report"
