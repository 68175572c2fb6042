#!/usr/bin/env bash
# The README's first command: builds the sample's blocked image and verifies
# it with sblimage-inspect, which fails the target when any check fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build && cmake --build build --parallel --target demo
