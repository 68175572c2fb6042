#!/usr/bin/env bash
# End-to-end timing of the tool against cp, whole processes, inputs in the
# page cache. For each input size it times, in one hyperfine run, cp and the
# plain, encrypted and factory builds of the same input, then prints each
# median with its ratio to cp, the time per MiB, and the peak RSS of each
# build (from /usr/bin/time -v) beside the output size.
#
#   bench/e2e.sh [-b BUILD_DIR] [-s "SIZES"] [-r RUNS] [-o RESULTS.tsv]
#
# SIZES are byte counts with an optional K, M or G suffix (default
# "64K 1M 64M 256M 1G"); a size is skipped when the disk lacks room for it.
# Every timed run starts with the outputs removed and the disk synced, for
# cp and the tool alike.
set -euo pipefail

build=build
sizes="64K 1M 64M 256M 1G"
runs=
results=
while getopts "b:s:r:o:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    s) sizes=$OPTARG ;;
    r) runs=$OPTARG ;;
    o) results=$(realpath -m "$OPTARG") ;;
    *) sed -n '2,13p' "$0"; exit 2 ;;
  esac
done

tool=$(realpath -m "$build/sblimage")
[ -x "$tool" ] || { echo "e2e.sh: $tool not found; build it first (cmake -S . -B $build && cmake --build $build)" >&2; exit 1; }
for cmd in hyperfine /usr/bin/time; do
  command -v "$cmd" >/dev/null || { echo "e2e.sh: $cmd is missing (Debian packages hyperfine, time)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/sblimage-e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

bytes_of() {
  local n=${1%[KMG]}
  case $1 in
    *K) echo $((n << 10)) ;; *M) echo $((n << 20)) ;; *G) echo $((n << 30)) ;; *) echo "$n" ;;
  esac
}

# An application of $1 bytes: random, with a valid header at byte 192
# (marker, version 1.2, revision 3).
make_app() {
  head -c "$1" /dev/urandom > "$2"
  printf '\xa5\xa5\xed\xfe\0\0\0\0\0\0\0\0\0\0\0\0\x02\0\x01\0\x03\0\0\0' |
    dd of="$2" bs=1 seek=192 conv=notrunc status=none
}

"$tool" -g key.bin > /dev/null || true  # -g always ends with status 255
[ -s key.bin ] || { echo "e2e.sh: could not make a key file" >&2; exit 1; }
head -c 5000 /dev/urandom > sbl_nfc.bin
printf 'rm -f out_cp out_plain out_enc out_fac\nsync\n' > prepare.sh

[ -n "$results" ] && printf 'size_bytes\tcommand\tmedian_s\tratio_to_cp\tms_per_MiB\tpeak_rss_KiB\toutput_KiB\n' > "$results"
printf '%-8s %-10s %10s %8s %10s %12s %12s %10s\n' size command median_s vs_cp ms/MiB peak_RSS_MiB output_MiB RSS-out
for s in $sizes; do
  n=$(bytes_of "$s")
  avail=$(( $(df --output=avail -B1 . | tail -1) ))
  if [ $((n * 6 + (1 << 30))) -gt "$avail" ]; then
    echo "$s: skipped, $((avail >> 20)) MiB free on the disk is not enough" >&2
    continue
  fi
  make_app "$n" app.bin
  cat app.bin > /dev/null  # into the page cache
  r=${runs:-$([ "$n" -le $((1 << 20)) ] && echo 30 || echo 7)}
  names=(cp plain encrypted factory)
  cmds=("cp app.bin out_cp" "$tool app.bin out_plain" "$tool -e key.bin app.bin out_enc"
        "$tool -f key.bin app.bin out_fac")
  hyperfine -N --style none --runs "$r" --warmup 2 --prepare "sh prepare.sh" \
    --export-csv times.csv "${cmds[@]}" > /dev/null 2>hyperfine.err ||
    { cat hyperfine.err >&2; exit 1; }
  mapfile -t medians < <(tail -n +2 times.csv | awk -F, '{print $4}')
  cp_median=${medians[0]}
  for i in 0 1 2 3; do
    rss=0 out=0
    if [ "$i" -gt 0 ]; then
      rm -f out_plain out_enc out_fac
      # shellcheck disable=SC2086
      /usr/bin/time -v ${cmds[$i]} > /dev/null 2> time.txt || { cat time.txt >&2; exit 1; }
      rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' time.txt)
      out=$(( $(stat -c %s "$(echo ${cmds[$i]} | awk '{print $NF}')") / 1024 ))
    fi
    awk -v s="$s" -v n="$n" -v c="${names[$i]}" -v m="${medians[$i]}" -v cpm="$cp_median" \
        -v rss="$rss" -v out="$out" -v tsv="$results" 'BEGIN {
      mib = n / 1048576; ratio = m / cpm
      if (rss > 0) printf "%-8s %-10s %10.4f %8.2f %10.3f %12.1f %12.1f %10.1f\n", s, c, m, ratio, 1000 * m / mib, rss / 1024, out / 1024, (rss - out) / 1024
      else printf "%-8s %-10s %10.4f %8.2f %10.3f %12s %12s %10s\n", s, c, m, ratio, 1000 * m / mib, "-", "-", "-"
      if (tsv != "") printf "%d\t%s\t%.6f\t%.4f\t%.4f\t%d\t%d\n", n, c, m, ratio, 1000 * m / mib, rss, out >> tsv
    }'
  done
  rm -f app.bin out_cp out_plain out_enc out_fac
done
