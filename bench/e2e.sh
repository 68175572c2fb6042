#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# End-to-end timing of the tool against cp, whole processes, inputs in the
# page cache, in each of the given folders (by default /dev/shm, a file
# system in memory, and the disk under ${TMPDIR:-/tmp}). For each folder and
# input size it times, in one group, the floor and the plain, encrypted,
# factory and development builds of the same input. The floor is "cp" in
# memory and "cp && sync -d" (the copy made durable, as the tool makes its
# outputs) on a disk. From 1M up it also times the checker on the blocked,
# factory and (with -k) encrypted images: sblimage-inspect -q and the full
# report (which hashes the file with SHA-256), against "cat FILE > /dev/null"
# and "openssl dgst -sha256 FILE" (where openssl is installed). Before the
# folders it times the start-up: "sblimage -v" and "sblimage-inspect -V"
# against an empty static C program.
#
# Besides cp, cat and openssl, small C programs built here with the system's
# cc (-static -O2, in a scratch folder) are timed as floors: the empty
# program, one that copies with copy_file_range (cfr, in memory) and one that
# also fsyncs the file and its folder (cfr_fsync, on a disk, as the tool
# syncs its outputs). Without a static C library the empty program is left
# out and the copiers are linked dynamically; each is said on stderr.
#
# Each group runs in interleaved rounds: one round runs every command once,
# so a change of the machine's load hits every command alike; the medians
# are over the rounds. It prints each median with its ratio to the group's
# floor and to the second floor (cfr, cfr_fsync or openssl), the time per
# MiB, every command's peak RSS (one run under /usr/bin/time -f %M) beside
# the output size, and the goal of the row, if it has one, with "held" or
# "NOT" ("n/m": not measured here). The goals are figures to read, never a
# reason to fail: the script's exit status says only whether it ran.
#
#   bench/e2e.sh [-b BUILD_DIR] [-s "SIZES"] [-d "FOLDERS"] [-r RUNS] [-o RESULTS.tsv]
#
# SIZES are byte counts with an optional K, M or G suffix (default
# "64K 1M 4M 64M 256M 1G"); a size is skipped where the folder lacks room for
# it. RUNS is the number of rounds (default 30 up to 1M, 7 above). Every
# timed run starts with the outputs removed and, on a disk, the disk synced,
# for the floors and the tool alike.
set -euo pipefail

build=build
sizes="64K 1M 4M 64M 256M 1G"
folders="/dev/shm ${TMPDIR:-/tmp}"
runs=
results=
ignore=
while getopts "b:s:d:r:o:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    s) sizes=$OPTARG ;;
    d) folders=$OPTARG ;;
    r) runs=$OPTARG ;;
    o) results=$(realpath -m "$OPTARG") ;;
    *) sed -n '2,37p' "$0"; exit 2 ;;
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
openssl=
if command -v openssl >/dev/null && openssl dgst -sha256 /dev/null > /dev/null 2>&1; then
  openssl=$(command -v openssl)
else
  echo "e2e.sh: no working openssl command (Debian package openssl): the report rows have no SHA-256 floor" >&2
fi
cores=$(nproc 2>/dev/null || echo 1)

work=
scratch=$(mktemp -d "${TMPDIR:-/tmp}/sblimage-floors.XXXXXX")
trap 'rm -rf "$scratch" ${work:+"$work"}' EXIT

