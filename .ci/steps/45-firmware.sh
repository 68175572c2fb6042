#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# The tool in firmware builds: installs sblimage into a temporary prefix,
# builds the Cortex-M example against it with arm-none-eabi-gcc (outside the
# source tree, with each generator at hand) and checks the images, their
# HEX copies and the rebuild rules. Then the same functions from the source
# tree (add_subdirectory), and the errors they must report.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh

need_packages arm-none-eabi-gcc:gcc-arm-none-eabi arm-none-eabi-objcopy:binutils-arm-none-eabi

src=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
started=$SECONDS
jobs=$(ci_jobs 6)

section "Build and install sblimage into a temporary prefix"
prefix=$work/prefix
cmake -S . -B "$work/host" -DSBLIMAGE_TESTS=OFF -DSBLIMAGE_WERROR=ON >/dev/null
cmake --build "$work/host" --parallel "$jobs" >/dev/null
cmake --install "$work/host" --prefix "$prefix" >/dev/null
inspect=$prefix/bin/sblimage-inspect
for f in lib/cmake/sblimage/sblimage-config.cmake lib/cmake/sblimage/sblimage-config-version.cmake \
    include/sblimage/app_header.h share/sblimage/app_header.ld; do
    [ -f "$prefix/$f" ] || fail "cmake --install did not install $f"
