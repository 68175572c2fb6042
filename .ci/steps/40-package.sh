#!/usr/bin/env bash
# Manual pages render without warnings; cmake --install puts every file in
# place; the .deb builds, unpacks and its sblimage runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

need_packages groff:groff-base dpkg-deb:dpkg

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
cmake -S . -B build
cmake --build build --parallel 4
prefix=$work/prefix
cmake --install build --prefix "$prefix"
expected=(
    bin/sblimage
    share/man/man1/sblimage.1
    share/bash-completion/completions/sblimage
    share/doc/sblimage/README.md
    share/doc/sblimage/formats.md
    share/doc/sblimage/layouts.svg
    bin/sblimage-inspect
    share/man/man1/sblimage-inspect.1
    share/bash-completion/completions/sblimage-inspect
    lib/cmake/sblimage/sblimage-config.cmake
    include/sblimage/app_header.h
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
version=$(sed -n 's/^project(sblimage VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$(basename "$deb")" = "sblimage_${version}_$(dpkg --print-architecture).deb" ] ||
    fail "unexpected package name $(basename "$deb")"
dpkg-deb -I "$deb"
for field in Package:sblimage "Version:$version" "Maintainer:sblimage developers <sblimage@example.invalid>"; do
    name=${field%%:*}
    [ "$(dpkg-deb -f "$deb" "$name")" = "${field#*:}" ] || fail "$name is not ${field#*:}"
done
[ -n "$(dpkg-deb -f "$deb" Depends)" ] || fail "the package declares no dependencies"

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
