#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# The Windows package: the windows-x64 preset's ZIP (50-cross.sh builds and
# tests it; an up-to-date build is only checked again here) holds the
# three programs, the README and the licence texts, exactly the files an install
# of the same build puts in place, in sorted order; the programs need no DLL
# but the system's.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

need_packages x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix unzip:unzip

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

section "Windows package"
cmake --preset windows-x64 >/dev/null
cmake --build --preset windows-x64 --target sblimage sblimage-inspect sblimage-provision
(cd build-windows-x64 && cpack -G ZIP)
top=sblimage-$(project_version)-windows-x64
zip=build-windows-x64/$top.zip
listing=$(unzip -Z1 "$zip")
for f in bin/sblimage.exe bin/sblimage-inspect.exe bin/sblimage-provision.exe share/doc/sblimage/README.md \
  share/doc/sblimage/LICENSE-MIT share/doc/sblimage/LICENSE-APACHE share/doc/sblimage/LICENSE-MIT-0; do
  grep -qx "$top/$f" <<<"$listing" || { echo "FAIL: $zip lacks $f"; exit 1; }
done
# The licence texts as they are in the source tree.
for f in LICENSE-MIT LICENSE-APACHE LICENSE-MIT-0; do
  unzip -p "$zip" "$top/share/doc/sblimage/$f" | cmp -s - "$f" || { echo "FAIL: $zip holds another $f"; exit 1; }
done
if grep -v "^$top/" <<<"$listing"; then echo "FAIL: $zip has members outside $top/"; exit 1; fi
[ "$listing" = "$(LC_ALL=C sort <<<"$listing")" ] || { echo "FAIL: the members of $zip are not in sorted order"; exit 1; }
cmake --install build-windows-x64 --prefix "$work/prefix" >/dev/null
installed=$(cd "$work/prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
zipped=$(sed -n "s|^$top/||p" <<<"$listing" | grep -v '/$' | LC_ALL=C sort)
if ! diff <(echo "$installed") <(echo "$zipped"); then
  echo "FAIL: $zip does not hold exactly the installed files (< installed only, > zipped only)"; exit 1
fi
echo "$zip: the $(wc -l <<<"$zipped") installed files, sorted"
# Statically linked: the C++ runtime, libgcc and winpthread are inside.
for exe in build-windows-x64/sblimage.exe build-windows-x64/sblimage-inspect.exe \
  build-windows-x64/sblimage-provision.exe; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  for dll in $dlls; do
    case $dll in
      kernel32.dll|advapi32.dll|bcrypt.dll|shell32.dll|msvcrt.dll) ;;
      *) echo "FAIL: $exe needs $dll"; exit 1 ;;
    esac
  done
  echo "$exe needs only the system's" $dlls
done
echo "$zip: $(wc -l <<<"$listing") entries"