done
# Every relative link of the installed documents leads to an installed file.
docdir=$prefix/share/doc/sblimage
for doc in "$docdir"/*.md; do
    while read -r link; do
        [ -e "$docdir/$link" ] || fail "$(basename "$doc") links $link, which is not installed"
    done < <(grep -o '](\([^)#:]*\))' "$doc" | sed 's/^](\(.*\))$/\1/')
done
# The installed README names only what is installed: no file of the source
# tree's own.
if grep -nE '\.ci/|bench/|make_app\.py|tests/|src/' "$docdir/README.md"; then
    fail "the installed README names files that are not installed (above)"
fi
echo "installed into $prefix; the installed documents' links resolve"

# The prefix's include folder stands for the package's /usr/include, whose
# host C library headers the firmware must never see in place of its own.
echo '#error "a host header hid the firmware C library'"'"'s"' >"$prefix/include/stdint.h"

section "The firmware header compiles for Cortex-M as C11 and C++11"
flags=(-mcpu=cortex-m0plus -mthumb -ffreestanding -Wall -Wextra -Wpedantic -Wconversion -Werror -idirafter "$prefix/include")
echo '#include <sblimage/app_header.h>' >"$work/hdr.c"
cp "$work/hdr.c" "$work/hdr.cpp"
arm-none-eabi-gcc -std=c11 "${flags[@]}" -fsyntax-only "$work/hdr.c"
arm-none-eabi-g++ -std=c++11 "${flags[@]}" -fsyntax-only "$work/hdr.cpp"
echo "C11 and C++11: ok"

# mtimes FILE...: each file's name and modification time, to the nanosecond.
mtimes() { find "$@" -maxdepth 0 -printf '%p %T@\n'; }
kinds=(blocked encrypted factory development)
declare -A address=([blocked]=0x08002000 [encrypted]=0x08002000 [factory]=0x08000000 [development]=0x08000000)

generators=("Unix Makefiles")
command -v ninja >/dev/null 2>&1 && generators+=(Ninja)
for generator in "${generators[@]}"; do
    fw=$work/fw-${generator// /-}
    key=$fw/keys/example_key.bin
    section "The Cortex-M example ($generator), built in $fw"
    cmake -S examples/cortex-m -B "$fw" -G "$generator" --toolchain "$src/examples/cortex-m/arm-none-eabi.cmake" \
        -Dsblimage_DIR="$prefix/lib/cmake/sblimage" >/dev/null
    cmake --build "$fw" --parallel "$jobs"

    [ "$(stat -c %s "$key")" -eq 256 ] && [ "$(stat -c %s "$key"_dis_sec)" -eq 256 ] ||
        fail "the key file and its disable-secure file are not both 256 bytes"
    "$inspect" -q -t disable-secure -k "$key" "$key"_dis_sec || fail "the disable-secure file does not check"
    for kind in "${kinds[@]}"; do
        img=$fw/firmware_$kind.bin hex=$fw/firmware_$kind.hex
        [ -f "$img" ] && [ -f "$hex" ] || fail "$kind: the image or its HEX copy is missing"
        opts=(-t "$kind")
        [ "$kind" = blocked ] || opts+=(-k "$key")
        "$inspect" -q "${opts[@]}" "$img" || fail "sblimage-inspect ${opts[*]} fails on $img"
        "$inspect" -j "${opts[@]}" "$img" | grep -q '"version":"1\.2\.3"' ||
            fail "$img does not carry the firmware's version 1.2.3"
        # The HEX copy: one run of bytes at the load address, the image's bytes.
        start=$(arm-none-eabi-objdump -h "$hex" | awk '$2 ~ /^\.sec/ {print $4}')
        [ "$(wc -w <<<"$start")" -eq 1 ] && [ $((16#$start)) -eq $((address[$kind])) ] ||
            fail "$hex does not start at ${address[$kind]} (sections at: $start)"
        arm-none-eabi-objcopy -I ihex -O binary "$hex" "$work/back.bin"
        cmp "$img" "$work/back.bin" || fail "$hex does not hold the bytes of $img"
        mode=644
        case $kind in factory | development) mode=600 ;; esac
        [ "$(stat -c %a "$img")" = $mode ] && [ "$(stat -c %a "$hex")" = $mode ] ||
            fail "$kind: image and HEX copy are $(stat -c %a "$img") and $(stat -c %a "$hex"), not $mode"
        echo "$kind: checks hold, HEX copy at ${address[$kind]} matches, mode $mode"
    done

    images=("$fw"/firmware_*.bin "$fw"/firmware_*.hex)
    before=$(mtimes "${images[@]}")
    key_sum=$(sha256sum "$key")
    cmake --build "$fw" >"$work/noop.log"
    [ "$(mtimes "${images[@]}")" = "$before" ] || fail "a second build changed images"
    # A build with nothing to do runs one command, the key's quick check:
    # Ninja prints that one line, Make no progress line other than it and
    # "Built target".
    if [ "$generator" = Ninja ]; then
        grep -v '^\[[0-9]*/[0-9]*\] sblimage: key example_key$' "$work/noop.log" >"$work/ran.log" &&
            fail "a no-op Ninja build ran more than the key's check: $(cat "$work/noop.log")"
    elif grep -E '^\[ *[0-9]+%\] ' "$work/noop.log" | grep -v ' Built target \| sblimage: key example_key$' >"$work/ran.log"; then
        fail "a no-op Make build ran: $(cat "$work/ran.log")"
    fi
    echo "a second build runs only the key's check and leaves every image as it was"

    touch "$key"
    cmake --build "$fw" >/dev/null
    [ "$(mtimes "${images[@]}")" = "$before" ] || fail "touching the key (same contents) rebuilt images"
    # Another valid pair, older than the stamp: its contents count, not its time.
    (mkdir "$work/other-$generator" && cd "$work/other-$generator" && "$prefix/bin/sblimage" --no-replace -g k.bin >/dev/null 2>&1)
    touch -d 2001-01-01 "$work/other-$generator"/k.bin*
    cp -p "$work/other-$generator/k.bin" "$key" && cp -p "$work/other-$generator/k.bin_dis_sec" "$key"_dis_sec
    key_sum=$(sha256sum "$key")
    cmake --build "$fw" >/dev/null
    after=$(mtimes "${images[@]}")
    for f in "${images[@]}"; do
        old=$(grep -F "$f " <<<"$before") new=$(grep -F "$f " <<<"$after")
        case $(basename "$f") in
        firmware_blocked.*) [ "$old" = "$new" ] || fail "a new key rebuilt $f" ;;
        *) [ "$old" != "$new" ] || fail "an older key copied in did not rebuild $f" ;;
        esac
    done
    "$inspect" -q -t factory -k "$key" "$fw/firmware_factory.bin" || fail "the factory image does not carry the key copied in"
    echo "touching the key rebuilds nothing; an older pair copied in rebuilds the encrypted, factory and development images, not the blocked one"

    cmake --build "$fw" --target clean >/dev/null
    [ "$(sha256sum "$key")" = "$key_sum" ] || fail "clean removed or changed the key file"
    cmake --build "$fw" >/dev/null
    [ "$(sha256sum "$key")" = "$key_sum" ] || fail "a build after clean made a new key"
    "$inspect" -q -t factory -k "$key" "$fw/firmware_factory.bin" || fail "no factory image after clean and build"
    echo "clean and a new build keep the key"
