#!/usr/bin/env bash
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
#
# sblimage_add_key() and sblimage_add_image() in projects of their own,
# built with one generator:
#   cmake_functions_test.sh GENERATOR SOURCE_DIR SBLIMAGE SBLIMAGE_INSPECT
# Keys made once and never replaced, by trees building at once; images that
# follow the key's contents; half pairs and missing keys as errors that
# remove nothing; where keys may lie; names that work and names refused.
set -euo pipefail
generator=$1 src=$2 tool=$3 inspect=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL ($generator): $*" >&2; exit 1; }
cp "$src/examples/app.bin" "$work/app.bin"
head -c 1000 /dev/zero >"$work/sbl.bin"
flat() { tr -s ' \n' '  ' <"$1"; }

# project DIR BODY: a project whose CMakeLists.txt uses the functions with
# the programs under test, then BODY.
project() {
    mkdir -p "$1"
    cp "$work/app.bin" "$work/sbl.bin" "$1/"
    cat >"$1/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(user LANGUAGES NONE)
find_program(CMAKE_OBJCOPY objcopy)
add_executable(sblimage::sblimage IMPORTED)
set_target_properties(sblimage::sblimage PROPERTIES IMPORTED_LOCATION [==[$tool]==])
add_executable(sblimage::inspect IMPORTED)
set_target_properties(sblimage::inspect PROPERTIES IMPORTED_LOCATION [==[$inspect]==])
include([==[$src/cmake/sblimage-functions.cmake]==])
$2
EOF
}
configure() { cmake -S "$1" -B "$2" -G "$generator" "${@:3}" >"$work/conf.log" 2>&1; }
build() { cmake --build "$1" >"$work/build.log" 2>&1; }
# mtimes FILE...: each file's name and modification time, to the nanosecond.
mtimes() { find "$@" -maxdepth 0 -printf '%p %T@\n'; }
# rebuilt BEFORE AFTER FILE...: the names of the files whose time moved.
rebuilt() {
    local f out=""
    for f in "${@:3}"; do
        [ "$(grep -F "$f " <<<"$1")" = "$(grep -F "$f " <<<"$2")" ] || out+="$(basename "$f") "
    done
    echo "$out"
}
check_image() {  # KIND KEY IMAGE
    "$inspect" -q -t "$1" -k "$2" "$3" || fail "sblimage-inspect -t $1 -k $2 fails on $3"
}

images='
sblimage_add_image(blk INPUT app.bin)
sblimage_add_image(enc INPUT app.bin ENCRYPT "${KEY}" VERIFY)
sblimage_add_image(fac INPUT app.bin FACTORY "${KEY}" SBL sbl.bin VERIFY)'

echo "== Four trees building at once with CREATE make one key, which all their images carry"
project "$work/shared" "sblimage_add_key(k OUTPUT \"\${KEY}\" CREATE)$images"
for round in 1 2 3; do
    keys=$work/keys-$round
    for t in 1 2 3 4; do
        configure "$work/shared" "$work/shared-$round-$t" -DKEY="$keys/k.bin" || fail "configure: $(cat "$work/conf.log")"
    done
    # Each build waited for by its own process id: "wait -n" may find no
    # job left to report once two of them ended together.
    pids=()
    for t in 1 2 3 4; do
        cmake --build "$work/shared-$round-$t" >"$work/shared-$t.log" 2>&1 &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do
        wait "$pid" || fail "a build of the four failed: $(cat "$work"/shared-*.log)"
    done
    made=$(cat "$work"/shared-*.log | grep -c 'made the key file') || true
    [ "$made" = 1 ] || fail "round $round: $made trees made the key: $(cat "$work"/shared-*.log)"
    for t in 1 2 3 4; do
        check_image factory "$keys/k.bin" "$work/shared-$round-$t/fac.bin"
        check_image encrypted "$keys/k.bin" "$work/shared-$round-$t/enc.bin"
    done
    "$inspect" -q -t disable-secure -k "$keys/k.bin" "$keys/k.bin_dis_sec" || fail "the pair does not check"
    [ "$(ls -A "$keys")" = $'k.bin\nk.bin_dis_sec' ] || fail "left in the key folder: $(ls -A "$keys")"
