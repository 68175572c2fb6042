# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# CPack's post-build script: the same package bytes from every build of one
# commit, whatever the umask, the time zone and the order in which the file
# system lists a folder.
# - The Debian package is an ar archive whose three members CPack records
#   with the time they were made and the mode the umask gave them. Each
#   member's header is set to the package's time (SOURCE_DATE_EPOCH, which
#   the project config file sets), owner 0, group 0 and mode 100644, in
#   place; the members themselves (whose tar members CPack already sorts,
#   with SOURCE_DATE_EPOCH's time) are left as they are.
# - A ZIP lists its files in the order the folder was read: it is made
#   again from CPack's staging folder, its files in sorted order, each with
#   SOURCE_DATE_EPOCH's times (in UTC, which the project config file sets)
#   and its installed mode; the folders are implied by the files' names.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set: the package's time is unknown")
endif()
foreach(_sblimage_package IN LISTS CPACK_PACKAGE_FILES)
  if(_sblimage_package MATCHES "\\.zip$")
    file(GLOB_RECURSE _sblimage_files LIST_DIRECTORIES false RELATIVE "${CPACK_TOPLEVEL_DIRECTORY}"
         "${CPACK_TEMPORARY_DIRECTORY}/*")
    list(SORT _sblimage_files)
    string(REPLACE ";" "\n" _sblimage_list "${_sblimage_files}")
    file(WRITE "${_sblimage_package}.files" "${_sblimage_list}\n")
    file(REMOVE "${_sblimage_package}")
    # Without --mtime, `cmake -E tar` gives every time of a member (modified,
    # accessed, created) as SOURCE_DATE_EPOCH.
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${_sblimage_package}" --format=zip
                            "--files-from=${_sblimage_package}.files"
                    WORKING_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}" RESULT_VARIABLE _sblimage_status)
    file(REMOVE "${_sblimage_package}.files")
    if(NOT _sblimage_status EQUAL 0)
      message(FATAL_ERROR "${_sblimage_package} was not made again in sorted order: ${_sblimage_status}")
    endif()
    continue()
  endif()
  if(NOT _sblimage_package MATCHES "\\.deb$")
    continue()
  endif()
  find_program(_sblimage_dd dd REQUIRED)
  file(SIZE "${_sblimage_package}" _sblimage_total)
  file(READ "${_sblimage_package}" _sblimage_magic LIMIT 8)
  if(NOT _sblimage_magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${_sblimage_package} is not an ar archive")
  endif()
  set(_sblimage_header_file "${_sblimage_package}.header")
  set(_sblimage_offset 8)
  while(_sblimage_offset LESS _sblimage_total)
    # A member's header: name 16, time 12, owner 6, group 6, mode 8,
    # size 10 and "`\n", all text.
    file(READ "${_sblimage_package}" _sblimage_header OFFSET ${_sblimage_offset} LIMIT 60)
    string(LENGTH "${_sblimage_header}" _sblimage_length)
    string(SUBSTRING "${_sblimage_header}" 58 2 _sblimage_end)
    if(NOT _sblimage_length EQUAL 60 OR NOT _sblimage_end STREQUAL "`\n")
      message(FATAL_ERROR "${_sblimage_package}: no member header at byte ${_sblimage_offset}")
    endif()
    string(SUBSTRING "${_sblimage_header}" 0 16 _sblimage_name)
    string(SUBSTRING "${_sblimage_header}" 48 10 _sblimage_size)
    string(STRIP "${_sblimage_size}" _sblimage_size)
    if(NOT _sblimage_size MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${_sblimage_package}: bad member size at byte ${_sblimage_offset}")
    endif()
    set(_sblimage_fields "")
    foreach(_sblimage_field "$ENV{SOURCE_DATE_EPOCH}:12" "0:6" "0:6" "100644:8")
      string(REGEX REPLACE ":[0-9]+$" "" _sblimage_value "${_sblimage_field}")
      string(REGEX REPLACE "^.*:" "" _sblimage_width "${_sblimage_field}")
      string(LENGTH "${_sblimage_value}" _sblimage_length)
      math(EXPR _sblimage_pad "${_sblimage_width} - ${_sblimage_length}")
      string(REPEAT " " ${_sblimage_pad} _sblimage_spaces)
      string(APPEND _sblimage_fields "${_sblimage_value}${_sblimage_spaces}")
    endforeach()
    file(WRITE "${_sblimage_header_file}" "${_sblimage_fields}")
    math(EXPR _sblimage_at "${_sblimage_offset} + 16")
    execute_process(COMMAND ${_sblimage_dd} if=${_sblimage_header_file} of=${_sblimage_package}
                            bs=1 seek=${_sblimage_at} conv=notrunc status=none
                    RESULT_VARIABLE _sblimage_status)
    if(NOT _sblimage_status EQUAL 0)
      message(FATAL_ERROR "${_sblimage_package}: the header of member ${_sblimage_name} was not rewritten: ${_sblimage_status}")
    endif()
    # Members start at even offsets.
    math(EXPR _sblimage_offset "${_sblimage_offset} + 60 + ${_sblimage_size} + ${_sblimage_size} % 2")
  endwhile()
  file(REMOVE "${_sblimage_header_file}")
endforeach()