done

section "The README's firmware project, configured and built as on a fresh clone"
# Its CMakeLists.txt as the README writes it, in a folder of its own; the
# key it names relatively is made beside it, and outlives its build tree.
readme=$work/readme
mkdir -p "$readme"
cp examples/cortex-m/main.c examples/cortex-m/cortex-m.ld "$readme/"
truncate -s 4096 "$readme/sbl.bin"
sed -n "/^cat >~\/fw\/CMakeLists.txt <<'EOF'\$/,/^EOF\$/p" README.md | sed '1d;$d' >"$readme/CMakeLists.txt"
grep -q 'sblimage_add_key(.*CREATE)' "$readme/CMakeLists.txt" || fail "the README's project was not found in README.md"
for round in first second; do
    rm -rf "$readme/build"
    cmake -S "$readme" -B "$readme/build" --toolchain "$src/examples/cortex-m/arm-none-eabi.cmake" \
        -Dsblimage_DIR="$prefix/lib/cmake/sblimage" >/dev/null
    cmake --build "$readme/build" --parallel "$jobs" >/dev/null
    "$inspect" -q -t factory -k "$readme/keys/example_key.bin" "$readme/build/firmware_factory.bin" ||
        fail "the README's factory image does not carry the key beside its CMakeLists.txt"
    [ "$round" = first ] && readme_key=$(sha256sum <"$readme/keys/example_key.bin")
    [ "$(sha256sum <"$readme/keys/example_key.bin")" = "$readme_key" ] || fail "rm -rf build and a new build made a new key"
done
echo "the README's project configures without its key, makes it beside its CMakeLists.txt, and keeps it after rm -rf build"

section "find_package under a toolchain that searches packages in its sysroot only"
if cmake -S examples/cortex-m -B "$work/fw-only" --toolchain "$src/examples/cortex-m/arm-none-eabi.cmake" \
    -DCMAKE_PREFIX_PATH="$prefix" >"$work/only.log" 2>&1; then
    fail "find_package(sblimage) found the host package though the toolchain searches its root only"
fi
grep -q 'provided by "sblimage"' "$work/only.log" || fail "configure failed otherwise: $(cat "$work/only.log")"
cmake -S examples/cortex-m -B "$work/fw-both" --toolchain "$src/examples/cortex-m/arm-none-eabi.cmake" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=BOTH >/dev/null
echo "not found with the toolchain's ONLY; found with CMAKE_FIND_ROOT_PATH_MODE_PACKAGE=BOTH and with sblimage_DIR"

section "From the source tree: add_subdirectory in a native project"
native=$work/native
mkdir -p "$native/src"
cp examples/app.bin "$native/src/app.bin"
head -c 1000 /dev/zero >"$native/src/sbl.bin"
cat >"$native/src/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(native_user LANGUAGES CXX)
set(SBLIMAGE_TESTS OFF CACHE BOOL "" FORCE)
add_subdirectory("$src" sblimage EXCLUDE_FROM_ALL)
sblimage_add_key(native_key OUTPUT keys/k.bin CREATE)
sblimage_add_image(app_blocked INPUT app.bin HEX 0x1000 VERIFY)
sblimage_add_image(app_enc INPUT app.bin OUTPUT out/app_enc.bin ENCRYPT keys/k.bin VERIFY)
# The older spelling, with the target after NAME.
sblimage_add_image(NAME app_dev INPUT app.bin DEVELOPMENT keys/k.bin SBL sbl.bin VERIFY)
EOF
cmake -S "$native/src" -B "$native/build" >/dev/null
cmake --build "$native/build" --parallel "$jobs" >/dev/null
"$inspect" -q -t blocked "$native/build/app_blocked.bin" || fail "native: blocked image"
objcopy -I ihex -O binary "$native/build/app_blocked.hex" "$work/back.bin"
cmp "$native/build/app_blocked.bin" "$work/back.bin" || fail "native: the HEX copy differs"
"$inspect" -q -t encrypted -k "$native/src/keys/k.bin" "$native/build/out/app_enc.bin" || fail "native: encrypted image"
"$inspect" -q -t development -k "$native/src/keys/k.bin" "$native/build/app_dev.bin" || fail "native: development image"
echo "native build from the source tree: images check"

