# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# The layer check on two small trees of its own: one whose every include is
# allowed passes; one with an include of each wrong kind fails, naming each.
#   cmake -DCHECK=<check_layers.cmake> -DWORK=<scratch folder> -P check_layers_test.cmake
function(tree root)  # tree(ROOT FILE CONTENT FILE CONTENT ...)
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name text)
    file(WRITE "${root}/${name}" "${text}\n")
  endwhile()
endfunction()
function(run_check root var)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${root} -P ${CHECK}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${out}${err}")
  set(${var}_status ${status} PARENT_SCOPE)
  set(${var}_text "${text}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
set(common
  inc/platform/p.h "#pragma once"
  inc/format/f.h "#include \"platform/p.h\""
  src/format/tables.h "#pragma once"
  inc/builders/b.h "#include \"format/f.h\""
  inc/inspector/i.h "#pragma once"
  src/inspector/analysis.h "#include \"inspector/i.h\"")
tree("${WORK}/good" ${common}
  src/format/f.cpp "#include \"format/tables.h\"\n#include <vector>"
  src/inspector/x.cpp "#include \"inspector/analysis.h\"\n#include \"format/f.h\""
  src/programs/main.cpp "#include \"builders/b.h\"\n#include \"inspector/i.h\"")
run_check("${WORK}/good" good)
if(NOT good_status EQUAL 0)
  message(FATAL_ERROR "the check refused a tree whose includes go down the layers: ${good_text}")
endif()

tree("${WORK}/bad" ${common}
  src/format/up.cpp "#include \"builders/b.h\""
  src/builders/aside.cpp "#include \"inspector/i.h\""
  src/crypto/bare.cpp "#include \"f.h\""
  src/programs/private.cpp "#include \"format/tables.h\""
  src/format/missing.cpp "#include \"format/missing.h\"")
run_check("${WORK}/bad" bad)
if(bad_status EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with includes against the layers: ${bad_text}")
endif()
foreach(expected
    "src/format/up.cpp: the format layer includes \"builders/b.h\" of the builders layer"
    "src/builders/aside.cpp: the builders layer includes \"inspector/i.h\" of the inspector layer"
    "src/crypto/bare.cpp: includes \"f.h\", not a header by its layer's path"
    "src/programs/private.cpp: the programs layer includes \"format/tables.h\", private to the format layer"
    "src/format/missing.cpp: includes \"format/missing.h\", which is no header of the format layer"
    "5 include(s) against the layers")
  string(FIND "${bad_text}" "${expected}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the check did not say: ${expected}\nIt said: ${bad_text}")
  endif()
endforeach()
message(STATUS "the layer check passes the good tree and names each wrong include of the bad one")
