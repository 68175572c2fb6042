# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Fails when a source or header of one layer includes a header of a layer
# above it, when the builders and the inspector include each other's, when a
# layer includes a header private to another (src/<layer>/), or when a
# project header is included other than by its layer's path
# ("platform/fileio.h", "inspector/analysis.h").
# Run as: cmake -DSOURCE_DIR=<project> -P check_layers.cmake
# The layers, lowest first; builders and inspector stand side by side.
set(rank_platform 0)
set(rank_format 1)
set(rank_crypto 2)
set(rank_builders 3)
set(rank_inspector 3)
set(rank_programs 4)
set(layers platform format crypto builders inspector programs)

set(violations 0)
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE files "${SOURCE_DIR}/inc/${layer}/*.h" "${SOURCE_DIR}/src/${layer}/*.h"
                          "${SOURCE_DIR}/src/${layer}/*.cpp")
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
    file(STRINGS "${f}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
      set(problem "")
      set(to "")
      if(inc MATCHES "^([a-z_]+)/(.+)$")
        set(to ${CMAKE_MATCH_1})
        set(rest ${CMAKE_MATCH_2})
      endif()
      if(NOT to OR NOT DEFINED rank_${to})
        set(problem "includes \"${inc}\", not a header by its layer's path (\"platform/fileio.h\")")
      else()
        if(EXISTS "${SOURCE_DIR}/inc/${to}/${rest}")
          if(rank_${to} GREATER rank_${layer} OR
             (rank_${to} EQUAL rank_${layer} AND NOT to STREQUAL layer))
            set(problem "the ${layer} layer includes \"${inc}\" of the ${to} layer")
          endif()
        elseif(EXISTS "${SOURCE_DIR}/src/${to}/${rest}")
          if(NOT to STREQUAL layer)
            set(problem "the ${layer} layer includes \"${inc}\", private to the ${to} layer")
          endif()
        else()
          set(problem "includes \"${inc}\", which is no header of the ${to} layer")
        endif()
      endif()
      if(problem)
        message(SEND_ERROR "${rel}: ${problem}")
        math(EXPR violations "${violations} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) against the layers")
endif()
message(STATUS "Every include goes down the layers, by its layer's path")
