#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server in the foreground.
# Everything the server writes lives under one root folder: ./var unless
# --root DIR is given (the server makes it). Further arguments go to the
# server (--help lists them).
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
build=${BUILD_DIR:-$top/build}
server="$build/src/server/quorvane-server"
# The package check and the build run only when something changed since the
# last build: the package list, a source or a build file.
if [ ! -x "$server" ] || [ -n "$(find "$top/scripts/deps.txt" "$top/CMakeLists.txt" "$top/cmake" "$top/src" \
      -newer "$server" -print -quit 2>/dev/null)" ]; then
  "$top/scripts/ensure-deps.sh"
  "$top/scripts/build.sh"
  touch "$server"
fi
root="$top/var"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=${2:?--root needs a folder}; shift 2 ;;
    --root=*) root=${1#--root=}; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
exec "$server" --root "$root" "${args[@]}"
