# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Run by the install twice (cmake/install.cmake): with
# _sblimage_dir_step "begin" before the first file is installed, and "end"
# after the last. The folders the install makes are made by mkdir, whose
# mode the umask trims (a umask of 077 would give a package folders that
# only root may enter); those made by this install are set to 0755 at the
# end, so that the tree and the packages made from it have the same modes
# whatever the umask. Folders that were there before are left as they were.
# _sblimage_install_dirs: the install's folders, relative to the prefix.
set(_sblimage_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
if(_sblimage_dir_step STREQUAL "begin")
  set(_sblimage_made_dirs "")
  # The prefix itself counts as made here when it is missing or empty (a
  # packager's fresh staging folder).
  file(GLOB _sblimage_entries "${_sblimage_root}/*")
  if(NOT EXISTS "${_sblimage_root}" OR NOT _sblimage_entries)
    list(APPEND _sblimage_made_dirs "${_sblimage_root}")
  endif()
  foreach(_sblimage_dir IN LISTS _sblimage_install_dirs)
    set(_sblimage_path "${_sblimage_root}")
    string(REPLACE "/" ";" _sblimage_parts "${_sblimage_dir}")
    foreach(_sblimage_part IN LISTS _sblimage_parts)
      set(_sblimage_path "${_sblimage_path}/${_sblimage_part}")
      if(NOT EXISTS "${_sblimage_path}")
        list(APPEND _sblimage_made_dirs "${_sblimage_path}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _sblimage_made_dirs)
elseif(_sblimage_dir_step STREQUAL "end")
  foreach(_sblimage_path IN LISTS _sblimage_made_dirs)
    if(IS_DIRECTORY "${_sblimage_path}")
      file(CHMOD "${_sblimage_path}" DIRECTORY_PERMISSIONS
           OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endif()
