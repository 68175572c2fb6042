# Cross build for Linux on aarch64 with Debian's cross compiler
# (g++-aarch64-linux-gnu); the tests run under qemu-user with the
# target's libraries from /usr/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;/usr/aarch64-linux-gnu)

# OpenSSL's libcrypto for the target (sblimage-inspect's SHA-256), linked
# statically: Debian's libssl-dev:arm64 unpacked into build-cross-deps/arm64
# by .ci/steps/50-cross.sh, or else installed as a multiarch package.
set(_sblimage_deps ${CMAKE_CURRENT_LIST_DIR}/../../build-cross-deps/arm64/usr)
if(NOT EXISTS ${_sblimage_deps}/include/openssl/sha.h)
  set(_sblimage_deps /usr)
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_INCLUDE_DIR ${_sblimage_deps}/include CACHE PATH "OpenSSL headers of the target")
set(OPENSSL_CRYPTO_LIBRARY ${_sblimage_deps}/lib/aarch64-linux-gnu/libcrypto.a CACHE FILEPATH
    "OpenSSL's static libcrypto of the target")
# The target's own opensslconf.h and configuration.h, searched after everything else.
set(CMAKE_CXX_FLAGS_INIT "-idirafter ${_sblimage_deps}/include/aarch64-linux-gnu")
