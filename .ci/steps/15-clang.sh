#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
#
# The whole project built with Clang as .ci/run builds it with g++: the
# programs, the tests, the fuzz targets (libFuzzer programs and corpus
# replays) and the benchmark, warnings as errors, and the same ctest suite.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

need_packages clang++-14:clang-14 /usr/include/gtest/gtest.h:libgtest-dev \
  /usr/include/benchmark/benchmark.h:libbenchmark-dev /usr/include/zlib.h:zlib1g-dev
fuzzer_rt=$(clang++-14 -print-file-name=libclang_rt.fuzzer-x86_64.a)
[ -e "$fuzzer_rt" ] || fuzzer_rt=$(clang++-14 --print-runtime-dir)/libclang_rt.fuzzer-x86_64.a
[ -e "$fuzzer_rt" ] || need_packages "$fuzzer_rt:libclang-rt-14-dev"

jobs=$(ci_jobs)

section "Clang: build, warnings as errors"
rm -rf build-clang
CXX=clang++-14 cmake -S . -B build-clang -DSBLIMAGE_WERROR=ON -DSBLIMAGE_FUZZ=ON -DSBLIMAGE_BENCH=ON
grep -q '^CMAKE_CXX_COMPILER:FILEPATH=.*clang++-14$' build-clang/CMakeCache.txt ||
  { echo "FAIL: build-clang is not configured with Clang"; exit 1; }
cmake --build build-clang --parallel "$jobs"

section "Clang: the tests"
ctest --test-dir build-clang --output-on-failure --no-tests=error --parallel "$jobs"
