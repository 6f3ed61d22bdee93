#!/bin/sh
# Installs the toolchain, builds everything and runs every test: the Windows
# programs cross-built with MinGW-w64 and tested under Wine, and, beside
# them, the property library built natively with sanitizers, its tests and
# its fuzzers (which need none of Wine). Exits non-zero when anything fails.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sh scripts/install-deps.sh
mkdir -p build

status=0
cmake --preset mingw
cmake --build build/mingw -j"$(nproc)"
# The native half runs in the background once the Windows programs are
# built, beside the Wine entries, which mostly wait; its output is shown at
# the end.
native_log=build/native-tests.log
(
    cmake -S tests/native -B build/native -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ &&
        cmake --build build/native -j"$(nproc)" &&
        ctest --test-dir build/native --output-on-failure -j2
) >"$native_log" 2>&1 &
native=$!

# Most Wine entries spend their time waiting on the programs they drive:
# more of them at once than there are cores.
ctest --test-dir build/mingw --output-on-failure -j12 || status=1

wait "$native" || status=1
echo "--- the property library, natively with the sanitizers ($native_log)"
cat "$native_log"
exit $status
