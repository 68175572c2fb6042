# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Fails when the sources break one of the rules docs/architecture.md states
# of them, naming the file, the line and the rule:
#   messages  a text the programs print is written only in a message file:
#             outside them, no string literal holding a word in a call
#             that prints (checked line by line: a literal on a later line
#             of the call, or built into a string first, is not seen);
#   layout    the platform layer knows nothing of the image's blocks: no
#             260, no arithmetic on 256, no name of the block layout in
#             src/platform or inc/platform;
#   threads   every thread is started by the one pool
#             (inc/platform/thread_pool.h).
# Run as: cmake -DSOURCE_DIR=<project> -P check_sources.cmake
cmake_minimum_required(VERSION 3.25)

# The message files: the builders' progress lines, sblimage's messages, the
# option parser's, the checker's and the provisioning program's.
set(message_files
  inc/builders/progress_text.h
  inc/programs/messages.h
  src/programs/messages.cpp
  inc/programs/parser_messages.h
  src/programs/inspect_messages.h
  src/programs/provision_messages.h
)
# A call that writes text for a user to read, up to its first argument.
set(printing_call "(^|[^A-Za-z0-9_])(printf|fprintf|fputs|puts|print_err|print_out|say_error|file_error|usage_error|report_line)[ \t]*\\(")
set(layout_use "(^|[^0-9A-Za-z_])260([^0-9A-Za-z_]|$)|[-+*/%][ \t]*256([^0-9]|$)|(^|[^0-9A-Za-z_])256[ \t]*[-+*/%]|blockDataBytes|blockTrailerBytes|blockBytes|keyMaterialOffset|modeWordOffset|sblRegionSize")
set(thread_start "std::thread|std::jthread|pthread_create|CreateThread|_beginthread")

set(violations 0)
# rule_check(<rule> <files> <regex> <what>)
function(rule_check rule files regex what)
  set(n 0)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel "${SOURCE_DIR}" "${f}")
    # One list element a line: the characters a CMake list gives a meaning
    # (';' and the brackets) become harmless ones first.
    file(READ "${f}" content)
    string(REPLACE ";" "," content "${content}")
    string(REPLACE "[" "(" content "${content}")
    string(REPLACE "]" ")" content "${content}")
    string(REPLACE "\n" ";" lines "${content}")
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      string(REGEX REPLACE "^[ \t]+" "" code "${line}")
      if(code MATCHES "^(//|\\*|/\\*)")
        continue()
      endif()
      string(REGEX REPLACE "[ \t]//.*$" "" code "${code}")
      # A message's literal holds a word; "\n" and "[]" are no messages.
      if(code MATCHES "${regex}" AND
         (NOT rule STREQUAL "messages" OR code MATCHES "\"[^\"]*[A-Za-z][A-Za-z][^\"]*\""))
        message(SEND_ERROR "${rel}:${number}: ${rule}: ${what}: ${code}")
        math(EXPR n "${n} + 1")
      endif()
    endforeach()
  endforeach()
  math(EXPR total "${violations} + ${n}")
  set(violations ${total} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/src/*.cpp" "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/inc/*.h")
set(printing "")
set(threading "")
foreach(rel IN LISTS sources)
  if(NOT rel IN_LIST message_files)
    list(APPEND printing "${SOURCE_DIR}/${rel}")
  endif()
  if(NOT rel STREQUAL "inc/platform/thread_pool.h")
    list(APPEND threading "${SOURCE_DIR}/${rel}")
  endif()
endforeach()
file(GLOB_RECURSE platform "${SOURCE_DIR}/src/platform/*" "${SOURCE_DIR}/inc/platform/*")

rule_check(messages "${printing}" "${printing_call}" "a printed text outside the message files")
rule_check(layout "${platform}" "${layout_use}" "the block layout in the platform layer")
rule_check(threads "${threading}" "${thread_start}" "a thread started outside thread_pool.h")
if(violations GREATER 0)
  message(FATAL_ERROR "${violations} line(s) against the rules of the sources")
endif()
message(STATUS "Messages in their files, no block layout in the platform, threads in the pool")
