#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# A production batch, timed: N devices (default 10000) with a 64 KiB
# application, each given a new key pair, a factory image and a manifest
# line, by three commands on the same P CPUs (default 4; taskset pins every
# command to the same ones when it is installed):
#
#   provision  sblimage-provision --jobs=P --quiet DEVICES APP SBL OUT
#   loop       the shell way: xargs -P P runs, for each device, a sh that
#              makes the device's folder, copies the SBL there as
#              sbl_nfc.bin, and runs sblimage -g key.bin and sblimage -f
#   floor      a minimal C program on P threads (built here with cc -O2)
#              that writes the same files of the same sizes (key.bin 256,
#              key.bin_dis_sec 256, factory.bin 8192 + the application),
#              each fsynced, into a folder per device made and fsynced, the
#              device's folder fsynced after them: what writing these bytes
#              durably costs at least
#
# in each of the given folders (default /dev/shm, a file system in memory,
# and the disk under ${TMPDIR:-/tmp}). The commands run in interleaved
# rounds (one round runs each once, in a fresh folder, so a change of the
# machine's load hits all three alike); it prints each one's median with
# its ratio to provision, and the goals: on tmpfs provision at least 5 times
# faster than the loop, on a disk within 1.3 times the floor. The goals are
# figures to read; the exit status says only whether it ran.
#
#   bench/provision.sh [-b BUILD_DIR] [-n DEVICES] [-j P] [-r ROUNDS] [-d "FOLDERS"]
set -euo pipefail

build=build
count=10000
jobs=4
rounds=3
folders="/dev/shm ${TMPDIR:-/tmp}"
while getopts "b:n:j:r:d:h" opt; do
  case $opt in
    b) build=$OPTARG ;;
    n) count=$OPTARG ;;
    j) jobs=$OPTARG ;;
    r) rounds=$OPTARG ;;
    d) folders=$OPTARG ;;
    *) sed -n '2,29p' "$0"; exit 2 ;;
  esac
done

tool=$(realpath -m "$build/sblimage")
provision=$(realpath -m "$build/sblimage-provision")
for p in "$tool" "$provision"; do
  [ -x "$p" ] || { echo "no $p: build the programs first" >&2; exit 2; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch" ${base:+"$base"}' EXIT

# The same CPUs for every command: the first P the run may use.
pin=()
if command -v taskset >/dev/null; then
  cpus=$(python3 -c "import os; print(','.join(map(str, sorted(os.sched_getaffinity(0))[:$jobs])))")
  pin=(taskset -c "$cpus")
  echo "pinned to CPUs $cpus" >&2
fi

cat >"$scratch/floor.c" <<'EOF'
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *out;
static long count, appSize;
static atomic_long next;
static unsigned char buf[8192 + 1024 * 1024];

static void die(const char *what) { perror(what); exit(1); }

static void put(int dir, const char *name, size_t len) {
  int fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die(name);
  if (write(fd, buf, len) != (ssize_t)len) die("write");
  if (fsync(fd) != 0) die("fsync");
  close(fd);
}

static void *work(void *arg) {
  (void)arg;
  int top = open(out, O_RDONLY | O_DIRECTORY);
  if (top < 0) die(out);
  for (long i; (i = atomic_fetch_add(&next, 1)) < count;) {
    char id[32];
    snprintf(id, sizeof id, "dev-%05ld", i);
    if (mkdirat(top, id, 0700) != 0) die("mkdir");
    if (fsync(top) != 0) die("fsync");
    int dir = openat(top, id, O_RDONLY | O_DIRECTORY);
    if (dir < 0) die(id);
    put(dir, "key.bin", 256);
    put(dir, "key.bin_dis_sec", 256);
    put(dir, "factory.bin", 8192 + (size_t)appSize);
    if (fsync(dir) != 0) die("fsync");
    close(dir);
  }
  close(top);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 5) return 2;
  out = argv[1];
  count = atol(argv[2]);
  appSize = atol(argv[3]);
  int threads = atoi(argv[4]);
  memset(buf, 0xA5, sizeof buf);
  pthread_t t[256];
  for (int k = 0; k < threads; ++k) pthread_create(&t[k], NULL, work, NULL);
  for (int k = 0; k < threads; ++k) pthread_join(t[k], NULL);
  return 0;
}
EOF
cc -O2 -pthread -o "$scratch/floor" "$scratch/floor.c"

