#!/usr/bin/env bash
# Plots time per MiB against input size for cp and each build, from the
# table that bench/e2e.sh -o writes.
#   docs/plot_e2e.sh RESULTS.tsv OUTPUT.png
set -euo pipefail
tsv=${1:?results table from bench/e2e.sh -o}
png=${2:?output PNG}
command -v gnuplot >/dev/null || { echo "plot_e2e.sh: gnuplot is missing (Debian package gnuplot-nox)" >&2; exit 1; }
data=$(mktemp)
trap 'rm -f "$data"' EXIT
# One block per command, separated by two blank lines, for gnuplot's index.
for c in cp plain encrypted factory; do
  awk -F'\t' -v c="$c" 'NR > 1 && $2 == c {print $1 / 1048576, $5}' "$tsv"
  printf '\n\n'
done > "$data"
gnuplot <<GP
set terminal png size 900,560 font ",11"
set output "$png"
set title "Whole-process time per MiB of input (median), input in the page cache"
set xlabel "input size (MiB)"
set ylabel "ms per MiB"
set logscale xy
set grid
set key top right
plot "$data" index 0 with linespoints lw 2 title "cp", \
     "$data" index 1 with linespoints lw 2 title "plain blocked build", \
     "$data" index 2 with linespoints lw 2 title "encrypted build (-e)", \
     "$data" index 3 with linespoints lw 2 title "factory build (-f)"
GP
