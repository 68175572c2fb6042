#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Reproducible builds: the same commit, cloned into two folders of different
# names and depths, built one after the other (so at different times) with
# different umasks and time zones, must give byte-identical sblimage,
# sblimage-inspect, .deb, Windows programs and ZIP. The version line must
# carry the last commit's date in UTC, or SOURCE_DATE_EPOCH where it is set.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

need_packages git:git cmake:cmake g++:g++ dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev \
  x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
jobs=$(ci_jobs)
version=$(project_version)
commit=$(git rev-parse HEAD)

# build SOURCE BUILD UMASK TZ: the Linux programs and their .deb in BUILD,
# the Windows programs and their ZIP in BUILD-windows.
build() {
  local src=$1 out=$2
  (
    umask "$3"
    export TZ=$4
    unset SOURCE_DATE_EPOCH
    cd "$src"
    cmake -S . -B "$out" -DSBLIMAGE_TESTS=OFF >/dev/null
    cmake --build "$out" --parallel "$jobs" >/dev/null
    (cd "$out" && cpack -G DEB >/dev/null)
    cmake -S . -B "$out-windows" --toolchain cmake/toolchains/windows-x64.cmake \
      -DCMAKE_BUILD_TYPE=Release -DSBLIMAGE_TESTS=OFF >/dev/null
    cmake --build "$out-windows" --parallel "$jobs" >/dev/null
    (cd "$out-windows" && cpack -G ZIP >/dev/null)
  )
}

one=$work/one/sblimage
two=$work/a-second-place/deeper/src
section "First build: $one, umask 022, UTC"
git clone -q "$PWD" "$one" && git -C "$one" checkout -q --detach "$commit"
build "$one" "$one/build" 022 UTC
sleep 2
section "Second build: $two, umask 077, UTC+9"
git clone -q "$PWD" "$two" && git -C "$two" checkout -q --detach "$commit"
build "$two" "$two/out-2" 077 Asia/Tokyo

section "Comparison"
failed=0
for f in sblimage sblimage-inspect "sblimage_${version}_$(dpkg --print-architecture).deb" \
         -windows/sblimage.exe -windows/sblimage-inspect.exe "-windows/sblimage-$version-windows-x64.zip"; do
  case $f in -windows/*) a=$one/build$f b=$two/out-2$f ;; *) a=$one/build/$f b=$two/out-2/$f ;; esac
  [ -f "$a" ] && [ -f "$b" ] || fail "a build made no ${f#-windows/}"
  if cmp -s "$a" "$b"; then
    echo "same: ${f#-windows/} ($(sha256sum <"$a" | cut -c1-16)…, $(stat -c %s "$a") bytes)"
  else
    echo "DIFFERENT: ${f#-windows/}: $(cmp -l "$a" "$b" | wc -l) bytes differ, the first: $(cmp "$a" "$b" | head -1)"
    failed=1
  fi
done
[ "$failed" = 0 ] || fail "the two builds differ"

section "The version line's date"
# The last commit's date in UTC, the day padded with a space as __DATE__ pads it.
expected=$(TZ=UTC git log -1 --format=%cd --date=format-local:'%b %e %Y %H:%M:%S' "$commit")
line=$("$one/build/sblimage" -v 2>&1 >/dev/null | tr -d '\r') || true
[ "$line" = "Version: 1.0 (built on $expected)" ] || fail "sblimage -v says \"$line\", expected the commit's date $expected"
echo "from the last commit: $line"
(cd "$one" && SOURCE_DATE_EPOCH=1704412800 cmake -S . -B build-epoch -DSBLIMAGE_TESTS=OFF >/dev/null &&
  cmake --build build-epoch --parallel "$jobs" --target sblimage >/dev/null)
line=$("$one/build-epoch/sblimage" -v 2>&1 >/dev/null | tr -d '\r') || true
[ "$line" = "Version: 1.0 (built on Jan  5 2024 00:00:00)" ] ||
  fail "with SOURCE_DATE_EPOCH=1704412800 sblimage -v says \"$line\""
echo "from SOURCE_DATE_EPOCH: $line"
