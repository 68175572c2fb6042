# Cross build for Linux on s390x with Debian's cross compiler
# (g++-s390x-linux-gnu); the tests run under qemu-user with the
# target's libraries from /usr/s390x-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x;-L;/usr/s390x-linux-gnu)

# OpenSSL's libcrypto for the target (sblimage-inspect's SHA-256), linked
# statically: Debian's libssl-dev:s390x unpacked into build-cross-deps/s390x
# by .ci/steps/50-cross.sh, or else installed as a multiarch package.
set(_sblimage_deps ${CMAKE_CURRENT_LIST_DIR}/../../build-cross-deps/s390x/usr)
if(NOT EXISTS ${_sblimage_deps}/include/openssl/sha.h)
  set(_sblimage_deps /usr)
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_INCLUDE_DIR ${_sblimage_deps}/include CACHE PATH "OpenSSL headers of the target")
set(OPENSSL_CRYPTO_LIBRARY ${_sblimage_deps}/lib/s390x-linux-gnu/libcrypto.a CACHE FILEPATH
    "OpenSSL's static libcrypto of the target")
# The target's own opensslconf.h and configuration.h, searched after everything else.
set(CMAKE_CXX_FLAGS_INIT "-idirafter ${_sblimage_deps}/include/s390x-linux-gnu")
