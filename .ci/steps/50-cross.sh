#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Presets: every preset (this machine's and the cross ones) configured,
# built and tested with exactly the three commands the README gives
# (`cmake --preset P && cmake --build --preset P && ctest --preset P`; the
# presets set the parallel jobs), with only the packages the README names
# for it and no foreign architecture;
# then a fixed set of images built with the native program and each
# cross-built one, and every output, every report of the checker and its
# decrypted image compared byte for byte.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

# The packages of each preset, as the README names them.
need_packages cmake:cmake /usr/src/googletest/CMakeLists.txt:googletest
need_packages aarch64-linux-gnu-g++:g++-aarch64-linux-gnu qemu-aarch64:qemu-user     # linux-arm64
need_packages s390x-linux-gnu-g++:g++-s390x-linux-gnu qemu-s390x:qemu-user           # linux-s390x
need_packages i686-linux-gnu-g++:g++-i686-linux-gnu                                  # linux-i386
# linux-i386 runs its tests through the target's own loader where the kernel
# runs 32-bit x86 programs, and under qemu-i386 (qemu-user) elsewhere.
/usr/i686-linux-gnu/lib/ld-linux.so.2 --version >/dev/null 2>&1 || need_packages qemu-i386:qemu-user
need_packages x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix \
  wine:wine /usr/lib/wine/wine64:wine64                                              # windows-x64

# No foreign architecture is needed, and none may be relied on.
if [ -n "$(dpkg --print-foreign-architectures 2>/dev/null)" ]; then
  echo "note: this machine has foreign architectures ($(dpkg --print-foreign-architectures | tr '\n' ' ')); the presets use none of them"
fi

timings=()
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
export WINEPREFIX=$PWD/build-windows-x64/wineprefix

for preset in native linux-arm64 linux-s390x linux-i386 windows-x64; do
  section "Preset build and tests: $preset"
  start=$SECONDS
  # set -e does not stop at a failure before the last command of an && list.
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" && ctest --preset "$preset"; }; then
    echo "FAIL: the $preset preset's configure, build or tests failed"
    exit 1
  fi
  timings+=("$preset: configure, build and tests $((SECONDS - start)) s")
done

# Static PIE programs where the preset's toolchain can link them: Debian's
# cross C libraries for arm64 and i386 have the static-PIE start file
# (rcrt1.o), the s390x one has not, so that preset turns SBLIMAGE_STATIC_PIE
# off and its programs stay dynamic. Each static preset's programs are read
# back with readelf.
section "Static PIE programs per preset"
static_presets="native linux-arm64 linux-i386"
for preset in native linux-arm64 linux-s390x linux-i386; do
  cache=build-$preset/CMakeCache.txt
  if grep -qx 'SBLIMAGE_LINKS_STATIC_PIE:INTERNAL=1' "$cache"; then
    [[ " $static_presets " == *" $preset "* ]] ||
      echo "note: $preset now links static PIE programs; add it to static_presets"
    for program in sblimage sblimage-inspect; do
      cmake -DREADELF=readelf -DBINARY="build-$preset/$program" -DHARDENED=1 -P cmake/check_static_pie.cmake ||
        { echo "FAIL: $preset's $program is not a hardened static PIE program"; exit 1; }
    done
  else
    if [[ " $static_presets " == *" $preset "* ]]; then
      echo "FAIL: the $preset preset no longer links its programs as static PIE (see its configure output)"
      exit 1
    fi
    echo "$preset: dynamic programs (SBLIMAGE_STATIC_PIE off, or its toolchain cannot link static PIE)"
  fi
done

# Runners: NAME|FOLDER OF THE PROGRAMS|PROGRAM SUFFIX|LAUNCHER (words before
# the program, may be empty). The first is the reference.
runners=(
  "native|build-native||"
  "arm64|build-linux-arm64||qemu-aarch64 -L /usr/aarch64-linux-gnu"
  "s390x|build-linux-s390x||qemu-s390x -L /usr/s390x-linux-gnu"
  "i386|build-linux-i386||$(sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' build-linux-i386/CMakeCache.txt | tr ';' ' ')"
  "windows-x64|build-windows-x64|.exe|$PWD/cmake/toolchains/wine-run.sh $WINEPREFIX"
)

work=$(mktemp -d)
trap 'rm -rf "$work"; "$wineserver" -k >/dev/null 2>&1 || true' EXIT
export WINEDEBUG=-all
inputs=$work/inputs
mkdir -p "$inputs"

