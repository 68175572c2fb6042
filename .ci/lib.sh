# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Shared by .ci/run and the scripts in .ci/steps.

section() { printf '\n==== %s ====\n' "$*"; }

# need_packages PROBE:PACKAGE ...: installs each Debian package whose probe is
# missing. A probe is a command name, or an absolute path that must exist.
need_packages() {
  local missing=() item probe pkg
  for item in "$@"; do
    probe=${item%%:*}
    pkg=${item#*:}
    if [[ $probe == /* ]]; then
      [ -e "$probe" ] || missing+=("$pkg")
    else
      command -v "$probe" >/dev/null 2>&1 || missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
}

# ci_jobs [MAX]: how many jobs to run at once: one per processor, at most
# MAX when it is given.
ci_jobs() {
  local n
  n=$(nproc 2>/dev/null || echo 2)
  if [ $# -gt 0 ] && [ "$n" -gt "$1" ]; then n=$1; fi
  echo "$n"
}

# project_version: the project's version, from the project() line of the
# top-level CMakeLists.txt, where it is set. Its copies in the manual pages,
# docs/building.md and the changelog's newest entry are compared with it by
# the doc_facts test.
project_version() {
  sed -n 's/^project(sblimage VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt
}

# native_compile_db: configures the native build folder as .ci/run does, with
# its compile database (a no-op when already so), and prints the database.
native_compile_db() {
  cmake -S . -B build -DSBLIMAGE_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  echo build/compile_commands.json
}

# compile_db_sources DB: the translation units under src/ in compile database
# DB, one path a line, as the database names them (absolute).
compile_db_sources() {
  sed -n 's/^ *"file": *"\(.*\)",*$/\1/p' "$1" | grep "^$PWD/src/" | sort -u
}
