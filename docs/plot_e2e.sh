#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Plots time per MiB against input size for the floor (cp in memory, cp &&
# sync -d on the disk) and each build, one panel per folder, from the table
# that bench/e2e.sh -o writes.
#   docs/plot_e2e.sh RESULTS.tsv OUTPUT.png
set -euo pipefail
tsv=${1:?results table from bench/e2e.sh -o}
png=${2:?output PNG}
command -v gnuplot >/dev/null || { echo "plot_e2e.sh: gnuplot is missing (Debian package gnuplot-nox)" >&2; exit 1; }
data=$(mktemp)
trap 'rm -f "$data"' EXIT
commands="floor plain encrypted factory development"
# One block per folder and command, separated by two blank lines, for
# gnuplot's index: mem first, then disk.
for k in mem disk; do
  for c in $commands; do
    awk -F'\t' -v k="$k" -v c="$c" 'NR > 1 && $1 == k && ($3 == c || (c == "floor" && $3 == $6 && $3 != "cat")) {print $2 / 1048576, $7}' "$tsv"
    printf '\n\n'
  done
done > "$data"
gnuplot <<GP
set terminal png size 1300,560 font ",11"
set output "$png"
set multiplot layout 1,2 title "Whole-process time per MiB of input (median), input in the page cache"
set xlabel "input size (MiB)"
set ylabel "ms per MiB"
set logscale xy
set grid
set key top right
do for [p=0:1] {
  set title (p == 0 ? "in memory (/dev/shm), floor: cp" : "on the disk, durable, floor: cp, then sync -d")
  plot "$data" index 5*p+0 with linespoints lw 2 title "floor", \
       "$data" index 5*p+1 with linespoints lw 2 title "plain blocked build", \
       "$data" index 5*p+2 with linespoints lw 2 title "encrypted build (-e)", \
       "$data" index 5*p+3 with linespoints lw 2 title "factory build (-f)", \
       "$data" index 5*p+4 with linespoints lw 2 title "development build (-d)"
}
unset multiplot
GP
