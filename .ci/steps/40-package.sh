#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Manual pages render without warnings; cmake --install puts every file in
# place; the .deb builds, names the C library it links statically
# (Built-Using) and depends on nothing, lintian accepts it, it unpacks and
# its sblimage runs; the programs are static PIE executables (no
# interpreter, no shared library), and the optimised build (only it) is
# hardened.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

need_packages groff:groff-base dpkg-deb:dpkg lintian:lintian readelf:binutils nm:binutils

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

section "Manual pages"
for page in man/*.1; do
    warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $page: $warnings"
    [ -z "$warnings" ] || fail "groff warns about $page:"$'\n'"$warnings"
    if command -v mandoc >/dev/null 2>&1; then
        mandoc -T lint -W warning "$page" || fail "mandoc warns about $page"
    fi
    echo "$page renders cleanly"
done

section "Install into a temporary prefix"
cmake -S . -B build -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
cmake --build build --parallel "$(ci_jobs 4)"
# The default build links the programs as static PIE on Linux; Debian's
# libc6-dev has the static C library it needs.
grep -qx 'SBLIMAGE_LINKS_STATIC_PIE:INTERNAL=1' build/CMakeCache.txt ||
    fail "the default build could not link the programs as static PIE (see the configure output)"
prefix=$work/prefix
cmake --install build --prefix "$prefix"
expected=(
    bin/sblimage
    share/man/man1/sblimage.1.gz
    share/bash-completion/completions/sblimage
    share/doc/sblimage/README.md
    share/doc/sblimage/formats.md
    share/doc/sblimage/layouts.svg
    bin/sblimage-inspect
    share/man/man1/sblimage-inspect.1.gz
    share/doc/sblimage/changelog.gz
    share/doc/sblimage/copyright
    share/bash-completion/completions/sblimage-inspect
    bin/sblimage-provision
    share/man/man1/sblimage-provision.1.gz
    share/bash-completion/completions/sblimage-provision
    lib/cmake/sblimage/sblimage-config.cmake
    include/sblimage/app_header.h
    share/lintian/overrides/sblimage
)
for f in "${expected[@]}"; do
    [ -f "$prefix/$f" ] || fail "cmake --install did not install $f"
done
[ -x "$prefix/bin/sblimage" ] || fail "installed sblimage is not executable"
echo "installed: ${expected[*]}"

section "Debian package"
rm -f build/sblimage_*.deb
(cd build && cpack -G DEB)
debs=(build/sblimage_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one sblimage_*.deb in build, found: ${debs[*]}"
deb=${debs[0]}
version=$(project_version)
[ "$(basename "$deb")" = "sblimage_${version}_$(dpkg --print-architecture).deb" ] ||
    fail "unexpected package name $(basename "$deb")"
dpkg-deb -I "$deb"
for field in Package:sblimage "Version:$version" "Maintainer:sblimage developers <sblimage@example.invalid>"; do
    name=${field%%:*}
    [ "$(dpkg-deb -f "$deb" "$name")" = "${field#*:}" ] || fail "$name is not ${field#*:}"
done
# Everything is linked in: the package depends on nothing, and names the
# source of the C library it links (the package holding the compiler's
# libc.a) with its version.
depends=$(dpkg-deb -f "$deb" Depends Pre-Depends)
[ -z "$depends" ] || fail "the package of static programs declares dependencies: $depends"
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/CMakeCache.txt)
libc=$(realpath "$("$cxx" -print-file-name=libc.a)")
libc_package=$(dpkg-query -S "$libc" | sed 's/: .*//')
built_using=$(dpkg-query -W -f='${source:Package} (= ${source:Version})' "$libc_package")
[ "$(dpkg-deb -f "$deb" Built-Using)" = "$built_using" ] ||
    fail "Built-Using is '$(dpkg-deb -f "$deb" Built-Using)', not '$built_using' ($libc from $libc_package)"
echo "Built-Using: $built_using ($libc from $libc_package); no dependencies"

section "lintian"
# No tag at all, down to the informational and pedantic ones (hardening,
# compressed manual pages, changelog, copyright, unneeded sections).
lintian --pedantic -I -E --fail-on error,warning,info,pedantic "$deb" ||
    fail "lintian does not accept $deb"
# The tag the package overrides (packaging/debian/lintian-overrides):
# lintian takes a static PIE program for a shared library that needs none.
overridden=$(lintian --pedantic -I -E --show-overrides "$deb" 2>/dev/null | grep -v '^N:' | sort || true)
expected_overrides=$({
    for p in sblimage sblimage-inspect sblimage-provision; do
        echo "O: sblimage: shared-library-lacks-prerequisites [usr/bin/$p]"
    done
} | sort)
[ "$overridden" = "$expected_overrides" ] ||
    fail "lintian's overridden tags are not the static programs' one:"$'\n'"$overridden"