done
echo "three rounds: one tree made the key each time, the images of all four carry it"

echo "== Images follow the key's contents: exactly those made with it rebuild"
tree=$work/shared-1-1 keys=$work/keys-1
imgs=("$tree"/blk.bin "$tree"/enc.bin "$tree"/fac.bin)
before=$(mtimes "${imgs[@]}")
build "$tree" || fail "no-op build: $(cat "$work/build.log")"
[ "$(mtimes "${imgs[@]}")" = "$before" ] || fail "a no-op build changed images"
if grep -q ' image ' "$work/build.log"; then fail "a no-op build ran an image step: $(cat "$work/build.log")"; fi
touch "$keys/k.bin"
build "$tree" || fail "build after touch: $(cat "$work/build.log")"
[ "$(mtimes "${imgs[@]}")" = "$before" ] || fail "touching the key (same contents) rebuilt images"
# An older valid pair copied in, dated 2001: older than every stamp.
mkdir "$work/old" && (cd "$work/old" && "$tool" --no-replace -g k.bin >/dev/null 2>&1)
touch -d 2001-01-01 "$work/old/k.bin" "$work/old/k.bin_dis_sec"
cp -p "$work/old/k.bin" "$work/old/k.bin_dis_sec" "$keys/"
build "$tree" || fail "build after the older pair: $(cat "$work/build.log")"
[ "$(rebuilt "$before" "$(mtimes "${imgs[@]}")" "${imgs[@]}")" = "enc.bin fac.bin " ] ||
    fail "the older pair rebuilt: $(rebuilt "$before" "$(mtimes "${imgs[@]}")" "${imgs[@]}")"
