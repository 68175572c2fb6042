# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# sblimage_add_image() and sblimage_add_key(): build firmware images with
# sblimage as part of a CMake build. Included by the package's config file
# (find_package(sblimage)) and by sblimage's own CMakeLists.txt (for
# add_subdirectory or FetchContent); both define the executable targets
# sblimage::sblimage and sblimage::inspect before including this file.
#
#   sblimage_add_key(<name> OUTPUT <key file>)
#   sblimage_add_image(<name> INPUT <file or executable target>
#                      [OUTPUT <file>]
#                      [ENCRYPT <key file> | FACTORY <key file> | DEVELOPMENT <key file>]
#                      [SBL <file>] [HEX <load address>] [VERIFY])
#
# Relative INPUT, SBL and key file names are taken from the current source
# directory when the file is there, from the current binary directory
# otherwise; relative OUTPUT names (of images and keys) are in the current
# binary directory. The older form sblimage_add_image(NAME <name> ...) is
# still accepted. docs/cmake.md describes both functions in full.

include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/sblimage-step-common.cmake")
if(CMAKE_VERSION VERSION_LESS 3.21)
  message(FATAL_ERROR "sblimage's CMake functions need CMake 3.21 or later, not ${CMAKE_VERSION}")
endif()
# The functions keep these policies whatever the calling project sets: the
# key step's depfile names absolute paths, which CMP0116 NEW takes as they are.
cmake_policy(PUSH)
cmake_policy(SET CMP0116 NEW)


function(_sblimage_absolute out path)
  if(IS_ABSOLUTE "${path}")
    set(abs "${path}")
  elseif(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${path}")
    set(abs "${CMAKE_CURRENT_SOURCE_DIR}/${path}")
  else()
    set(abs "${CMAKE_CURRENT_BINARY_DIR}/${path}")
  endif()
  cmake_path(NORMAL_PATH abs)
  set(${out} "${abs}" PARENT_SCOPE)
endfunction()

function(_sblimage_output out path)
  cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE
             OUTPUT_VARIABLE abs)
  set(${out} "${abs}" PARENT_SCOPE)
endfunction()

# Adds a target-level dependency of <target> on the real target behind
# <tool> when sblimage is built in this project (not for imported targets,
# which have nothing to build).
function(_sblimage_depend_on_tool target tool)
  if(NOT TARGET ${tool})
    message(FATAL_ERROR "sblimage: the target ${tool} does not exist: use "
      "find_package(sblimage) or add sblimage's source tree with add_subdirectory()")
  endif()
  get_target_property(real ${tool} ALIASED_TARGET)
  if(real)
    add_dependencies(${target} ${real})
  endif()
endfunction()

# sblimage_add_key(<name> OUTPUT <key file>)
#
# Target <name> (built by default) makes the key file and its disable-secure
# file <key file>_dis_sec with `sblimage -g` when the key file does not
# exist, and checks both with sblimage-inspect. An existing key file is
# never replaced: the key is not a build output, so `clean` leaves it and no
# rebuild gives the images a new key. Images made with this key file depend
# on it through a stamp file in the build tree, which is touched whenever
# the key file is newer than it.
function(sblimage_add_key name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "sblimage_add_key(${name}): unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_OUTPUT)
    message(FATAL_ERROR "sblimage_add_key(${name}): OUTPUT <key file> is required")
  endif()
  _sblimage_output(key "${arg_OUTPUT}")
  get_property(owner GLOBAL PROPERTY "_sblimage_key:${key}")
  if(owner)
    list(GET owner 0 other)
    message(FATAL_ERROR "sblimage_add_key(${name}): ${key} is already made by sblimage_add_key(${other})")
  endif()
  _sblimage_key_file_size(key_size)
  if(EXISTS "${key}" AND NOT IS_DIRECTORY "${key}")
    file(SIZE "${key}" size)
    if(NOT size EQUAL key_size)
      message(FATAL_ERROR "sblimage_add_key(${name}): ${key}: the existing key file is "
        "${size} bytes long, not ${key_size}; it is never replaced: remove it to have a new key made")
    endif()
  endif()
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/sblimage/${name}.key-stamp")
  # The step runs when the stamp is missing or older than the key file, which
  # its depfile names; so a build with the key in place runs no command. The
  # key file is neither an output nor a byproduct: `clean` never removes it.
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}"
      "-DTOOL=$<TARGET_FILE:sblimage::sblimage>"
      "-DINSPECT=$<TARGET_FILE:sblimage::inspect>"
      "-DKEY=${key}"
      "-DSTAMP=${stamp}"
      "-DDEPFILE=${stamp}.d"
      "-DNAME=${name}"
      -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sblimage-key-step.cmake"
    DEPENDS "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sblimage-key-step.cmake"
    DEPFILE "${stamp}.d"
    COMMENT "sblimage: key file ${key}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${stamp}")
  _sblimage_depend_on_tool(${name} sblimage::sblimage)
  _sblimage_depend_on_tool(${name} sblimage::inspect)
  set_property(GLOBAL PROPERTY "_sblimage_key:${key}" "${name};${stamp}")