echo "lintian: no tag (overridden: shared-library-lacks-prerequisites for each static program)"
grep -q 'LGPL-2.1+' "$prefix/share/doc/sblimage/copyright" ||
    fail "the copyright file does not name the licence of the statically linked C library"

root=$work/deb
dpkg-deb -x "$deb" "$root"
for f in "${expected[@]}"; do
    [ -f "$root/usr/$f" ] || fail "the package lacks /usr/$f"
done
set +e
"$root/usr/bin/sblimage" -v >"$work/stdout" 2>"$work/stderr"
status=$?
set -e
[ "$status" -eq 255 ] || fail "packaged sblimage -v ended with status $status, expected 255"
grep -q $'^Version: 1\\.0 (built on [A-Z][a-z][a-z] [ 0-9][0-9] [0-9]\\{4\\} [0-9:]\\{8\\})\r$' "$work/stderr" ||
    fail "packaged sblimage -v printed no version line: $(cat "$work/stderr")"
grep -q '^Secondary Boot Loader Image Creator Utility v1\.0' "$work/stdout" ||
    fail "packaged sblimage -v printed no banner: $(cat "$work/stdout")"
echo "packaged sblimage -v: status $status, $(tr -d '\r' <"$work/stderr")"

section "The package's copyright file"
# Machine-readable: the tool under Expat or Apache-2.0, the firmware's two
# files under MIT-0, and the texts the same as the LICENSE-* files' (the
# Apache text by reference to the system's copy).
copyright=$root/usr/share/doc/sblimage/copyright
head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable form"
grep -qx 'License: Expat or Apache-2.0' "$copyright" || fail "the copyright file gives no Expat or Apache-2.0 licence"
grep -qx 'Files: firmware/sblimage/app_header.h firmware/sblimage/app_header.ld' "$copyright" ||
    fail "the copyright file does not name the firmware's files"
grep -qF '"/usr/share/common-licenses/Apache-2.0"' "$copyright" ||
    fail "the copyright file does not point to the system's Apache-2.0 text"
# licence_words NAME: the words of the copyright file's standalone licence
# paragraph NAME (after a blank line, not a Files paragraph's field);
# file_words FILE: those of FILE from its "Permission" on.
licence_words() {
    awk -v name="License: $1" 'on && !/^ / {exit} on {print} prev == "" && $0 == name {on = 1} {prev = $0}' "$copyright" |
        sed 's/^ \.$//' | tr -s ' \n' '  ' | sed 's/^ //; s/ $//'
}
file_words() { sed -n '/^Permission/,$p' "$1" | tr -s ' \n' '  ' | sed 's/^ //; s/ $//'; }
for pair in Expat:LICENSE-MIT MIT-0:LICENSE-MIT-0; do
    words=$(licence_words "${pair%%:*}")
    [ -n "$words" ] && [ "$words" = "$(file_words "${pair#*:}")" ] ||
        fail "the copyright file's ${pair%%:*} text is not that of ${pair#*:}"
done
echo "copyright: Expat or Apache-2.0, MIT-0 for the firmware's files, the texts of LICENSE-MIT and LICENSE-MIT-0"


section "Static PIE programs, hardened"
# Read back with readelf: no interpreter, no shared library, PIE, full RELRO
# (cmake/check_static_pie.cmake), as built and as packaged, every program.
for program in build/sblimage build/sblimage-inspect "$root"/usr/bin/*; do
    cmake -DREADELF=readelf -DBINARY="$program" -DHARDENED=1 -P cmake/check_static_pie.cmake ||
        fail "$program is not a hardened static PIE program"
done
# The C library linked in defines the stack protector's and the fortified
# functions whether the project calls them or not: the project's own code is
# what must call them, so its libraries' undefined symbols are read.
calls=$(nm -u build/libsblimage_*.a)
grep -q ' __stack_chk_fail$' <<<"$calls" || fail "the project's code has no stack protector"
grep -qE ' __[a-z]+_chk$' <<<"$calls" || fail "the project's code calls no fortified function"
echo "the project's code: stack protector, fortified calls"
grep -q -- '-D_FORTIFY_SOURCE=2' build/compile_commands.json || fail "the optimised build is not fortified"
debug=$work/debug
cmake -S . -B "$debug" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
for flag in -D_FORTIFY_SOURCE -fstack-protector-strong; do
    if grep -q -- "$flag" "$debug/compile_commands.json"; then fail "the Debug build has $flag"; fi
done
if grep -q -- 'relro' "$debug"/CMakeFiles/sblimage.dir/link.txt; then fail "the Debug build links with -z relro"; fi
echo "Debug build: no hardening flags"
