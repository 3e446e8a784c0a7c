#!/usr/bin/env bash
# Runs a Windows program under wine as a test runner wants it: no window, no
# wine diagnostics, no standard input, and the program's CR LF line ends
# turned into LF (test discovery reads the names it prints). The program's
# exit status is this script's.
#
# WINEPREFIX is used when set; otherwise a prefix of this user's under
# $TMPDIR (made on first use, which takes a few seconds).
set -uo pipefail
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-${TMPDIR:-/tmp}/merix-wine-$(id -u)}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY
wine "$@" </dev/null | sed -u 's/\r$//'
exit "${PIPESTATUS[0]}"