# The C floors. empty, copy and copy_sync are left unset where they could
# not be built.
empty= copy= copy_sync=
build_floors() {
  local cc=${CC:-cc} static=-static
  if ! command -v "$cc" >/dev/null; then
    echo "e2e.sh: no C compiler ($cc): the C floors are not timed" >&2
    return 0
  fi
  printf 'int main(void) { return 0; }\n' > "$scratch/empty.c"
  cat > "$scratch/copy.c" <<'C'
/* Copies SRC to DST (created or truncated) with copy_file_range alone; with
   DURABLE it also syncs DST and its folder. Every failure is an exit 1. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int fail(const char *what, const char *name) {
    fprintf(stderr, "copy: %s %s: %s\n", what, name, strerror(errno));
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: copy SRC DST\n");
        return 2;
    }
    int in = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail("cannot open", argv[1]);
    struct stat st;
    if (fstat(in, &st) != 0) return fail("cannot stat", argv[1]);
    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return fail("cannot create", argv[2]);
    off_t left = st.st_size;
    while (left > 0) {
        ssize_t n = copy_file_range(in, NULL, out, NULL, (size_t)left, 0);
        if (n < 0) return fail("copy_file_range into", argv[2]);
        if (n == 0) {
            errno = EIO;
            return fail("source ended early:", argv[1]);
        }
        left -= n;
    }
#ifdef DURABLE
    if (fsync(out) != 0) return fail("cannot sync", argv[2]);
#endif
    if (close(out) != 0) return fail("cannot close", argv[2]);
    close(in);
#ifdef DURABLE
    char *path = strdup(argv[2]);
    if (path == NULL) return fail("out of memory for", argv[2]);
    const char *folder = dirname(path);
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail("cannot open folder", folder);
    if (fsync(dir) != 0) return fail("cannot sync folder", folder);
    close(dir);
    free(path);
#endif
    return 0;
}
C
  if "$cc" -static -O2 -o "$scratch/empty" "$scratch/empty.c" 2> "$scratch/cc.err"; then
    empty=$scratch/empty
  else
    echo "e2e.sh: $cc -static fails (no static C library? Debian package libc6-dev): the empty static C program is not timed, start-up is compared with cp --version only, and the copiers are linked dynamically" >&2
    static=
  fi
  if "$cc" $static -O2 -o "$scratch/copy" "$scratch/copy.c" 2> "$scratch/cc.err" &&
     "$cc" $static -O2 -DDURABLE -o "$scratch/copy_sync" "$scratch/copy.c" 2>> "$scratch/cc.err"; then
    copy=$scratch/copy
    copy_sync=$scratch/copy_sync
  else
    echo "e2e.sh: the copy_file_range programs do not build, so they are not timed:" >&2
    cat "$scratch/cc.err" >&2
  fi
}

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

# Peak RSS in KiB of one run of the command words "$@"; a failing command
# is an error unless $ignore is set.
peak_rss() {
  /usr/bin/time -f %M -o rss.txt "$@" > /dev/null 2> time.err || [ -n "$ignore" ] ||
    { cat time.err >&2; exit 1; }
  tail -1 rss.txt
}

# The goal of a row, as three or four words: the bound on the time ratio
# ("-" for none), the floor it is a ratio to, the bound on peak RSS ("-",
# "out+4M" or "8M"), and "n/m" where the time goal cannot be measured on
# this machine (a goal whose floor was not timed is not measured either).
# $1 folder kind, $2 input bytes, $3 command name. The figures are the goals
# the project set; a size not named has no time goal, and the checker's time
# goals hold for the memory folder only, where they were set.
goal_of() {
  local kind=$1 n=$2 c=$3 K=1024 M=1048576
  case $kind/$c in
    start/sblimage_-v | start/inspect_-V)
      echo "1.2 empty_c -" ;;
    mem/plain | mem/encrypted | mem/factory | mem/development)
      case $n/$c in
        $((64 * K))/*) echo "0.8 cp -" ;;
        $M/plain | $M/factory) echo "0.85 cp -" ;;
        $M/encrypted) echo "1.0 cp -" ;;
        # 4 MiB: no slower than the highest of the two passes measured
        # before the blocked builds read their input in one piece.
        $((4 * M))/plain) echo "1.03 cp -" ;;
        $((4 * M))/factory) echo "0.86 cp -" ;;
        $((4 * M))/encrypted) echo "1.41 cp -" ;;
        $((64 * M))/plain | $((256 * M))/plain) echo "2.3 cp out+4M" ;;
        $((64 * M))/encrypted | $((256 * M))/encrypted) echo "2.8 cp out+4M" ;;
        $((64 * M))/factory | $((256 * M))/factory) echo "1.9 cp out+4M" ;;
        $((64 * M))/development | $((256 * M))/development) echo "- - out+4M" ;;
        *) echo "- - -" ;;
      esac ;;
    disk/plain | disk/encrypted | disk/factory | disk/development)
      if [ "$n" -ge $((64 * K)) ] && [ "$n" -le $((4 * M)) ]; then echo "1.0 cp_sync -"
      elif [ "$n" -eq $((64 * M)) ] || [ "$n" -eq $((256 * M)) ]; then echo "- - out+4M"
      else echo "- - -"; fi ;;
    */check_blocked | */check_factory | */check_encrypted | */report_*)
      local t=- f=- nm=
      if [ "$kind" = mem ]; then
        case $c in
          report_*)
            if [ "$n" -ge $M ] && [ "$n" -le $((1024 * M)) ]; then
              t=1.2 f=openssl
            fi ;;
          check_encrypted)
            f=cat
            if [ "$n" -eq $M ]; then t=1.3
            elif [ "$n" -eq $((256 * M)) ] || [ "$n" -eq $((1024 * M)) ]; then
              t=1.5
              [ "$cores" -ge 4 ] || nm=n/m
            fi ;;
          *)
            f=cat
            if [ "$n" -eq $M ]; then t=0.9
            elif [ "$n" -eq $((256 * M)) ] || [ "$n" -eq $((1024 * M)) ]; then t=1.0; fi ;;
        esac
      fi
      [ "$t" = - ] && f=-
      echo "$t $f 8M $nm" ;;
    *) echo "- - -" ;;
  esac
}

