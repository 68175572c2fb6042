# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
#
# Fails unless BINARY is a static position-independent executable: no
# program interpreter (PT_INTERP), no shared library needed (DT_NEEDED), an
# ELF file of type DYN marked PIE; with HARDENED, also full RELRO: a
# GNU_RELRO segment and every relocation made at start (BIND_NOW in
# DT_FLAGS or NOW in DT_FLAGS_1).
# Run as: cmake -DREADELF=<readelf> -DBINARY=<program> [-DHARDENED=1] -P check_static_pie.cmake
execute_process(COMMAND "${READELF}" -h -l -d -W "${BINARY}"
                OUTPUT_VARIABLE elf ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT elf MATCHES "Program Headers:" OR errors MATCHES "[A-Za-z]")
  message(FATAL_ERROR "${READELF} could not read ${BINARY}: ${rc} ${errors}")
endif()
set(faults "")
if(NOT elf MATCHES "Type: +DYN ")
  list(APPEND faults "not of type DYN (not position-independent)")
endif()
if(elf MATCHES "\n +INTERP ")
  list(APPEND faults "has a program interpreter (PT_INTERP): the dynamic loader runs it")
endif()
if(elf MATCHES "\\(NEEDED\\)")
  string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${elf}")
  list(APPEND faults "needs shared libraries (DT_NEEDED): ${needed}")
endif()
if(NOT elf MATCHES "\\(FLAGS_1\\)[^\n]* PIE")
  list(APPEND faults "is not marked PIE in DT_FLAGS_1")
endif()
if(HARDENED)
  if(NOT elf MATCHES "\n +GNU_RELRO ")
    list(APPEND faults "has no GNU_RELRO segment (-z relro)")
  endif()
  if(NOT elf MATCHES "\\(FLAGS\\)[^\n]* BIND_NOW" AND NOT elf MATCHES "\\(FLAGS_1\\)[^\n]* NOW")
    list(APPEND faults "is not bound at start (no BIND_NOW, -z now)")
  endif()
endif()
if(faults)
  list(JOIN faults "; " faults)
  message(FATAL_ERROR "${BINARY}: ${faults}")
endif()
if(HARDENED)
  message(STATUS "${BINARY}: static PIE, full RELRO")
else()
  message(STATUS "${BINARY}: static PIE")
endif()
