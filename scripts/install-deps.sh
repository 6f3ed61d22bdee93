#!/bin/sh
# Installs what building and testing need on Debian 12, as root. Idempotent:
# skips apt entirely when everything is already there.
set -e
packages="cmake make g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
 libz-mingw-w64-dev wine wine64 googletest libgtest-dev clang libclang-rt-14-dev python3 procps"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends $missing
fi
