# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Cross build for 32-bit Linux on x86 with Debian's cross compiler
# (g++-i686-linux-gnu), with the target's libraries from /usr/i686-linux-gnu
# (no multilib, no foreign architecture).
# A 32-bit size_t and a 4 GiB address space: the largest inputs either
# build or end in the tool's allocation-failure message.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs and tests run through the target's own dynamic loader, on
# the CPU itself, where the kernel runs 32-bit x86 programs (an x86-64
# kernel with IA-32 emulation). Elsewhere they run under qemu-i386, whose
# Debian 12 version cannot fork a dynamically linked 32-bit program: the
# child hangs or crashes, so the tests that start programs fail there.
set(_sblimage_i386_loader /usr/i686-linux-gnu/lib/ld-linux.so.2)
execute_process(COMMAND ${_sblimage_i386_loader} --version
                RESULT_VARIABLE _sblimage_i386_native OUTPUT_QUIET ERROR_QUIET)
if(_sblimage_i386_native EQUAL 0)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_sblimage_i386_loader};--library-path;/usr/i686-linux-gnu/lib)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386;-L;/usr/i686-linux-gnu)
endif()
