# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
#
# Fails unless building TARGET in BUILD_DIR fails at its link with the C
# library's warnings about getpwnam, dlopen and iconv_open in a statically
# linked program: the programs' link turns those warnings into errors.
# Run as: cmake -DBUILD_DIR=<build folder> -DTARGET=<target> -DOUTPUT=<its file>
#               [-DCONFIG=<config>] -P check_static_link_refuses.cmake
# A program left by an earlier link is removed first, so that the link runs.
file(REMOVE "${OUTPUT}")
set(config_args "")
if(CONFIG)
  set(config_args --config "${CONFIG}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BUILD_DIR}" --target "${TARGET}" ${config_args}
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(rc EQUAL 0)
  message(FATAL_ERROR "${TARGET} was linked, although it calls getpwnam, dlopen and iconv_open:\n${out}")
endif()
set(missing "")
foreach(name getpwnam dlopen iconv_open)
  if(NOT out MATCHES "warning: Using '${name}' in statically linked applications")
    list(APPEND missing ${name})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "The link of ${TARGET} failed, but not on the C library's warning about: "
                      "${missing}\n${out}")
endif()
message(STATUS "${TARGET}: the link refuses getpwnam, dlopen and iconv_open")
