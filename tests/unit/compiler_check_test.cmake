# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
#
# Which compilers configure refuses, warns about or takes:
#   cmake -DSOURCE_DIR=<top of the tree> -P compiler_check_test.cmake
include(${SOURCE_DIR}/cmake/compiler-check.cmake)

# ID;VERSION;WHAT, WHAT being "error", "warning" or "none".
set(cases
  "GNU;11.4.0;error" "GNU;12.0;none" "GNU;12.2.0;none" "GNU;13.1.0;none"
  "Clang;13.0.1;error" "Clang;14.0.0;none" "Clang;14.0.6;none" "Clang;9.0;error"
  "AppleClang;15.0.0;warning" "MSVC;19.38;warning")
list(LENGTH cases n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 3)
  math(EXPR j "${i} + 1")
  math(EXPR k "${i} + 2")
  list(GET cases ${i} id)
  list(GET cases ${j} version)
  list(GET cases ${k} want)
  sblimage_compiler_problem(${id} ${version} error warning)
  set(got none)
  if(error AND warning)
    set(got both)
  elseif(error)
    set(got error)
  elseif(warning)
    set(got warning)
  endif()
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${id} ${version}: ${got}, expected ${want} (${error}${warning})")
  elseif(error AND NOT error MATCHES "needs g\\+\\+ 12 or Clang 14 or later, and this is .* ${version}$")
    message(SEND_ERROR "${id} ${version}: the error does not say what is needed and what was found: ${error}")
  endif()
endforeach()
