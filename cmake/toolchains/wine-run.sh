#!/bin/sh
# SPDX-FileCopyrightText: 2026 The sblimage developers
# SPDX-License-Identifier: MIT OR Apache-2.0
# Runs a Windows program under Wine: wine-run.sh PREFIX PROGRAM ARGS...
# PREFIX is the build's own Wine prefix, made on first use (once, under a
# lock, so that programs started at the same time wait for it rather than
# each set it up). Wine's own messages are off, and its server is kept
# running (wineserver -p) so that each later start of a program is fast;
# `wineserver -k` with the same WINEPREFIX stops it.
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
(
  flock 9
  if [ ! -e "$WINEPREFIX/.sblimage-ready" ]; then
    "$wine" wineboot -i >/dev/null 2>&1 </dev/null 9>&- || true
    "$server" -w
    : >"$WINEPREFIX/.sblimage-ready"
  fi
  # A new server (status 2: one already runs for the prefix): Wine's own
  # services start now, away from the caller's pipes, which they would
  # otherwise hold open for as long as the server runs.
  # Nothing that stays may hold the lock (descriptor 9).
  if "$server" -p >/dev/null 2>&1 </dev/null 9>&-; then
    "$wine" cmd /c exit >/dev/null 2>&1 </dev/null 9>&- || true
  fi
) 9>"$WINEPREFIX/.sblimage-lock"
exec "$wine" "$@"
