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
