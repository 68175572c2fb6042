# Install rules and the Debian package. Included at the end of the top-level
# CMakeLists.txt, once every program target is known.
include(GNUInstallDirs)

install(TARGETS sblimage RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/sblimage.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# bash-completion loads a script by the name of the command being completed.
install(FILES completion/sblimage.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME sblimage)
install(FILES README.md docs/formats.md docs/layouts.svg DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(TARGET sblimage-inspect)
  install(TARGETS sblimage-inspect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES man/sblimage-inspect.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES completion/sblimage.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME sblimage-inspect)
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

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/" "__pycache__")

include(CPack)
