# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Install rules, the CMake package for firmware builds and the Debian
# package. Included at the end of the top-level CMakeLists.txt, once every
# program target is known.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Folders made by the install get the same modes whatever the umask (the
# files' modes are the install rules' own).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The package's maintainer: the one setting a packager changes
# (-DSBLIMAGE_PACKAGE_MAINTAINER="Name <address>").
set(SBLIMAGE_PACKAGE_MAINTAINER "sblimage developers <sblimage@example.invalid>" CACHE STRING
    "Maintainer of the Debian package, as \"Name <address>\"")

# sblimage_gzip(IN OUT): OUT is IN compressed as Debian wants its manual
# pages and changelogs (gzip -9n: best compression, no name or time in the
# header, so the same bytes every time). Made at configure time, and again
# when IN changes.
find_program(SBLIMAGE_GZIP gzip)
function(sblimage_gzip in out)
  if(NOT SBLIMAGE_GZIP)
    message(FATAL_ERROR "gzip was not found: it compresses the manual pages and the changelog")
  endif()
  execute_process(COMMAND ${SBLIMAGE_GZIP} -9n -c ${in} OUTPUT_FILE ${out}.new
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9n failed on ${in}: ${status}")
  endif()
  file(COPY_FILE ${out}.new ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.new)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${in})
endfunction()

# The package's targets and functions, also for a project that adds this
# source tree with add_subdirectory() or FetchContent: the same names as
# find_package(sblimage) gives, for the programs built here.
add_executable(sblimage::sblimage ALIAS sblimage)
add_executable(sblimage::inspect ALIAS sblimage-inspect)
add_library(sblimage_app_header INTERFACE)
target_include_directories(sblimage_app_header INTERFACE
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/firmware>)
target_link_directories(sblimage_app_header INTERFACE
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/firmware/sblimage>)
add_library(sblimage::app_header ALIAS sblimage_app_header)
include(${CMAKE_CURRENT_LIST_DIR}/sblimage-functions.cmake)

# The folders this install makes get mode 0755 whatever the umask
# (cmake/install-dir-modes.cmake): the list is every folder installed into.
set(_sblimage_install_dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1
  ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  ${CMAKE_INSTALL_DATADIR}/bash-completion/completions ${CMAKE_INSTALL_INCLUDEDIR}/sblimage
  ${CMAKE_INSTALL_DATADIR}/sblimage lib/cmake/sblimage ${CMAKE_INSTALL_DOCDIR}/examples/cortex-m)