# le32 WORD: the four bytes of WORD, little-endian.
le32() { printf "\\$(printf %03o $(($1 & 255)))\\$(printf %03o $(($1 >> 8 & 255)))\\$(printf %03o $(($1 >> 16 & 255)))\\$(printf %03o $(($1 >> 24 & 255)))"; }
# filled FILE SIZE SEED: SIZE bytes of a fixed pattern.
filled() { head -c "$2" < <(seq "$3" 999999) >"$1"; }
# header FILE IMGTYPE VERSION REVISION: the 24-byte header at byte 192.
header() {
  { le32 0xFEEDA5A5; le32 "$2"; le32 0; le32 0; le32 "$3"; le32 "$4"; } |
    dd of="$1" bs=1 seek=192 conv=notrunc status=none
}

# The inputs: applications below one block, around the 32768-byte CRC limit
# and of a few hundred KiB; a 256-byte key file; a 4096-byte SBL.
sizes=(240 3000 32768 32900 300000)
for n in "${sizes[@]}"; do
  filled "$inputs/app$n.bin" "$n" "$n"
  header "$inputs/app$n.bin" 0 0x00010002 3
done
filled "$inputs/key.bin" 256 7
header "$inputs/key.bin" 192 0 0
filled "$inputs/sbl_nfc.bin" 4096 11

# run_in RUNNER FOLDER OUTNAME PROGRAM ARGS...: runs PROGRAM of RUNNER in
# FOLDER, its standard output, standard error and status kept as OUTNAME.*.
run_in() {
  local name dir suffix launcher
  IFS='|' read -r name dir suffix launcher <<<"$1"
  local folder=$2 out=$3 program=$4
  shift 4
  local exe
  exe=$(pwd)/$dir/$program$suffix
  local status=0
  # shellcheck disable=SC2086 # the launcher is words
  (cd "$folder" && $launcher "$exe" "$@" >"$out.stdout" 2>"$out.stderr") || status=$?
  echo "$status" >"$folder/$out.status"
}

for runner in "${runners[@]}"; do
  name=${runner%%|*}
  section "Images and reports: $name"
  d=$work/$name
  mkdir -p "$d"
  cp "$inputs"/* "$d"/
  for n in "${sizes[@]}"; do
    a=app$n.bin
    run_in "$runner" "$d" "blocked$n" sblimage "$a" "blocked$n.bin"
    run_in "$runner" "$d" "encrypted$n" sblimage -e key.bin "$a" "encrypted$n.bin"
    run_in "$runner" "$d" "factory$n" sblimage -f key.bin "$a" "factory$n.bin"
    run_in "$runner" "$d" "development$n" sblimage -d key.bin "$a" "development$n.bin"
    run_in "$runner" "$d" "nokey$n" sblimage -f "$a" "nokey$n.bin"
    for image in blocked encrypted factory development nokey; do
      f=$image$n.bin
      [ -e "$d/$f" ] || continue
      run_in "$runner" "$d" "$image$n.report" sblimage-inspect -k key.bin "$f"
      run_in "$runner" "$d" "$image$n.json" sblimage-inspect --json -k key.bin "$f"
      run_in "$runner" "$d" "$image$n.nokey-report" sblimage-inspect "$f"
    done
    run_in "$runner" "$d" "decrypt$n" sblimage-inspect -k key.bin --decrypt "decrypted$n.bin" -q "encrypted$n.bin"
  done
  run_in "$runner" "$d" key.report sblimage-inspect key.bin
  run_in "$runner" "$d" key.json sblimage-inspect --json key.bin
  echo "$(find "$d" -type f | wc -l) files"
done

section "Identical outputs"
reference=${runners[0]%%|*}
ref=$work/$reference
# The builds must have succeeded where they should, or the comparison says little.
for n in "${sizes[@]}"; do
  for image in blocked encrypted factory development nokey; do
    [ "$(cat "$ref/$image$n.status")" = 0 ] || { echo "FAIL: $reference: $image$n ended with status $(cat "$ref/$image$n.status")"; exit 1; }
    [ "$(cat "$ref/$image$n.report.status")" = 0 ] || { echo "FAIL: $reference: $image$n.bin does not pass the checker"; exit 1; }
  done
  cmp -s "$ref/decrypted$n.bin" "$ref/blocked$n.bin" || { echo "FAIL: $reference: decrypted$n.bin is not blocked$n.bin"; exit 1; }
done
failed=0
for runner in "${runners[@]:1}"; do
  name=${runner%%|*}
  if diff -r "$ref" "$work/$name"; then
    echo "$name: all $(find "$ref" -type f | wc -l) files the same as $reference's"
  else
    echo "FAIL: $name's outputs differ from $reference's"
    failed=1
  fi
done

section "Preset timings"
printf '%s\n' "${timings[@]}"
exit "$failed"
