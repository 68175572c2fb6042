#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Fuzzing: replays the seed corpus of every fuzz target under g++ with the
# sanitizers, then builds the libFuzzer targets with clang and runs each for
# a bounded time. Any crash, leak, sanitizer report or broken invariant
# fails the step. FUZZ_SECONDS sets the time per target (default 60).
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

need_packages clang++-14:clang-14
# libFuzzer's runtime, wherever this clang keeps its runtimes.
fuzzer_rt=$(clang++-14 -print-file-name=libclang_rt.fuzzer-x86_64.a)
[ -e "$fuzzer_rt" ] || fuzzer_rt=$(clang++-14 --print-runtime-dir)/libclang_rt.fuzzer-x86_64.a
[ -e "$fuzzer_rt" ] || need_packages "$fuzzer_rt:libclang-rt-14-dev"

seconds=${FUZZ_SECONDS:-60}
jobs=$(ci_jobs 4)
targets=(blocked header factory report text getopt cmdline inspect_file against)
# Longest input per target: the factory's must hold an SBL past 8192 bytes,
# the inspector's a factory-style image past its header at 8384, the text
# reader's some two hundred records; a command line is a few words.
declare -A max_len=([blocked]=4096 [header]=4096 [factory]=10240 [report]=10240 [text]=8192
                    [getopt]=512 [cmdline]=64 [inspect_file]=10240 [against]=20000)

section "Fuzz corpus replay (g++, AddressSanitizer and UndefinedBehaviorSanitizer)"
cmake -S . -B build-replay -DSBLIMAGE_FUZZ=ON -DSBLIMAGE_TESTS=OFF -DSBLIMAGE_SANITIZE=ON \
  -DSBLIMAGE_WERROR=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-replay --parallel "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-replay --output-on-failure

section "Fuzz targets (clang, libFuzzer)"
CXX=clang++-14 cmake -S . -B build-fuzz -DSBLIMAGE_FUZZ=ON -DSBLIMAGE_TESTS=OFF \
  -DSBLIMAGE_SANITIZE=ON -DSBLIMAGE_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz --parallel "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-fuzz --output-on-failure

failed=0
summary=()
for t in "${targets[@]}"; do
  section "Fuzzing $t for ${seconds}s"
  work=build-fuzz/fuzz-work/$t
  rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
  log=$work/fuzz.log
  # New inputs go to the working corpus; the committed seeds are only read.
  status=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${max_len[$t]}" \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
    "$work/corpus" "fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  tail -n 4 "$log"
  if [ "$status" -ne 0 ] || grep -qE 'ERROR: (Address|Leak|Undefined)Sanitizer|runtime error:|invariant failed|Test unit written' "$log"; then
    echo "FAIL: fuzz_$t (status $status); see $log and $work/artifacts"
    grep -E 'ERROR|runtime error|invariant failed|SUMMARY' "$log" | head -20 || true
    failed=1
  fi
  summary+=("fuzz_$t: ${runs:-?} executions in ${seconds}s, status $status")
done

section "Fuzzing summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