install(CODE "set(_sblimage_install_dirs \"${_sblimage_install_dirs}\")
  set(_sblimage_dir_step begin)
  include(\"${CMAKE_CURRENT_LIST_DIR}/install-dir-modes.cmake\")")
unset(_sblimage_install_dirs)

set_target_properties(sblimage-inspect PROPERTIES EXPORT_NAME inspect)
install(TARGETS sblimage sblimage-inspect EXPORT sblimage-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The batch provisioner: a program for the shell, not a target of the
# CMake package.
install(TARGETS sblimage-provision RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The packaged programs carry no compiler identification (.comment): the
# strip of a packaged or `--strip` install takes it out.
get_property(_sblimage_programs GLOBAL PROPERTY SBLIMAGE_PROGRAMS)
if(NOT WIN32 AND CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(program ${_sblimage_programs})
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
          RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
          message(FATAL_ERROR \"objcopy failed on \${program}: \${status}\")
        endif()
      endforeach()
    endif()")
endif()

# Manual pages (compressed) and bash completion where there is man and bash
# to use them.
if(NOT WIN32)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/man)
  foreach(page sblimage.1 sblimage-inspect.1 sblimage-provision.1)
    sblimage_gzip(${PROJECT_SOURCE_DIR}/man/${page} ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  # bash-completion loads a script by the name of the command being completed.
  install(FILES completion/sblimage.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME sblimage)
  install(FILES completion/sblimage.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME sblimage-inspect)
  install(FILES completion/sblimage.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME sblimage-provision)
endif()

# The firmware's header and the linker-script fragment that places it.
set(SBLIMAGE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
set(SBLIMAGE_INSTALL_LDDIR ${CMAKE_INSTALL_DATADIR}/sblimage)
install(FILES firmware/sblimage/app_header.h DESTINATION ${SBLIMAGE_INSTALL_INCLUDEDIR}/sblimage)
install(FILES firmware/sblimage/app_header.ld DESTINATION ${SBLIMAGE_INSTALL_LDDIR})

# lib/cmake/sblimage: found by find_package(sblimage) under the prefix. The
# programs run on the build machine whatever the firmware's target, so the
# version file does not compare pointer sizes.
set(SBLIMAGE_INSTALL_CMAKEDIR lib/cmake/sblimage)
install(EXPORT sblimage-targets NAMESPACE sblimage:: DESTINATION ${SBLIMAGE_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/sblimage-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/sblimage-config.cmake
  INSTALL_DESTINATION ${SBLIMAGE_INSTALL_CMAKEDIR}
  PATH_VARS SBLIMAGE_INSTALL_INCLUDEDIR SBLIMAGE_INSTALL_LDDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/sblimage-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/sblimage-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/sblimage-config-version.cmake
  cmake/sblimage-functions.cmake
  cmake/sblimage-image-step.cmake
  cmake/sblimage-key-step.cmake
  cmake/sblimage-step-common.cmake
  DESTINATION ${SBLIMAGE_INSTALL_CMAKEDIR})

# The documentation. The README's links into docs/ point beside it once
# installed; the examples keep their folder. Its last section, for the
# source tree's maintainers, names files that are not installed and is left
# out.
file(READ README.md _sblimage_readme)
string(FIND "${_sblimage_readme}" "\n## For maintainers" _sblimage_cut)
if(_sblimage_cut GREATER -1)
  math(EXPR _sblimage_cut "${_sblimage_cut} + 1")
  string(SUBSTRING "${_sblimage_readme}" 0 ${_sblimage_cut} _sblimage_readme)
endif()
string(REPLACE "](docs/" "](" _sblimage_readme "${_sblimage_readme}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/doc/README.md.new "${_sblimage_readme}")
file(COPY_FILE ${CMAKE_CURRENT_BINARY_DIR}/doc/README.md.new ${CMAKE_CURRENT_BINARY_DIR}/doc/README.md
  ONLY_IF_DIFFERENT)
unset(_sblimage_readme)
unset(_sblimage_cut)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS README.md)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/README.md
  docs/formats.md docs/layouts.svg docs/performance.md docs/performance.png docs/cmake.md
  docs/architecture.md docs/usage.md docs/outputs.md docs/troubleshooting.md docs/building.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/app.bin DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY examples/cortex-m DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The package's changelog and copyright, where Debian keeps them. The
# copyright file holds the licences' texts (Apache-2.0 by reference to the
# system's common-licenses), so the .deb carries no LICENSE-* file beside it.
# For static programs, lintian's overrides (packaging/debian/lintian-overrides
# says why).
if(NOT WIN32)
  configure_file(packaging/debian/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog @ONLY)
  sblimage_gzip(${CMAKE_CURRENT_BINARY_DIR}/doc/changelog ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz packaging/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  # Windows has no copyright file: the licence texts go beside the README.
  install(FILES LICENSE-MIT LICENSE-APACHE LICENSE-MIT-0 DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
if(sblimage_static_pie)
  install(FILES packaging/debian/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME sblimage)
endif()

install(CODE "set(_sblimage_dir_step end)
  include(\"${CMAKE_CURRENT_LIST_DIR}/install-dir-modes.cmake\")")

# The Debian package is this project's own: a project that adds the source
# tree with add_subdirectory() keeps its packaging.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

set(CPACK_PACKAGE_NAME sblimage)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "sblimage developers")
set(CPACK_PACKAGE_CONTACT "${SBLIMAGE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION [=[
sblimage prepares firmware application images for a device's secondary
boot loader: blocked CRC images (256-byte blocks, each with a CRC-32
trailer), XXTEA-encrypted images, key files with their encrypted
disable-secure files, and factory and development images;
sblimage-inspect checks them, and sblimage-provision makes a key pair and
an image for every device of a production batch, with a manifest of what
went where.]=])
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

# sblimage_built_using(VAR): VAR is the Built-Using value of the statically
# linked C library, "SOURCE (= VERSION)" of the package that holds the
# libc.a the compiler links (Debian asks a package that links a library
# statically to name its source); empty where dpkg does not know that file.
function(sblimage_built_using var)
  set(${var} "" PARENT_SCOPE)
  find_program(SBLIMAGE_DPKG_QUERY dpkg-query)
  if(NOT SBLIMAGE_DPKG_QUERY)
    return()
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libc.a
                  OUTPUT_VARIABLE libc OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT IS_ABSOLUTE "${libc}")
    return()
  endif()
  file(REAL_PATH "${libc}" libc)
  # "PACKAGE[:ARCH]: PATH"
  execute_process(COMMAND ${SBLIMAGE_DPKG_QUERY} -S "${libc}"
                  OUTPUT_VARIABLE owner ERROR_QUIET RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT owner MATCHES "^([^:, ]+(:[a-z0-9]+)?): ")
    message(STATUS "dpkg does not know ${libc}: the package has no Built-Using field")
    return()
  endif()
  execute_process(COMMAND ${SBLIMAGE_DPKG_QUERY} -W "-f=\${source:Package} (= \${source:Version})"
                          "${CMAKE_MATCH_1}"
                  OUTPUT_VARIABLE value ERROR_QUIET RESULT_VARIABLE status)
  if(status EQUAL 0 AND value MATCHES "^[a-z0-9][a-z0-9.+-]+ \\(= [^ ]+\\)$")
    set(${var} "${value}" PARENT_SCOPE)
  endif()
endfunction()

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies are read off the programs when dpkg-shlibdeps is at hand; a
# statically linked program has none.
find_program(SBLIMAGE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(sblimage_static_pie)
  sblimage_built_using(_sblimage_built_using)
  if(_sblimage_built_using)
    # CPack writes no Built-Using field of its own: the line goes after the
    # Section's value, which CPack writes as it is given.
    string(APPEND CPACK_DEBIAN_PACKAGE_SECTION "\nBuilt-Using: ${_sblimage_built_using}")
  endif()
elseif(SBLIMAGE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  if(SBLIMAGE_STATIC_RUNTIME)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
  endif()
endif()

# Windows: a ZIP of the same tree (bin/ holds the three statically linked
# programs, share/doc/sblimage/ the README, the documents it links and the
# licence texts).
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME sblimage-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()

# The same package from every build of one commit: CPack gives every member
# the build time (cmake/build-date.cmake) through SOURCE_DATE_EPOCH, which
# its project config file sets for it unless the environment already does.
# A ZIP records local times: CPack packs in UTC, whatever the time zone.
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake CONTENT [=[
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "@SBLIMAGE_BUILD_EPOCH@")
endif()
set(ENV{TZ} "UTC")
]=] @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackProjectConfig.cmake)
# The .deb's own ar headers and the ZIP's order of files (cmake/cpack-reproducible.cmake).
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/cpack-reproducible.cmake)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/" "__pycache__")

include(CPack)
