#!/bin/sh
# bench-logs.sh [BUILD_DIR] [MIB] [BLOCK_KIB] [ROTATION_MIB]
# Measures the capture of a server's output into its log file under Wine and
# prints the figures:
#   - the durable limit: the same bytes written straight to a file of the
#     same disk and flushed once;
#   - the captured throughput: a server (logbench.exe write) started with the
#     controller's own setupLogs/fillServerStartupInfo writes MIB MiB (default
#     512) in writes of BLOCK_KIB KiB (default 64) as fast as it can; from its
#     launch until stopLogWriters has put every byte into the log;
#   - their ratio;
#   - what Wine's pipe carries at all: the same server and pipe size, read by
#     a thread that drops the bytes (the ceiling of any capture), and the
#     capture's ratio to it;
#   - how fast the server writes with its output captured, and to NUL;
#   - the same capture with rotation at the minimum LogFileSize, for
#     ROTATION_MIB MiB (default 16);
#   - the peak working set of the capturing process.
# Each figure is the median of 5 runs. Every log is checked to hold every
# byte. Runs in a Wine prefix of its own
# (BUILD_DIR/logbenchprefix), removed after; the files go to
# BUILD_DIR/logbench-tmp, on the build's disk. BUILD_DIR defaults to
# build/mingw and must hold bin/logbench.exe (built with the tests).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/mingw}" && pwd)
mib=${2:-512}
block=${3:-64}
rotation=${4:-16}
ORVA_SCRIPTS=$root/scripts
. "$root/scripts/wine-env.sh"

bin="$build/bin"
[ -f "$bin/logbench.exe" ] || { echo "missing $bin/logbench.exe: build first" >&2; exit 1; }

prefix="$build/logbenchprefix"
tmp="$build/logbench-tmp"
cleanup() {
    "$root/scripts/wine-prefix.sh" stop "$prefix" >/dev/null 2>&1 || true
    rm -rf "$prefix" "$prefix.log" "$tmp"
}
trap cleanup EXIT INT TERM
"$root/scripts/wine-prefix.sh" start "$prefix" >/dev/null
mkdir -p "$tmp"
windir="Z:$(echo "$tmp" | tr / '\\')"

echo "disk: $(df -h --output=source,fstype "$tmp" | tail -1 | tr -s ' ')  wine: $("$ORVA_WINE" --version)  cpus: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
WINEPREFIX="$prefix" WINEDEBUG=-all "$ORVA_WINE" "$bin/logbench.exe" run "$windir" "$mib" "$block" "$rotation" |
    tr -d '\r'
