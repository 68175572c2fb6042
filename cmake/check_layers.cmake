# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Fails when a source or header of one layer includes a header of a layer
# above it, or when the builders and the inspector include each other's.
# Run as: cmake -DSOURCE_DIR=<project> -P check_layers.cmake
# The layers, lowest first; builders and inspector stand side by side.
set(rank_platform 0)
set(rank_format 1)
set(rank_crypto 2)
set(rank_builders 3)
set(rank_inspector 3)
set(rank_programs 4)
set(layers platform format crypto builders inspector programs)

# Which layer each header belongs to, by its file name.
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE headers "${SOURCE_DIR}/inc/${layer}/*.h" "${SOURCE_DIR}/src/${layer}/*.h")
  foreach(h IN LISTS headers)
    get_filename_component(name "${h}" NAME)
    if(DEFINED layer_of_${name} AND NOT layer_of_${name} STREQUAL layer)
      message(SEND_ERROR "${name} is a header of two layers: ${layer_of_${name}} and ${layer}")
    endif()
    set(layer_of_${name} ${layer})
  endforeach()
endforeach()

set(violations 0)
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE files "${SOURCE_DIR}/inc/${layer}/*.h" "${SOURCE_DIR}/src/${layer}/*.h"
                          "${SOURCE_DIR}/src/${layer}/*.cpp")
  foreach(f IN LISTS files)
    file(STRINGS "${f}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" inc "${line}")
      get_filename_component(name "${inc}" NAME)
      if(NOT DEFINED layer_of_${name})
        message(SEND_ERROR "${f}: includes \"${inc}\", a header of no layer")
        math(EXPR violations "${violations} + 1")
        continue()
      endif()
      set(to ${layer_of_${name}})
      if(rank_${to} GREATER rank_${layer} OR
         (rank_${to} EQUAL rank_${layer} AND NOT to STREQUAL layer))
        file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
        message(SEND_ERROR "${rel}: the ${layer} layer includes \"${inc}\" of the ${to} layer")
        math(EXPR violations "${violations} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) against the direction of the layers")
endif()
message(STATUS "Every include goes down the layers")
