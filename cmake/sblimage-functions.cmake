# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# sblimage_add_image() and sblimage_add_key(): build firmware images with
# sblimage as part of a CMake build. Included by the package's config file
# (find_package(sblimage)) and by sblimage's own CMakeLists.txt (for
# add_subdirectory or FetchContent); both define the executable targets
# sblimage::sblimage and sblimage::inspect before including this file.
#
#   sblimage_add_key(<target> OUTPUT <key file> [CREATE] [TEMPORARY])
#   sblimage_add_image(<target> INPUT <file or executable target>
#                      [OUTPUT <file>]
#                      [ENCRYPT <key file> | FACTORY <key file> | DEVELOPMENT <key file>]
#                      [SBL <file>] [HEX <load address>] [VERIFY])
#
# A relative key file name (the OUTPUT of a key, and the key of an image)
# is taken from the current source directory, where a key registered with
# sblimage_add_key() is found before it exists. Relative INPUT and SBL
# names are taken from the current source directory when the file is
# there, from the current binary directory otherwise; relative OUTPUT names
# of images are in the current binary directory. The older form
# sblimage_add_image(NAME <target> ...) still works, with a deprecation
# warning. docs/cmake.md describes both functions in full.

include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/sblimage-step-common.cmake")
if(CMAKE_VERSION VERSION_LESS 3.21)
  message(FATAL_ERROR "sblimage's CMake functions need CMake 3.21 or later, not ${CMAKE_VERSION}")
endif()
cmake_policy(PUSH)
cmake_policy(VERSION 3.21)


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

# A key file's absolute name: relative names are in the source directory
# of the calling CMakeLists.txt, whether or not the file exists yet.
function(_sblimage_key_path out path)
  cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE
             OUTPUT_VARIABLE abs)
  set(${out} "${abs}" PARENT_SCOPE)
endfunction()

function(_sblimage_output out path)
  cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE
             OUTPUT_VARIABLE abs)
  set(${out} "${abs}" PARENT_SCOPE)
endfunction()

# Fails at configure time, naming the path and the character, when <path>
# holds a character that a build file cannot carry in a file name with
# both Makefiles and Ninja (a project must build with either). <what>
# names the call, <role> the argument; OUTPUT: the path is an output of a
# build rule, where CMake also refuses '#', '<' and '>'. Spaces, quotes,
# '#' (in inputs), '$' and '$(...)' work.
function(_sblimage_check_path what role path)
  cmake_parse_arguments(PARSE_ARGV 3 arg "OUTPUT" "" "")
  set(p "${path}")
  if(p MATCHES "^[A-Za-z]:[/\\]")
    string(SUBSTRING "${p}" 2 -1 p)  # a drive letter's colon
  endif()
  set(found "")
  if(p MATCHES "\n")
    set(found "a newline, which ends a line of a build file")
  elseif(p MATCHES "\r")
    set(found "a carriage return, which ends a line of a build file")
  elseif(p MATCHES ";")
    set(found "a semicolon, which CMake takes for the separator of a list")
  elseif(p MATCHES ":")
    set(found "':' (other than a drive letter's), which Make takes for the separator of a rule and cannot escape")
  elseif(p MATCHES "[|]")
    set(found "'|', which Make and Ninja take for a dependency separator")
  elseif(p MATCHES "[[]")
    set(found "'[', which Make takes for a wildcard")
  elseif(NOT WIN32 AND p MATCHES "[\\]")
    set(found "'\\', which CMake takes for a folder separator")
  elseif(p MATCHES "[$]<")
    set(found "'$<', which CMake takes for a generator expression")
  elseif(p MATCHES " $")
    set(found "a space at its end, which Make drops")
  elseif(arg_OUTPUT AND p MATCHES "([#<>])")
    set(found "'${CMAKE_MATCH_1}', which CMake refuses in the output of a build rule")
  else()
    foreach(code RANGE 1 31)
      string(ASCII ${code} c)
      string(FIND "${p}" "${c}" at)
      if(at GREATER_EQUAL 0)
        set(found "the control character ${code}, which a build file cannot carry")
        break()
      endif()
    endforeach()
    string(ASCII 127 c)
    string(FIND "${p}" "${c}" at)
    if(at GREATER_EQUAL 0)
      set(found "the control character 127, which a build file cannot carry")
    endif()
  endif()
  if(found)
    message(FATAL_ERROR "${what}: the ${role} ${path} contains ${found}; "
      "give the file a name without it")
  endif()
endfunction()

# <out>: <value> as a CMake bracket argument, which holds any text as it is.
function(_sblimage_bracket out value)
  set(eq "")
  while(TRUE)
    string(LENGTH "${value}" len)
    string(FIND "${value}]${eq}]" "]${eq}]" at)
    if(at EQUAL len)
      break()
    endif()
    string(APPEND eq "=")
  endwhile()
  set(${out} "[${eq}[${value}]${eq}]" PARENT_SCOPE)
endfunction()