endfunction()

# sblimage_add_image(<name> INPUT <file or executable target> ...)
#
# Target <name> (built by default) runs sblimage on INPUT and writes OUTPUT
# (default <name>.bin in the current binary directory):
#   (nothing)           the blocked CRC image
#   ENCRYPT <key>       the encrypted image
#   FACTORY <key>       the factory image; needs SBL
#   DEVELOPMENT <key>   the development image; needs SBL
# An executable target is turned into a raw binary with CMAKE_OBJCOPY
# -O binary first. SBL is given to the tool as sbl_nfc.bin in a private
# working directory of the image. VERIFY checks the image with
# `sblimage-inspect -q -t <kind>` before it takes the output name. HEX
# <address> also writes <output without extension>.hex, an Intel HEX copy
# of the image at that load address. A failed build or check leaves no
# output (nor a previous one). The target comes first, as with
# add_custom_target(); `NAME <name>` in its place is the older spelling.
function(sblimage_add_image)
  set(options VERIFY)
  set(values NAME INPUT OUTPUT ENCRYPT FACTORY DEVELOPMENT SBL HEX)
  if(ARGC EQUAL 0)
    message(FATAL_ERROR "sblimage_add_image: the image's target name comes first: "
      "sblimage_add_image(<target> INPUT <file or executable target> ...)")
  endif()
  if(ARGV0 STREQUAL "NAME")
    cmake_parse_arguments(PARSE_ARGV 0 arg "${options}" "${values}" "")
  elseif(ARGV0 IN_LIST options OR ARGV0 IN_LIST values)
    message(FATAL_ERROR "sblimage_add_image(${ARGV0} ...): the image's target name comes first: "
      "sblimage_add_image(<target> INPUT <file or executable target> ...)")
  else()
    cmake_parse_arguments(PARSE_ARGV 1 arg "${options}" "${values}" "")
    if(DEFINED arg_NAME)
      message(FATAL_ERROR "sblimage_add_image(${ARGV0}): NAME ${arg_NAME} given as well as "
        "the target ${ARGV0}: give the target once, first")
    endif()
    set(arg_NAME "${ARGV0}")
  endif()
  set(what "sblimage_add_image(${arg_NAME})")
  if(NOT arg_NAME)
    message(FATAL_ERROR "sblimage_add_image: NAME <target name> is required")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${what}: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  foreach(kw IN LISTS arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "${what}: ${kw} needs a value")
  endforeach()
  if(NOT arg_INPUT)
    message(FATAL_ERROR "${what}: INPUT <file or executable target> is required")
  endif()

  # The kind of image and its key file.
  set(kinds "")
  foreach(kw ENCRYPT FACTORY DEVELOPMENT)
    if(DEFINED arg_${kw})
      list(APPEND kinds ${kw})
    endif()
  endforeach()
  list(LENGTH kinds nkinds)
  if(nkinds GREATER 1)
    if("ENCRYPT" IN_LIST kinds)
      message(FATAL_ERROR "${what}: ENCRYPT cannot be combined with FACTORY or DEVELOPMENT: "
        "factory and development images are never encrypted")
    endif()
    message(FATAL_ERROR "${what}: FACTORY and DEVELOPMENT exclude each other")
  endif()
  set(kind blocked)
  set(key "")
  set(option "")
  if(nkinds EQUAL 1)
    set(kw ${kinds})
    _sblimage_absolute(key "${arg_${kw}}")
    if(kw STREQUAL "ENCRYPT")
      set(kind encrypted)
      set(option -e)
    elseif(kw STREQUAL "FACTORY")
      set(kind factory)
      set(option -f)
    else()
      set(kind development)
      set(option -d)
    endif()
  endif()
  if(kind STREQUAL "factory" OR kind STREQUAL "development")
    if(NOT arg_SBL)
      message(FATAL_ERROR "${what}: ${kw} needs SBL <file>: the ${kind} image begins with the SBL")
    endif()
  elseif(arg_SBL)
    message(FATAL_ERROR "${what}: SBL is used only by FACTORY and DEVELOPMENT images")
  endif()

  # The key file: made by sblimage_add_key() (then the image depends on its
  # stamp and target), an existing file, or the output of a rule here.
  set(key_deps "")
  if(key)
    get_property(maker GLOBAL PROPERTY "_sblimage_key:${key}")
    if(maker)
      list(GET maker 0 key_target)
      list(GET maker 1 key_stamp)
      list(APPEND key_deps "${key_stamp}" ${key_target})
    else()
      get_source_file_property(generated "${key}" GENERATED)
      if(NOT EXISTS "${key}" AND NOT generated)
        message(FATAL_ERROR "${what}: the key file ${key} does not exist; make it with "
          "sblimage_add_key(<name> OUTPUT ${key}) before this call, or with sblimage -g")
      endif()
      list(APPEND key_deps "${key}")
    endif()
    if(EXISTS "${key}" AND NOT kind STREQUAL "encrypted")
      file(SIZE "${key}" size)
      _sblimage_key_file_size(key_size)
      if(NOT size EQUAL key_size)
        message(FATAL_ERROR "${what}: ${kw} key file ${key} is ${size} bytes long, not ${key_size}")
      endif()
    endif()
  endif()

  set(sbl "")
  if(arg_SBL)
    _sblimage_absolute(sbl "${arg_SBL}")
  endif()

  # The input: an executable target's file (an ELF, made raw with objcopy),
  # or a file taken as it is.
  set(input_deps "")
  set(elf OFF)
  if(TARGET ${arg_INPUT})
    get_target_property(type ${arg_INPUT} TYPE)
    if(NOT type STREQUAL "EXECUTABLE")
      message(FATAL_ERROR "${what}: INPUT ${arg_INPUT} is a ${type} target, not an executable")
    endif()
    set(input "$<TARGET_FILE:${arg_INPUT}>")
    set(elf ON)
    list(APPEND input_deps ${arg_INPUT} "${input}")
  else()
    _sblimage_absolute(input "${arg_INPUT}")
    list(APPEND input_deps "${input}")
  endif()

  if(arg_OUTPUT)
    _sblimage_output(output "${arg_OUTPUT}")
  else()
    _sblimage_output(output "${arg_NAME}.bin")
  endif()
  set(outputs "${output}")
  set(hex "")
  if(DEFINED arg_HEX)
    if(NOT arg_HEX MATCHES "^(0[xX][0-9a-fA-F]+|[0-9]+)$")
      message(FATAL_ERROR "${what}: HEX ${arg_HEX} is not a load address (decimal or 0x hex)")
    endif()
    cmake_path(REPLACE_EXTENSION output LAST_ONLY ".hex" OUTPUT_VARIABLE hex)
    if(hex STREQUAL output)
      message(FATAL_ERROR "${what}: the image ${output} already has the name of its HEX copy; "
        "name it otherwise")
    endif()
    list(APPEND outputs "${hex}")
  endif()
  if((elf OR hex) AND NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "${what}: needs objcopy (CMAKE_OBJCOPY is not set) to "
      "turn an executable into a raw binary or to write a HEX copy")
  endif()

  set(tool_deps "$<TARGET_FILE:sblimage::sblimage>")
  if(arg_VERIFY)
    list(APPEND tool_deps "$<TARGET_FILE:sblimage::inspect>")
  endif()
  # The step scripts lie beside this file, in the source tree and installed.
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sblimage-image-step.cmake")
  set(workdir "${CMAKE_CURRENT_BINARY_DIR}/sblimage/${arg_NAME}")

  add_custom_command(OUTPUT ${outputs}
    COMMAND "${CMAKE_COMMAND}"
      "-DNAME=${arg_NAME}"
      "-DTOOL=$<TARGET_FILE:sblimage::sblimage>"
      "-DINSPECT=$<TARGET_FILE:sblimage::inspect>"
      "-DOBJCOPY=${CMAKE_OBJCOPY}"
      "-DINPUT=${input}"
      "-DELF=${elf}"
      "-DOUTPUT=${output}"
      "-DHEX=${hex}"
      "-DHEX_ADDRESS=${arg_HEX}"
      "-DKIND=${kind}"
      "-DOPTION=${option}"
      "-DKEY=${key}"
      "-DSBL=${sbl}"
      "-DWORKDIR=${workdir}"
      "-DVERIFY=${arg_VERIFY}"
      -P "${script}"
    DEPENDS ${input_deps} ${key_deps} ${sbl} ${tool_deps} "${script}"
    COMMENT "sblimage: ${kind} image ${output}"
    VERBATIM)
  add_custom_target(${arg_NAME} ALL DEPENDS ${outputs})
  _sblimage_depend_on_tool(${arg_NAME} sblimage::sblimage)
  if(arg_VERIFY)
    _sblimage_depend_on_tool(${arg_NAME} sblimage::inspect)
  endif()
endfunction()

cmake_policy(POP)
