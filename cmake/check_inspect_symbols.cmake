# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Fails when the checker's binary carries a function of the builders or of
# sblimage's command line: sblimage-inspect links neither.
# Run as: cmake -DNM=<nm> -DBINARY=<sblimage-inspect> -P check_inspect_symbols.cmake
execute_process(COMMAND "${NM}" -C "${BINARY}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR symbols STREQUAL "")
  message(FATAL_ERROR "${NM} could not list the symbols of ${BINARY}")
endif()
set(forbidden GenAndInsertCrcImage GenAndInsertCrcBinaryArray blocked_image_complete
    factory_image_assemble createFactoryImage validateParams handle_generate_key
    handle_encrypt key_generate disable_secure_gen key_block_make img_encrypt
    parse_cmd_line print_help)
set(found "")
foreach(name IN LISTS forbidden)
  if(symbols MATCHES "[ :]${name}\\(")
    list(APPEND found ${name})
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "${BINARY} carries builder or command-line functions: ${found}")
endif()
# The check itself must see the checker's own functions, or it proves nothing.
if(NOT symbols MATCHES "inspect_bytes\\(")
  message(FATAL_ERROR "no inspect_bytes in ${BINARY}: the symbol list is not what it should be")
endif()
message(STATUS "${BINARY} carries no builder or command-line function")
