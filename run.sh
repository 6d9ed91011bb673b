#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server in the foreground.
# Everything the server writes lives under one root folder: ./var unless
# --root DIR is given (the server makes it). Further arguments go to the
# server (--help lists them).
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/ensure-deps.sh"
"$top/scripts/build.sh"
root="$top/var"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=${2:?--root needs a folder}; shift 2 ;;
    --root=*) root=${1#--root=}; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
exec "${BUILD_DIR:-$top/build}/src/server/quorvane-server" --root "$root" "${args[@]}"