# Writes the parameter file <file> of a build step: set(<name> <value>) for
# each name/value pair, the values as bracket arguments, so that names of
# any spelling reach the step as they are (no build file's command line
# carries them). Values may hold generator expressions ($<TARGET_FILE:...>);
# the paths in them never do (_sblimage_check_path refuses "$<").
function(_sblimage_write_parameters file)
  set(text "# Written by sblimage's CMake functions; read by their build step.\n")
  list(LENGTH ARGN n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ARGN ${i} name)
    list(GET ARGN ${j} value)
    _sblimage_bracket(quoted "${value}")
    string(APPEND text "set(${name} ${quoted})\n")
  endforeach()
  file(GENERATE OUTPUT "${file}" CONTENT "${text}")
endfunction()

# Warns when the key file <key>, in the source tree of a git work tree, or
# its disable-secure file or lock file is not ignored by git: a key in
# version control goes to everyone who can read the repository.
function(_sblimage_check_ignored what key)
  set(inside FALSE)
  foreach(dir IN ITEMS "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    cmake_path(IS_PREFIX dir "${key}" NORMALIZE in)
    if(in)
      set(inside TRUE)
    endif()
  endforeach()
  if(NOT inside)
    return()
  endif()
  find_program(SBLIMAGE_GIT_EXECUTABLE NAMES git DOC "git, to see whether key files are ignored")
  mark_as_advanced(SBLIMAGE_GIT_EXECUTABLE)
  if(NOT SBLIMAGE_GIT_EXECUTABLE)
    return()
  endif()
  cmake_path(GET key PARENT_PATH dir)
  while(NOT IS_DIRECTORY "${dir}")
    cmake_path(GET dir PARENT_PATH parent)
    if(parent STREQUAL dir)
      return()
    endif()
    set(dir "${parent}")
  endwhile()
  execute_process(COMMAND "${SBLIMAGE_GIT_EXECUTABLE}" -C "${dir}" rev-parse --show-toplevel
    RESULT_VARIABLE status OUTPUT_VARIABLE top ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status STREQUAL "0")
    return()  # not in a git work tree
  endif()
  set(exposed "")
  foreach(f IN ITEMS "${key}" "${key}_dis_sec" "${key}.sblimage-lock")
    execute_process(COMMAND "${SBLIMAGE_GIT_EXECUTABLE}" -C "${dir}" check-ignore -q -- "${f}"
      RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    if(NOT status STREQUAL "0")
      string(APPEND exposed "\n  ${f}")
    endif()
  endforeach()
  if(exposed)
    message(WARNING "${what}: the key file ${key} lies in the git work tree ${top}, "
      "and git does not ignore (or already tracks):${exposed}\n"
      "Whoever can read the repository could decrypt the images: add these names to a "
      ".gitignore file (and remove any of them already committed), or keep the key outside "
      "the source tree.")
  endif()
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

# sblimage_add_key(<target> OUTPUT <key file> [CREATE] [TEMPORARY])
#
# Target <target> (built by default, and on every build) checks the key file
# and its disable-secure file <key file>_dis_sec; with CREATE it makes the
# pair with `sblimage --no-replace -g` when neither exists. Nothing ever
# replaces or removes either file: a missing key without CREATE, and half
# a pair, are build errors. A relative <key file> is in the current source
# directory. A key in the build tree is refused unless TEMPORARY says it
# may be lost; one in the source tree of a git work tree draws a warning
# unless git ignores it, its disable-secure file and its lock file. Images
# made with the key depend on a stamp that changes with the key's SHA-256.
function(sblimage_add_key name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "CREATE;TEMPORARY" "OUTPUT" "")
  set(what "sblimage_add_key(${name})")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "${what}: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_OUTPUT)
    message(FATAL_ERROR "${what}: OUTPUT <key file> is required")
  endif()
  _sblimage_key_path(key "${arg_OUTPUT}")
  _sblimage_check_path("${what}" "key file" "${key}")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/sblimage")
  _sblimage_check_path("${what}" "build folder" "${dir}" OUTPUT)
  get_property(owner GLOBAL PROPERTY "_sblimage_key:${key}")
  if(owner)
    list(GET owner 0 other)
    message(FATAL_ERROR "${what}: ${key} is already the key of sblimage_add_key(${other})")
  endif()

  # A key in the build tree goes with it (`rm -rf build`), and every device
  # provisioned with it needs the lost key. In an in-source build the
  # source tree's rule below applies instead.
  cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${key}" NORMALIZE in_build)
  if(in_build AND NOT CMAKE_BINARY_DIR STREQUAL CMAKE_SOURCE_DIR AND NOT arg_TEMPORARY)
    message(FATAL_ERROR "${what}: the key file ${key} lies in the build tree ${CMAKE_BINARY_DIR}, "
      "which is removed as a whole, and the devices provisioned with the key need it for good. "
      "Keep it outside the build tree (a relative OUTPUT is in the source folder of this "
      "CMakeLists.txt), or give TEMPORARY for a key that may be lost (tests, examples).")
  endif()
  _sblimage_check_ignored("${what}" "${key}")

  _sblimage_key_file_size(key_size)
  if(EXISTS "${key}" AND NOT IS_DIRECTORY "${key}")
    file(SIZE "${key}" size)
    if(NOT size EQUAL key_size)
      message(FATAL_ERROR "${what}: ${key}: the existing key file is "
        "${size} bytes long, not ${key_size}; it is kept as it is and never replaced")
    endif()
  endif()

  set(stamp "${dir}/${name}.key-stamp")
  set(args "${dir}/${name}.key-args.cmake")
  set(create OFF)
  if(arg_CREATE)
    set(create ON)
  endif()
  _sblimage_write_parameters("${args}"
    NAME "${name}"
    TOOL "$<TARGET_FILE:sblimage::sblimage>"
    INSPECT "$<TARGET_FILE:sblimage::inspect>"
    KEY "${key}"
    CREATE "${create}"
    STAMP "${stamp}")
  # The step runs on every build: a quick look at the key (its SHA-256).
  # It rewrites the stamp only when the key's contents changed; Make and
  # Ninja see the stamp's time again after the step, so the images made
  # with the key rebuild then, and only then. The key file is neither an
  # output nor a byproduct: `clean` never removes it.
  add_custom_target(${name} ALL
    COMMAND "${CMAKE_COMMAND}" "-DARGS=${args}"
      -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sblimage-key-step.cmake"
    BYPRODUCTS "${stamp}"
    COMMENT "sblimage: key ${name}"
    VERBATIM)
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
# of the image at that load address; with VERIFY, the copy is checked to
# hold the image's bytes at that address
# (`sblimage-inspect --against=<image> <copy> --at=<address>`). A failed build or check leaves no
# output (nor a previous one). The target comes first, as with
# add_custom_target(); `NAME <name>` in its place is the older spelling,
# deprecated. A relative key file is in the current source directory.
function(sblimage_add_image)
  set(options VERIFY)
  set(values NAME INPUT OUTPUT ENCRYPT FACTORY DEVELOPMENT SBL HEX)
  if(ARGC EQUAL 0)
    message(FATAL_ERROR "sblimage_add_image: the image's target name comes first: "
      "sblimage_add_image(<target> INPUT <file or executable target> ...)")
  endif()
  if(ARGV0 STREQUAL "NAME")
    cmake_parse_arguments(PARSE_ARGV 0 arg "${options}" "${values}" "")
    message(DEPRECATION "sblimage_add_image(NAME ${arg_NAME} ...): NAME is deprecated; "
      "give the target first, as with add_custom_target(): sblimage_add_image(${arg_NAME} INPUT ...)")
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
    _sblimage_key_path(key "${arg_${kw}}")
    _sblimage_check_path("${what}" "${kw} key file" "${key}")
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
        message(FATAL_ERROR "${what}: the key file ${key} does not exist; name it in "
          "sblimage_add_key(<target> OUTPUT ... CREATE) before this call, or make it with "
          "sblimage --no-replace -g")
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
    _sblimage_check_path("${what}" "SBL" "${sbl}")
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
    _sblimage_check_path("${what}" "INPUT" "${input}")
    list(APPEND input_deps "${input}")
  endif()

  if(arg_OUTPUT)
    _sblimage_output(output "${arg_OUTPUT}")
  else()
    _sblimage_output(output "${arg_NAME}.bin")
  endif()
  _sblimage_check_path("${what}" "OUTPUT" "${output}" OUTPUT)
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
    _sblimage_check_path("${what}" "HEX copy" "${hex}" OUTPUT)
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

  set(args "${CMAKE_CURRENT_BINARY_DIR}/sblimage/${arg_NAME}.image-args.cmake")
  _sblimage_check_path("${what}" "build folder" "${workdir}" OUTPUT)
  _sblimage_write_parameters("${args}"
    NAME "${arg_NAME}"
    TOOL "$<TARGET_FILE:sblimage::sblimage>"
    INSPECT "$<TARGET_FILE:sblimage::inspect>"
    OBJCOPY "${CMAKE_OBJCOPY}"
    INPUT "${input}"
    ELF "${elf}"
    OUTPUT "${output}"
    HEX "${hex}"
    HEX_ADDRESS "${arg_HEX}"
    KIND "${kind}"
    OPTION "${option}"
    KEY "${key}"
    SBL "${sbl}"
    WORKDIR "${workdir}"
    VERIFY "${arg_VERIFY}")
  # The names reach the step in its parameter file, not on the command
  # line, which the build tool would read ("$(...)" in Make).
  add_custom_command(OUTPUT ${outputs}
    COMMAND "${CMAKE_COMMAND}" "-DARGS=${args}" -P "${script}"
    DEPENDS ${input_deps} ${key_deps} ${sbl} ${tool_deps} "${script}" "${args}"
    COMMENT "sblimage: ${kind} image ${arg_NAME}"
    VERBATIM)
  add_custom_target(${arg_NAME} ALL DEPENDS ${outputs})
  _sblimage_depend_on_tool(${arg_NAME} sblimage::sblimage)
  if(arg_VERIFY)
    _sblimage_depend_on_tool(${arg_NAME} sblimage::inspect)
  endif()
endfunction()

cmake_policy(POP)
