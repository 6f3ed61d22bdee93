#!/bin/sh
# Installs the toolchain, builds everything and runs every test:
# the Windows programs cross-built with MinGW-w64 and tested under Wine,
# then the property library natively with sanitizers and its fuzzer.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sh scripts/install-deps.sh

status=0
cmake --preset mingw
cmake --build build/mingw -j"$(nproc)"
ctest --test-dir build/mingw --output-on-failure -j4 || status=1

if [ -f tests/native/CMakeLists.txt ]; then
    cmake -S tests/native -B build/native -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    cmake --build build/native -j"$(nproc)"
    ctest --test-dir build/native --output-on-failure || status=1
fi
exit $status