section "A failed build leaves no image, not even the previous one"
head -c 3000 /dev/zero >"$native/src/app.bin"    # no header: the tool refuses it
for target in app_blocked app_dev; do
    if cmake --build "$native/build" --target $target >"$work/bad.log" 2>&1; then
        fail "$target: the build of an input without a header succeeded"
    fi
    tr -s ' \n' '  ' <"$work/bad.log" | grep -q 'status 1: The build failed' ||
        fail "no status meaning in: $(cat "$work/bad.log")"
done
for f in app_blocked.bin app_blocked.hex app_dev.bin; do
    [ ! -e "$native/build/$f" ] || fail "a failed build left $f"
done
echo "the failed builds removed their stale images"

# A check that fails: the step with a checker that always fails.
cp examples/app.bin "$native/src/app.bin"
cmake --build "$native/build" >/dev/null
out=$native/build/app_blocked.bin
[ -f "$out" ] || fail "the rebuilt image is missing"
if cmake -DNAME=t -DTOOL="$prefix/bin/sblimage" -DINSPECT=false -DOBJCOPY=objcopy -DINPUT="$native/src/app.bin" \
    -DELF=OFF -DOUTPUT="$out" -DHEX= -DHEX_ADDRESS= -DKIND=blocked -DOPTION= -DKEY= -DSBL= \
    -DWORKDIR="$work/verify-fails" -DVERIFY=ON -P "$prefix/lib/cmake/sblimage/sblimage-image-step.cmake" \
    >"$work/verify.log" 2>&1; then
    fail "the step succeeded though its check failed"
fi
tr -s ' \n' '  ' <"$work/verify.log" | grep -q 'fails on the image' || fail "no check failure reported: $(cat "$work/verify.log")"
[ ! -e "$out" ] || fail "a failed check left $out"
echo "a failed check leaves no image"

section "Configure-time errors"
errors=(
    "img INPUT app.bin ENCRYPT sbl.bin FACTORY key256.bin SBL sbl.bin|ENCRYPT cannot be combined with FACTORY"
    "img INPUT app.bin DEVELOPMENT key256.bin|DEVELOPMENT needs SBL"
    "img INPUT app.bin FACTORY short.bin SBL sbl.bin|is 100 bytes long, not 256"
    "img INPUT app.bin ENCRYPT missing.bin|does not exist"
    "img INPUT app.bin HEX 12zz|is not a load address"
    "INPUT app.bin|the image's target name comes first"
    "img NAME other INPUT app.bin|given as well as the target img"
)
head -c 256 /dev/urandom >"$native/src/key256.bin"
head -c 100 /dev/urandom >"$native/src/short.bin"
for case in "${errors[@]}"; do
    call=${case%%|*} expected=${case#*|}
    cat >"$native/src/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(native_user LANGUAGES NONE)
add_executable(sblimage::sblimage IMPORTED)
add_executable(sblimage::inspect IMPORTED)
set(CMAKE_OBJCOPY objcopy)
include("$src/cmake/sblimage-functions.cmake")
sblimage_add_image($call)
EOF
    rm -rf "$native/conf"
    if cmake -S "$native/src" -B "$native/conf" >"$work/conf.log" 2>&1; then
        fail "configure accepted: sblimage_add_image($call)"
    fi
    tr -s ' \n' '  ' <"$work/conf.log" | grep -qF "$expected" || fail "sblimage_add_image($call) failed without \"$expected\": $(cat "$work/conf.log")"
    echo "refused at configure time: $call"
done

section "Firmware step passed in $((SECONDS - started)) s"
