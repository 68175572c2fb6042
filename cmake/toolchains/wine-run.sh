#!/bin/sh
# Runs a Windows program under Wine: wine-run.sh PREFIX PROGRAM ARGS...
# PREFIX is the build's own Wine prefix (made on first use). Wine's own
# messages are off, and its server is kept running (wineserver -p) so that
# each later start of a program is fast; `wineserver -k` with the same
# WINEPREFIX stops it.
set -e
WINEPREFIX=$1
shift
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
for wine in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$wine" >/dev/null 2>&1; then break; fi
done
server=wineserver
command -v wineserver >/dev/null 2>&1 || server=/usr/lib/wine/wineserver64
mkdir -p "$WINEPREFIX"
# A running server answers for the prefix; otherwise start one that stays.
"$server" -p >/dev/null 2>&1 || true
exec "$wine" "$@"
