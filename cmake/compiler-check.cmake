# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
#
# The compilers sblimage is built with, and the oldest of each that CI
# builds with (docs/building.md says the same): g++ 12 and Clang 14.
set(SBLIMAGE_MIN_GNU 12)
set(SBLIMAGE_MIN_CLANG 14)

# sblimage_compiler_problem(ID VERSION OUT_ERROR OUT_WARNING): for a C++
# compiler of CMAKE_CXX_COMPILER_ID ID and CMAKE_CXX_COMPILER_VERSION
# VERSION, sets OUT_ERROR to why it cannot build sblimage (too old), or
# OUT_WARNING to why it may not (a compiler CI does not build with); each is
# empty otherwise.
function(sblimage_compiler_problem id version out_error out_warning)
  set(error "")
  set(warning "")
  set(needs "sblimage needs g++ ${SBLIMAGE_MIN_GNU} or Clang ${SBLIMAGE_MIN_CLANG} or later")
  if(id STREQUAL "GNU")
    if(version VERSION_LESS SBLIMAGE_MIN_GNU)
      set(error "${needs}, and this is g++ ${version}")
    endif()
  elseif(id STREQUAL "Clang")
    if(version VERSION_LESS SBLIMAGE_MIN_CLANG)
      set(error "${needs}, and this is Clang ${version}")
    endif()
  else()
    set(warning "${needs}; this compiler (${id} ${version}) is not one that CI builds with")
  endif()
  set(${out_error} "${error}" PARENT_SCOPE)
  set(${out_warning} "${warning}" PARENT_SCOPE)
endfunction()