# Times the commands of the arrays names/cmds (index 0 the floor, index
# $second the second floor, -1 for none) in interleaved rounds, prints and
# records the rows. $1 folder kind, $2 size word, $3 input bytes, $4 the
# second floor's index, $5 the command run before each timed run.
time_group() {
  local kind=$1 s=$2 n=$3 second=$4 prepare=$5 r round i warm
  r=${runs:-$([ "$n" -le $((1 << 20)) ] && echo 30 || echo 7)}
  rm -f times.*.txt
  for ((round = 0; round < r; round++)); do
    warm=0
    [ "$round" -eq 0 ] && warm=2
    hyperfine -N ${ignore:+-i} --style none --runs 1 --warmup "$warm" --prepare "$prepare" \
      --export-csv times.csv "${cmds[@]}" > /dev/null 2> hyperfine.err ||
      { cat hyperfine.err >&2; exit 1; }
    # One line a command, in the order given; the median is the 5th field
    # from the end (a command may hold commas).
    [ "$(tail -n +2 times.csv | wc -l)" -eq "${#cmds[@]}" ] ||
      { echo "e2e.sh: hyperfine wrote no time for some command" >&2; exit 1; }
    tail -n +2 times.csv | awk -F, '{print $(NF - 4) >> ("times." (NR - 1) ".txt")}'
  done
  local medians=()
  for i in "${!cmds[@]}"; do
    medians[i]=$(sort -g "times.$i.txt" | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')
  done
  local rss out target goal m2 name2
  m2=0 name2=-
  if [ "$second" -ge 0 ]; then m2=${medians[$second]} name2=${names[$second]}; fi
  for i in "${!cmds[@]}"; do
    sh -c "$prepare"
    rss=$(peak_rss sh -c "exec ${cmds[$i]}")
    target=${outs[$i]}
    out=0
    [ -n "$target" ] && [ -f "$target" ] && out=$(( $(stat -c %s "$target") / 1024 ))
    goal=$(goal_of "$kind" "$n" "${names[$i]}")
    awk -v k="$kind" -v s="$s" -v n="$n" -v c="${names[$i]}" -v m="${medians[$i]}" \
        -v ref="${medians[0]}" -v refname="${names[0]}" -v ref2="$m2" -v ref2name="$name2" \
        -v rss="$rss" -v out="$out" -v goal="$goal" -v tsv="$results" 'BEGIN {
      mib = n / 1048576; ratio = m / ref
      ratio2 = ref2 > 0 ? sprintf("%.2f", m / ref2) : "-"
      permib = mib > 0 ? sprintf("%.3f", 1000 * m / mib) : "-"
      split(goal, g, " ")
      # g[1] time bound, g[2] its floor, g[3] RSS bound, g[4] "n/m" or empty.
      text = ""; held = "-"; miss = ""
      if (g[1] != "-") {
        text = "<=" g[1] "x " g[2]
        if (g[4] == "n/m") held = "n/m"
        else {
          f = g[2] == refname ? ref : (g[2] == ref2name ? ref2 : 0)
          if (f <= 0) held = "n/m"
          else { held = "held"; if (m / f > g[1] + 0) miss = "time" }
        }
      }
      if (g[3] != "-") {
        text = text (text == "" ? "" : ",") "rss<=" g[3]
        limit = g[3] == "8M" ? 8192 : out + 4096
        if (held == "-") held = "held"
        if (rss > limit) miss = miss (miss == "" ? "" : "+") "rss"
      }
      if (miss != "") held = "NOT(" miss ")"
      if (text == "") text = "-"
      printf "%-5s %-6s %-16s %9.5f %6.2f %-10s %9s %10.1f %10.1f %9.1f %6s %-9s %-26s %s\n", k, s, c, m, ratio, refname, permib, rss / 1024, out / 1024, (rss - out) / 1024, ratio2, ref2name, text, held
      if (tsv != "") printf "%s\t%d\t%s\t%.6f\t%.4f\t%s\t%s\t%d\t%d\t%s\t%s\t%s\t%s\n", k, n, c, m, ratio, refname, permib, rss, out, ratio2, ref2name, text, held >> tsv
    }'
  done
}

build_floors

[ -n "$results" ] && printf 'folder\tsize_bytes\tcommand\tmedian_s\tratio\tfloor\tms_per_MiB\tpeak_rss_KiB\toutput_KiB\tratio2\tfloor2\tgoal\theld\n' > "$results"
printf '%-5s %-6s %-16s %9s %6s %-10s %9s %10s %10s %9s %6s %-9s %-26s %s\n' where size command median_s ratio floor ms/MiB RSS_MiB out_MiB RSS-out ratio2 floor2 goal held

