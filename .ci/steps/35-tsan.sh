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