# The inputs: the sample application grown to 64 KiB (its header kept), a
# 4096-byte SBL, the device list.
python3 - "$(dirname "$0")/../examples/app.bin" "$scratch/app.bin" <<'EOF'
import sys
app = bytearray(open(sys.argv[1], 'rb').read())
app += bytes((i * 7 + 3) & 0xFF for i in range(65536 - len(app)))
open(sys.argv[2], 'wb').write(app)
EOF
head -c 4096 /dev/urandom >"$scratch/sbl.bin"
seq -f 'dev-%05g' 0 $((count - 1)) >"$scratch/devices.txt"
app_size=$(stat -c %s "$scratch/app.bin")

cat >"$scratch/one.sh" <<'EOF'
# One device the shell way: $1 the ID; TOOL, APP, SBL and OUT from the
# environment.
mkdir -m 700 "$OUT/$1" && cd "$OUT/$1" && cp "$SBL" sbl_nfc.bin &&
  { "$TOOL" -g key.bin >/dev/null; [ -s key.bin_dis_sec ]; } &&
  "$TOOL" -f key.bin "$APP" factory.bin >/dev/null
EOF

# Runs one command in a fresh folder under $1 ($3 the round); prints its
# seconds. On a disk the folder stays until every round is done: a run
# right after the removal of tens of thousands of files (the file system
# then frees and discards their blocks) took up to three times as long as
# one after none, whatever the command, and the removals would land on
# whichever command came next.
timed() {
  local base=$1 what=$2 round=$3 out
  out=$base/$what-$round
  rm -rf "$out"
  mkdir -m 700 "$out"
  sync
  local start end
  start=$(date +%s.%N)
  case $what in
    provision)
      "${pin[@]}" "$provision" --jobs="$jobs" --quiet "$scratch/devices.txt" "$scratch/app.bin" \
        "$scratch/sbl.bin" "$out"
      ;;
    loop)
      TOOL=$tool APP=$scratch/app.bin SBL=$scratch/sbl.bin OUT=$out \
        "${pin[@]}" xargs -P "$jobs" -n 1 sh "$scratch/one.sh" <"$scratch/devices.txt"
      ;;
    floor)
      "${pin[@]}" "$scratch/floor" "$out" "$count" "$app_size" "$jobs"
      ;;
  esac
  end=$(date +%s.%N)
  [ "$what" != provision ] || [ "$(wc -l <"$out/manifest.jsonl")" -eq "$count" ] ||
    { echo "provision made $(wc -l <"$out/manifest.jsonl") lines, not $count" >&2; exit 1; }
  [ "$kind" = disk ] || rm -rf "$out"
  echo "$end - $start" | bc
}

median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

printf '%-10s %-10s %8s %10s %s\n' folder command median "÷provision" rounds
for folder in $folders; do
  base=$(mktemp -d "$folder/sblimage-provision-bench.XXXXXX")
  kind=disk
  [ "$(stat -f -c %T "$folder")" = tmpfs ] && kind=tmpfs
  declare -A times=()
  for ((r = 1; r <= rounds; r++)); do
    for what in provision loop floor; do
      times[$what]+="$(timed "$base" "$what" "$r") "
    done
  done
  rm -rf "$base"
  p=$(tr ' ' '\n' <<<"${times[provision]}" | grep . | median)
  for what in provision loop floor; do
    m=$(tr ' ' '\n' <<<"${times[$what]}" | grep . | median)
    printf '%-10s %-10s %8.2f %10.2f %s\n' "$folder" "$what" "$m" "$(echo "$m / $p" | bc -l)" "${times[$what]}"
  done
  l=$(tr ' ' '\n' <<<"${times[loop]}" | grep . | median)
  f=$(tr ' ' '\n' <<<"${times[floor]}" | grep . | median)
  if [ "$kind" = tmpfs ]; then
    held=$(echo "$l / $p >= 5" | bc -l)
    printf 'goal (%s): provision >= 5x faster than the loop: %.2fx, %s\n' "$kind" \
      "$(echo "$l / $p" | bc -l)" "$([ "$held" = 1 ] && echo held || echo NOT)"
  else
    held=$(echo "$p / $f <= 1.3" | bc -l)
    printf 'goal (%s): provision within 1.3x the floor: %.2fx, %s\n' "$kind" \
      "$(echo "$p / $f" | bc -l)" "$([ "$held" = 1 ] && echo held || echo NOT)"
  fi
  unset times
done