# Start-up, once: sblimage -v ends with status 255 by design, so this group
# ignores exit codes; each command was run once before, and the empty
# program and inspect -V must succeed, sblimage -v end with 0 or 255.
cd "$scratch"
if [ -n "$empty" ]; then
  names=(empty_c sblimage_-v inspect_-V cp_version)
  cmds=("$empty" "$tool -v" "$inspect -V" "cp --version")
else
  names=(cp_version sblimage_-v inspect_-V)
  cmds=("cp --version" "$tool -v" "$inspect -V")
fi
outs=("" "" "" "")
st=0
"$tool" -v > /dev/null 2>&1 || st=$?
[ "$st" -eq 255 ] || [ "$st" -eq 0 ] || { echo "e2e.sh: $tool -v ended with status $st" >&2; exit 1; }
"$inspect" -V > /dev/null || { echo "e2e.sh: $inspect -V failed" >&2; exit 1; }
[ -z "$empty" ] || "$empty" || { echo "e2e.sh: the empty C program failed" >&2; exit 1; }
ignore=1
time_group start - 0 -1 true
ignore=

for folder in $folders; do
  work=$(mktemp -d "$folder/sblimage-e2e.XXXXXX")
  cd "$work"
  kind=disk
  [ "$(stat -f -c %T .)" = tmpfs ] && kind=mem
  "$tool" -g key.bin > /dev/null || true  # -g always ends with status 255
  [ -s key.bin ] || { echo "e2e.sh: could not make a key file" >&2; exit 1; }
  head -c 5000 /dev/urandom > sbl_nfc.bin
  if [ $kind = disk ]; then
    printf 'rm -f out_cp out_cfr out_plain out_enc out_fac out_dev\nsync\n' > prepare.sh
    floor=(cp_sync "sh -c 'cp app.bin out_cp && sync -d out_cp'")
    copier=(cfr_fsync "$copy_sync")
  else
    printf 'rm -f out_cp out_cfr out_plain out_enc out_fac out_dev\n' > prepare.sh
    floor=(cp "cp app.bin out_cp")
    copier=(cfr "$copy")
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
    names=("${floor[0]}")
    cmds=("${floor[1]}")
    outs=(out_cp)
    second=-1
    if [ -n "${copier[1]}" ]; then
      # The copier is a floor only once it is seen to copy exactly here.
      if "${copier[1]}" app.bin out_cfr && cmp -s app.bin out_cfr; then
        names+=("${copier[0]}")
        cmds+=("${copier[1]} app.bin out_cfr")
        outs+=(out_cfr)
        second=1
      else
        echo "$folder $s: ${copier[0]} did not copy the input exactly; not timed" >&2
      fi
      rm -f out_cfr
    fi
    names+=(plain encrypted factory development)
    cmds+=("$tool app.bin out_plain" "$tool -e key.bin app.bin out_enc"
           "$tool -f key.bin app.bin out_fac" "$tool -d key.bin app.bin out_dev")
    outs+=(out_plain out_enc out_fac out_dev)
    time_group $kind "$s" "$n" "$second" "sh prepare.sh"
    if [ "$n" -ge $((1 << 20)) ]; then
      # The checker reads the images just made, from the page cache.
      "$tool" app.bin img_plain > /dev/null
      "$tool" -e key.bin app.bin img_enc > /dev/null
      "$tool" -f key.bin app.bin img_fac > /dev/null
      cat img_plain img_enc img_fac > /dev/null
      # Each check and report against cat (its standard output is
      # /dev/null, as hyperfine gives every command) and openssl's SHA-256
      # of the image it reads.
      for pair in "blocked img_plain" "factory img_fac" "encrypted img_enc"; do
        set -- $pair
        key=$([ "$2" = img_plain ] && echo "" || echo "-k key.bin")
        names=(cat)
        cmds=("cat $2")
        second=-1
        if [ -n "$openssl" ]; then
          names+=(openssl)
          cmds+=("$openssl dgst -sha256 $2")
          second=1
        fi
        names+=("check_$1" "report_$1")
        cmds+=("$inspect -q $key $2" "$inspect $key $2")
        outs=("" "" "" "")
        time_group $kind "$s" "$n" "$second" "sh prepare.sh"
      done
      rm -f img_plain img_enc img_fac
    fi
    rm -f app.bin out_cp out_cfr out_plain out_enc out_fac out_dev
  done
  cd /
  rm -rf "$work"
  work=
done
