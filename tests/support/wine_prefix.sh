#!/usr/bin/env bash
# The Wine prefix of the Windows tests, named by WINEPREFIX.
#
#   wine_prefix.sh up     make it once (if it is not complete yet) and wait
#                         until its Wine server has exited
#   wine_prefix.sh down   stop its Wine server and every Wine program in it,
#                         and remove the server's folder in $TMPDIR
#
# Two Wine programs started at once in a missing prefix both try to create it
# and to start its server, and one of them fails; so the prefix is made here,
# alone, before any test runs.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the prefix}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono/Gecko prompts
ready=$WINEPREFIX/.flyvane-ready

case ${1:-} in
  up)
    if [ ! -f "$ready" ]; then
      # A prefix left half-made by an interrupted run starts over.
      if [ -d "$WINEPREFIX" ]; then
        wineserver -k 2>/dev/null || true
        wineserver -w 2>/dev/null || true
        rm -rf "$WINEPREFIX"
      fi
      mkdir -p "$(dirname "$WINEPREFIX")"
      wine wineboot --init
      wineserver -w
      touch "$ready"
    fi
    wineserver -w
    ;;
  down)
    [ -d "$WINEPREFIX" ] || exit 0
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    # Debian's Wine gives each prefix a server folder $TMPDIR/wine-XXXXXX,
    # named in the prefix's file `wineserver`, and never removes it; the
    # next Wine program in the prefix makes a new one.
    if [ -f "$WINEPREFIX/wineserver" ]; then
      folder=$(cat "$WINEPREFIX/wineserver")
      case $folder in
        wine-??????) rm -rf "${TMPDIR:-/tmp}/$folder" ;;
      esac
      rm -f "$WINEPREFIX/wineserver"
    fi
    ;;
  *)
    echo "usage: WINEPREFIX=DIR $0 up|down" >&2
    exit 2
    ;;
esac
