#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Builds the benchmarks and runs them once, briefly, as a smoke test: the
# figures are printed, and e2e.sh marks each goal held or not, but no figure
# fails the step. The large sizes (64M and up) stay out of CI.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

need_packages /usr/include/benchmark/benchmark.h:libbenchmark-dev /usr/include/zlib.h:zlib1g-dev \
  hyperfine:hyperfine /usr/bin/time:time openssl:openssl
# ISA-L only adds a column to the comparison; the benchmark builds without it.
need_packages /usr/include/isa-l/crc.h:libisal-dev || echo "ISA-L not installable: comparing with zlib and the byte loop only"

jobs=$(ci_jobs 4)

cmake -S . -B build-bench -DSBLIMAGE_BENCH=ON -DSBLIMAGE_TESTS=OFF -DSBLIMAGE_WERROR=ON
cmake --build build-bench --parallel "$jobs"
./build-bench/bench/sblimage_bench --benchmark_min_time=0.01
bench/e2e.sh -b build-bench -s "64K 1M 4M" -r 3
# A small production batch: sblimage-provision against the shell loop and
# the floor of durable writes, one round.
need_packages bc:bc taskset:util-linux
bench/provision.sh -b build-bench -n 200 -r 1
