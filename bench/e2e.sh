#!/usr/bin/env bash
# End-to-end timing of the tool against cp, whole processes, inputs in the
# page cache, in each of the given folders (by default /dev/shm, a file
# system in memory, and the disk under ${TMPDIR:-/tmp}). For each folder and
# input size it times, in one hyperfine run, the floor and the plain,
# encrypted, factory and development builds of the same input. The floor is
# "cp" in memory and "cp && sync -d" (the copy made durable, as the tool
# makes its outputs) on a disk. From 64M up it also times the checker,
# sblimage-inspect -q on the blocked, factory and (with -k) encrypted images,
# against "cat FILE > /dev/null". It prints each median with its ratio to
# its floor, the time per MiB, and every command's peak RSS (one run under
# /usr/bin/time -f %M) beside the output size.
#
#   bench/e2e.sh [-b BUILD_DIR] [-s "SIZES"] [-d "FOLDERS"] [-r RUNS] [-o RESULTS.tsv]
#
# SIZES are byte counts with an optional K, M or G suffix (default
# "64K 1M 64M 256M 1G"); a size is skipped where the folder lacks room for
# it. Every timed run starts with the outputs removed and, on a disk, the
# disk synced, for the floor and the tool alike.
set -euo pipefail

build=build
sizes="64K 1M 64M 256M 1G"
folders="/dev/shm ${TMPDIR:-/tmp}"
runs=
results=
while getopts "b:s:d:r:o:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    s) sizes=$OPTARG ;;
    d) folders=$OPTARG ;;
    r) runs=$OPTARG ;;
    o) results=$(realpath -m "$OPTARG") ;;
    *) sed -n '2,19p' "$0"; exit 2 ;;
  esac
done

tool=$(realpath -m "$build/sblimage")
inspect=$(realpath -m "$build/sblimage-inspect")
for p in "$tool" "$inspect"; do
  [ -x "$p" ] || { echo "e2e.sh: $p not found; build it first (cmake -S . -B $build && cmake --build $build)" >&2; exit 1; }
done
for cmd in hyperfine /usr/bin/time; do
  command -v "$cmd" >/dev/null || { echo "e2e.sh: $cmd is missing (Debian packages hyperfine, time)" >&2; exit 1; }
done
sync --help 2>/dev/null | grep -q -- '--data' ||
  { echo "e2e.sh: sync -d is missing (GNU coreutils 8.24 or later)" >&2; exit 1; }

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

# Peak RSS in KiB of one run of the command words "$@".
peak_rss() {
  /usr/bin/time -f %M -o rss.txt "$@" > /dev/null 2> time.err || { cat time.err >&2; exit 1; }
  tail -1 rss.txt
}

# Times the commands of the arrays names/cmds (index 0 the floor), prints
# and records the rows. $1 folder kind, $2 size word, $3 input bytes.
time_group() {
  local kind=$1 s=$2 n=$3 r
  r=${runs:-$([ "$n" -le $((1 << 20)) ] && echo 30 || echo 7)}
  hyperfine -N --style none --runs "$r" --warmup 2 --prepare "sh prepare.sh" \
    --export-csv times.csv "${cmds[@]}" > /dev/null 2>hyperfine.err ||
    { cat hyperfine.err >&2; exit 1; }
  mapfile -t medians < <(tail -n +2 times.csv | awk -F, '{print $4}')
  local i rss out target
  for i in "${!cmds[@]}"; do
    sh prepare.sh
    rss=$(peak_rss sh -c "exec ${cmds[$i]}")
    target=${outs[$i]}
    out=0
    [ -n "$target" ] && [ -f "$target" ] && out=$(( $(stat -c %s "$target") / 1024 ))
    awk -v k="$kind" -v s="$s" -v n="$n" -v c="${names[$i]}" -v m="${medians[$i]}" \
        -v ref="${medians[0]}" -v refname="${names[0]}" -v rss="$rss" -v out="$out" -v tsv="$results" 'BEGIN {
      mib = n / 1048576; ratio = m / ref
      printf "%-5s %-6s %-13s %9.4f %6.2f %-7s %9.3f %10.1f %10.1f %9.1f\n", k, s, c, m, ratio, refname, 1000 * m / mib, rss / 1024, out / 1024, (rss - out) / 1024
      if (tsv != "") printf "%s\t%d\t%s\t%.6f\t%.4f\t%s\t%.4f\t%d\t%d\n", k, n, c, m, ratio, refname, 1000 * m / mib, rss, out >> tsv
    }'
  done
}

[ -n "$results" ] && printf 'folder\tsize_bytes\tcommand\tmedian_s\tratio\tfloor\tms_per_MiB\tpeak_rss_KiB\toutput_KiB\n' > "$results"
printf '%-5s %-6s %-13s %9s %6s %-7s %9s %10s %10s %9s\n' where size command median_s ratio floor ms/MiB RSS_MiB out_MiB RSS-out
for folder in $folders; do
  work=$(mktemp -d "$folder/sblimage-e2e.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  cd "$work"
  kind=disk
  [ "$(stat -f -c %T .)" = tmpfs ] && kind=mem
  "$tool" -g key.bin > /dev/null || true  # -g always ends with status 255
  [ -s key.bin ] || { echo "e2e.sh: could not make a key file" >&2; exit 1; }
  head -c 5000 /dev/urandom > sbl_nfc.bin
  if [ $kind = disk ]; then
    printf 'rm -f out_cp out_plain out_enc out_fac out_dev\nsync\n' > prepare.sh
    floor=(cp_sync "sh -c 'cp app.bin out_cp && sync -d out_cp'")
  else
    printf 'rm -f out_cp out_plain out_enc out_fac out_dev\n' > prepare.sh
    floor=(cp "cp app.bin out_cp")
  fi
  for s in $sizes; do
    n=$(bytes_of "$s")
    avail=$(( $(df --output=avail -B1 . | tail -1) ))
    if [ $((n * 7 + (1 << 30))) -gt "$avail" ]; then
      echo "$folder $s: skipped, $((avail >> 20)) MiB free is not enough" >&2
      continue
    fi
    make_app "$n" app.bin
    cat app.bin > /dev/null  # into the page cache
    names=("${floor[0]}" plain encrypted factory development)
    cmds=("${floor[1]}" "$tool app.bin out_plain" "$tool -e key.bin app.bin out_enc"
          "$tool -f key.bin app.bin out_fac" "$tool -d key.bin app.bin out_dev")
    outs=(out_cp out_plain out_enc out_fac out_dev)
    time_group $kind "$s" "$n"
    if [ "$n" -ge $((64 << 20)) ]; then
      # The checker reads the images just made, from the page cache.
      "$tool" app.bin img_plain > /dev/null
      "$tool" -e key.bin app.bin img_enc > /dev/null
      "$tool" -f key.bin app.bin img_fac > /dev/null
      cat img_plain img_enc img_fac > /dev/null
      # Each check against cat of the image it reads.
      for pair in "check_blocked img_plain" "check_factory img_fac" "check_encrypted img_enc"; do
        set -- $pair
        key=$([ "$2" = img_plain ] && echo "" || echo "-k key.bin")
        names=(cat "$1")
        cmds=("sh -c 'cat $2 > /dev/null'" "$inspect -q $key $2")
        outs=("" "")
        time_group $kind "$s" "$n"
      done
      rm -f img_plain img_enc img_fac
    fi
    rm -f app.bin out_cp out_plain out_enc out_fac out_dev
  done
  cd /
  rm -rf "$work"
done
