# Install rules, the CMake package for firmware builds and the Debian
# package. Included at the end of the top-level CMakeLists.txt, once every
# program target is known.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The package's targets and functions, also for a project that adds this
# source tree with add_subdirectory() or FetchContent: the same names as
# find_package(sblimage) gives, for the programs built here.
add_executable(sblimage::sblimage ALIAS sblimage)
add_executable(sblimage::inspect ALIAS sblimage-inspect)
add_library(sblimage_app_header INTERFACE)
target_include_directories(sblimage_app_header INTERFACE
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)
target_link_directories(sblimage_app_header INTERFACE
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/docs>)
add_library(sblimage::app_header ALIAS sblimage_app_header)
include(${CMAKE_CURRENT_LIST_DIR}/sblimage-functions.cmake)

set_target_properties(sblimage-inspect PROPERTIES EXPORT_NAME inspect)
install(TARGETS sblimage sblimage-inspect EXPORT sblimage-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Manual pages and bash completion where there is man and bash to use them.
if(NOT WIN32)
  install(FILES man/sblimage.1 man/sblimage-inspect.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # bash-completion loads a script by the name of the command being completed.
  install(FILES completion/sblimage.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME sblimage)
  install(FILES completion/sblimage.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME sblimage-inspect)
endif()

# The firmware's header and the linker-script fragment that places it.
set(SBLIMAGE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
set(SBLIMAGE_INSTALL_LDDIR ${CMAKE_INSTALL_DATADIR}/sblimage)
install(FILES include/sblimage/app_header.h DESTINATION ${SBLIMAGE_INSTALL_INCLUDEDIR}/sblimage)
install(FILES docs/app_header.ld DESTINATION ${SBLIMAGE_INSTALL_LDDIR})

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
# installed; the examples keep their folder.
file(READ README.md _sblimage_readme)
string(REPLACE "](docs/" "](" _sblimage_readme "${_sblimage_readme}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/doc/README.md.new "${_sblimage_readme}")
file(COPY_FILE ${CMAKE_CURRENT_BINARY_DIR}/doc/README.md.new ${CMAKE_CURRENT_BINARY_DIR}/doc/README.md
  ONLY_IF_DIFFERENT)
unset(_sblimage_readme)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS README.md)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/README.md
  docs/formats.md docs/layouts.svg docs/performance.md docs/performance.png docs/cmake.md
  docs/architecture.md docs/outputs.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/app.bin DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY examples/cortex-m DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The Debian package is this project's own: a project that adds the source
# tree with add_subdirectory() keeps its packaging.
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

set(CPACK_PACKAGE_NAME sblimage)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "sblimage developers")
set(CPACK_PACKAGE_CONTACT "sblimage developers <sblimage@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION [=[
sblimage prepares firmware application images for a device's secondary
boot loader: blocked CRC images (256-byte blocks, each with a CRC-32
trailer), XXTEA-encrypted images, key files with their encrypted
disable-secure files, and factory and development images.]=])
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies are read off the programs when dpkg-shlibdeps is at hand.
find_program(SBLIMAGE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(SBLIMAGE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()

# Windows: a ZIP of the same tree (bin/ holds the two statically linked
# programs, share/doc/sblimage/ the README and the documents it links).
# The project has no license file to add.
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME sblimage-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/" "__pycache__")

include(CPack)