check_image factory "$keys/k.bin" "$tree/fac.bin"
check_image encrypted "$keys/k.bin" "$tree/enc.bin"
# A disable-secure file that is not the key's: refused, both kept.
cp "$work/keys-2/k.bin_dis_sec" "$keys/k.bin_dis_sec"
sum=$(cat "$keys"/* | sha256sum)
if build "$tree"; then fail "a disable-secure file of another key was taken"; fi
flat "$work/build.log" | grep -q 'is not the disable-secure file of this key' || fail "no mismatch named: $(cat "$work/build.log")"
[ "$(cat "$keys"/* | sha256sum)" = "$sum" ] || fail "a refused pair was changed"
echo "touch: nothing rebuilt; older pair: enc and fac rebuilt, blk not; a foreign disable-secure file refused"

echo "== Half a pair, or no key without CREATE: build errors that remove nothing"
project "$work/half" "sblimage_add_key(k OUTPUT \"\${KEY}\" CREATE)$images"
cases=(
    "k.bin_dis_sec|the disable-secure file $work/half-keys/k.bin_dis_sec exists, the key file $work/half-keys/k.bin does not"
    "k.bin|the key file $work/half-keys/k.bin exists, its disable-secure file $work/half-keys/k.bin_dis_sec does not"
)
for case in "${cases[@]}"; do
    present=${case%%|*} expected=${case#*|}
    rm -rf "$work/half-keys" "$work/half-build"
    mkdir "$work/half-keys"
    cp "$work/old/$present" "$work/half-keys/"
    configure "$work/half" "$work/half-build" -DKEY="$work/half-keys/k.bin" || fail "configure: $(cat "$work/conf.log")"
    if build "$work/half-build"; then fail "built with $present alone"; fi
    flat "$work/build.log" | grep -qF "half a key pair: $expected" || fail "$present alone: $(cat "$work/build.log")"
    [ "$(ls -A "$work/half-keys")" = "$present" ] && cmp -s "$work/old/$present" "$work/half-keys/$present" ||
        fail "$present alone: the key folder changed: $(ls -A "$work/half-keys")"
    [ ! -e "$work/half-build/fac.bin" ] || fail "$present alone: an image was built"
done
project "$work/nocreate" "sblimage_add_key(k OUTPUT \"\${KEY}\")$images"
configure "$work/nocreate" "$work/nocreate-build" -DKEY="$work/nocreate-keys/k.bin" || fail "configure: $(cat "$work/conf.log")"
if build "$work/nocreate-build"; then fail "built without CREATE and without a key"; fi
flat "$work/build.log" | grep -qF "the key file $work/nocreate-keys/k.bin does not exist" || fail "no missing key named: $(cat "$work/build.log")"
flat "$work/build.log" | grep -qF "the option CREATE, or make the pair once by hand with sblimage --no-replace -g \"$work/nocreate-keys/k.bin\"" ||
    fail "the error does not say how to make the key: $(cat "$work/build.log")"
[ ! -e "$work/nocreate-keys" ] || fail "a key was made without CREATE: $(ls -A "$work/nocreate-keys")"
echo "each half alone, and no key without CREATE: the error, nothing made or removed"

echo "== Where keys lie: the build tree needs TEMPORARY; relative names are in the source folder"
project "$work/intree" 'sblimage_add_key(k OUTPUT "${CMAKE_BINARY_DIR}/keys/k.bin" ${TEMP} CREATE)
sblimage_add_image(enc INPUT app.bin ENCRYPT "${CMAKE_BINARY_DIR}/keys/k.bin")'
if configure "$work/intree" "$work/intree-build"; then fail "a key in the build tree was accepted"; fi
flat "$work/conf.log" | grep -qF "the key file $work/intree-build/keys/k.bin lies in the build tree $work/intree-build" ||
    fail "no build-tree refusal: $(cat "$work/conf.log")"
rm -rf "$work/intree-build"
configure "$work/intree" "$work/intree-build" -DTEMP=TEMPORARY || fail "TEMPORARY refused: $(cat "$work/conf.log")"
build "$work/intree-build" || fail "TEMPORARY key: $(cat "$work/build.log")"
check_image encrypted "$work/intree-build/keys/k.bin" "$work/intree-build/enc.bin"

# A fresh clone: a git work tree without the key, whose subfolder names it
# relatively, as the key's OUTPUT and as the image's FACTORY key.
clone=$work/clone
project "$clone" 'add_subdirectory(fw)'
mkdir -p "$clone/fw"
cp "$work/app.bin" "$work/sbl.bin" "$clone/fw/"
cat >"$clone/fw/CMakeLists.txt" <<'EOF'
sblimage_add_key(k OUTPUT keys/k.bin CREATE)
sblimage_add_image(fac INPUT app.bin FACTORY keys/k.bin SBL sbl.bin VERIFY)
EOF
git -C "$clone" init -q
configure "$clone" "$work/clone-build" || fail "a fresh clone does not configure: $(cat "$work/conf.log")"
for f in k.bin k.bin_dis_sec k.bin.sblimage-lock; do
    grep -qF "$clone/fw/keys/$f" "$work/conf.log" || fail "no warning names $f: $(cat "$work/conf.log")"
done
printf '/fw/keys/\n' >"$clone/.gitignore"
configure "$clone" "$work/clone-build" || fail "configure: $(cat "$work/conf.log")"
if grep -q 'git does not ignore' "$work/conf.log"; then fail "warned though git ignores the keys: $(cat "$work/conf.log")"; fi
build "$work/clone-build" || fail "fresh clone: $(cat "$work/build.log")"
check_image factory "$clone/fw/keys/k.bin" "$work/clone-build/fw/fac.bin"
[ ! -e "$work/clone-build/fw/keys" ] || fail "a relative key was put in the binary folder"
echo "build tree refused, TEMPORARY taken; relative keys in the source folder, found before they exist; git warning unless ignored"

echo "== Names: refused at configure with the character named, or working"
refused=(
    "OUTPUT@$work/a:b/k.bin@':' (other than a drive letter's)"
    "OUTPUT@$work/a;b/k.bin@a semicolon"
    "OUTPUT@$work/a"$'\n'"b/k.bin@a newline"
    "OUTPUT@$work/a|b/k.bin@'|'"
    "OUTPUT@$work/a[1]/k.bin@'['"
    "OUTPUT@$work/a\\b/k.bin@'\\'"
    "OUTPUT@$work/k.bin @a space at its end"
    "OUTPUT@$work/a"$'\t'"b/k.bin@the control character 9"
    "INPUT@$work/in:put.bin@':' (other than a drive letter's)"
    "IMAGE@$work/out#1.bin@'#', which CMake refuses in the output of a build rule"
)
for case in "${refused[@]}"; do
    IFS='@' read -r -d '' role path expected <<<"$case" || true
    expected=${expected%$'\n'}
    case $role in
    OUTPUT) body="sblimage_add_key(k OUTPUT [==[$path]==] CREATE)" ;;
    INPUT) body="sblimage_add_image(img INPUT [==[$path]==])" ;;
    IMAGE) body="sblimage_add_image(img INPUT app.bin OUTPUT [==[$path]==])" ;;
    esac
    rm -rf "$work/names" "$work/names-build"
    project "$work/names" "$body"
    if configure "$work/names" "$work/names-build"; then fail "accepted $role ${path@Q}"; fi
    flat "$work/conf.log" | grep -qF "contains $expected" || fail "$role ${path@Q}: $(cat "$work/conf.log")"
    flat "$work/conf.log" | grep -qF "$(tr -s ' \n' '  ' <<<"${path%%[$'\n\t']*}" | sed 's/ $//')" || fail "$role ${path@Q}: path not named"
done
echo "${#refused[@]} names refused, each naming its character"

odd="$work/we i\"rd 'q' \$(touch $work/pwned) #1 \$HOME &x"
mkdir -p "$odd/src"
cp "$work/app.bin" "$odd/src/app in.bin"
cp "$work/sbl.bin" "$odd/src/sbl \$(x).bin"
# '#' only in the names of inputs: CMake refuses it in outputs (above).
outs="$work/out \$(z) 'q' \"y\" &x"
project "$work/odd" "set(d [==[$odd]==])
set(o [==[$outs]==])
sblimage_add_key(k OUTPUT \"\${d}/keys/k \$(y).bin\" CREATE)
sblimage_add_image(blk INPUT \"\${d}/src/app in.bin\" OUTPUT \"\${o}/blk \$(z).bin\" HEX 0x1000 VERIFY)
sblimage_add_image(fac INPUT \"\${d}/src/app in.bin\" OUTPUT \"\${o}/fac 'x' \\\"y\\\".bin\"
                   FACTORY \"\${d}/keys/k \$(y).bin\" SBL \"\${d}/src/sbl \$(x).bin\" VERIFY)"
configure "$work/odd" "$work/odd-build" || fail "odd names: $(cat "$work/conf.log")"
build "$work/odd-build" || fail "odd names: $(cat "$work/build.log")"
key="$odd/keys/k \$(y).bin" fac="$outs/fac 'x' \"y\".bin" blk="$outs/blk \$(z).bin"
check_image factory "$key" "$fac"
"$inspect" -q -t blocked "$blk" || fail "the blocked image does not check"
[ -f "$outs/blk \$(z).hex" ] || fail "no HEX copy"
[ ! -e "$work/pwned" ] || fail "a name was run as a command"
before=$(mtimes "$blk" "$fac")
build "$work/odd-build" || fail "odd names, second build: $(cat "$work/build.log")"
[ "$(mtimes "$blk" "$fac")" = "$before" ] || fail "odd names: a no-op build changed images"
cp "$work/old/k.bin" "$key" && cp "$work/old/k.bin_dis_sec" "$key"_dis_sec
build "$work/odd-build" || fail "odd names, new key: $(cat "$work/build.log")"
[ "$(rebuilt "$before" "$(mtimes "$blk" "$fac")" "$blk" "$fac")" = "$(basename "$fac") " ] || fail "odd names: the new key did not rebuild exactly the factory image"
check_image factory "$key" "$fac"
echo "spaces, quotes, '#', '\$', '\$(...)' and '&' work in keys, inputs and outputs"

echo "== VERIFY checks the HEX copy's bytes: one data byte changed, its checksum fixed, fails the build"
# An objcopy whose Intel HEX copies have their third line's first data byte
# raised by one and its checksum lowered by one: a valid file of other bytes.
cat >"$work/bad-objcopy" <<'EOF'
#!/usr/bin/env bash
objcopy "$@" || exit
[[ " $* " == *" ihex "* ]] || exit 0
out=${*: -1}
line=$(sed -n 3p "$out" | tr -d '\r')
byte=$((16#${line:9:2})) sum=$((16#${line: -2}))
new=$(printf '%s%02X%s%02X' "${line:0:9}" $(((byte + 1) & 255)) "${line:11:${#line}-13}" $(((sum - 1) & 255)))
sed -i "3s/.*/$new/" "$out"
EOF
chmod +x "$work/bad-objcopy"
for img in blk fac; do
    if [ $img = blk ]; then
        body='sblimage_add_image(blk INPUT app.bin HEX 0x08002000 VERIFY)'
    else
        body='sblimage_add_key(k OUTPUT k.bin CREATE)
sblimage_add_image(fac INPUT app.bin FACTORY k.bin SBL sbl.bin HEX 0x08000000 VERIFY)'
    fi
    project "$work/hex-$img" "set(CMAKE_OBJCOPY [==[$work/bad-objcopy]==])
$body"
    configure "$work/hex-$img" "$work/hex-$img-build" || fail "bad HEX $img: $(cat "$work/conf.log")"
    ! build "$work/hex-$img-build" || fail "VERIFY passed a HEX copy of $img with a data byte changed"
    flat "$work/build.log" | grep -qF "the HEX copy does not hold the image's bytes" || fail "bad HEX $img: $(cat "$work/build.log")"
    flat "$work/build.log" | grep -qF "differs first at" || fail "bad HEX $img: no difference named: $(cat "$work/build.log")"
    [ ! -e "$work/hex-$img-build/$img.bin" ] && [ ! -e "$work/hex-$img-build/$img.hex" ] || fail "bad HEX $img: a file was kept"
    # The same project with the real objcopy builds both, and the copy checks.
    sed -i '/bad-objcopy/d' "$work/hex-$img/CMakeLists.txt"
    configure "$work/hex-$img" "$work/hex-$img-build2" || fail "HEX $img: $(cat "$work/conf.log")"
    build "$work/hex-$img-build2" || fail "HEX $img: $(cat "$work/build.log")"
    [ -s "$work/hex-$img-build2/$img.hex" ] || fail "HEX $img: no copy"
done
echo "a HEX copy with one data byte changed fails VERIFY, and leaves neither file; a true copy passes"

echo "== NAME, the older spelling: works, with a deprecation warning naming the positional form"
project "$work/named" 'sblimage_add_image(NAME blk INPUT app.bin VERIFY)'
configure "$work/named" "$work/named-build" || fail "NAME: $(cat "$work/conf.log")"
flat "$work/conf.log" | grep -qF 'Deprecation Warning' && flat "$work/conf.log" | grep -qF 'sblimage_add_image(blk INPUT ...)' ||
    fail "no deprecation warning naming the positional form: $(cat "$work/conf.log")"
build "$work/named-build" || fail "NAME: $(cat "$work/build.log")"
"$inspect" -q -t blocked "$work/named-build/blk.bin" || fail "NAME: the image does not check"
echo "NAME: built, warned"
