#!/bin/sh
# bench-logs.sh [BUILD_DIR] [MIB] [BLOCK_KIB] [ROTATION_MIB] [HOLDS]
# Measures the capture of a server's output into its log file under Wine and
# prints the figures:
#   - the durable limit: the same bytes written straight to a file of the
#     same disk, flushed once, and as the capture writes them (an open, a
#     write and a flush per MiB, the old batches, and per 8 MiB, the
#     durability window);
#   - the captured throughput: a server (logbench.exe write) started with the
#     controller's own setupLogs/fillServerStartupInfo writes MIB MiB (default
#     512) in writes of BLOCK_KIB KiB (default 64) as fast as it can; from its
#     launch until stopLogWriters has put every byte into the log;
#   - their ratio;
#   - what Wine's pipe carries at all: the same server, pipe size and read
#     size, read by a thread that drops the bytes (the ceiling of any
#     capture), timed as the capture is (until the server has ended), and the
#     capture's ratio to it;
#   - where the controller's time goes: its threads' CPU, the log's opens,
#     writes and flushes, and the longest stretch written and not yet
#     flushed;
#   - how fast the server writes with its output captured, and to NUL;
#   - the same capture with rotation at the minimum LogFileSize, for
#     ROTATION_MIB MiB (default 16);
#   - the peak working set of the capturing process, and its CPU time per
#     captured GB;
#   - where the CPU goes: the bare pipe and the capture one after the other,
#     three runs each, every process's CPU charged to the phase it ran in
#     (the server, the capturing side, Wine's server) and the CPUs' idle
#     share (logbench cpu, watched by capture-cpu-phases.py); with
#     ORVA_BENCH_ONLY=cpu this part alone (about half a minute);
#   - the line scanner: the same capture (128 MiB) with LogTimestamp off and
#     on and with none and 20 OutputTriggers, their throughput, CPU per
#     captured GB and ratios (logbench lines);
#   - its private memory over a trickle of 14 MiB in 4 KiB writes every 5 ms
#     (an hour of output at 4 KB/s, in about 20 s) and a burst of 64 MiB,
#     and once the burst has drained;
#   - gzip archives: the ratio and CPU per GB on a Java-like log, a pruning
#     round over 1000 rotated files, and a 16 MiB burst into a log rotating
#     every 200 KB with LogCompress off and on (throughput, the server's
#     longest write);
#   - unless HOLDS is 0, the server's longest write while its log is held: a
#     reader locking every byte of it for 20 s, the same as Windows does it
#     (every write refused for a lock, through the fault seam, since Wine's
#     writes ignore locks), a disk full for 60 s through the fault seam and,
#     where this runs as root, a real full disk (a small tmpfs) for 60 s;
#     each with the bytes missing from the log against those the events
#     report lost. These take about four minutes.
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
holds=${5:-1}
ORVA_SCRIPTS=$root/scripts
. "$root/scripts/wine-env.sh"

bin="$build/bin"
[ -f "$bin/logbench.exe" ] || { echo "missing $bin/logbench.exe: build first" >&2; exit 1; }

prefix="$build/logbenchprefix"
tmp="$build/logbench-tmp"
full="$build/logbench-full"
cleanup() {
    "$root/scripts/wine-prefix.sh" stop "$prefix" >/dev/null 2>&1 || true
    if [ -d "$full" ]; then umount "$full" 2>/dev/null || true; rmdir "$full" 2>/dev/null || true; fi
    rm -rf "$prefix" "$prefix.log" "$tmp"
}
trap cleanup EXIT INT TERM
"$root/scripts/wine-prefix.sh" start "$prefix" >/dev/null
mkdir -p "$tmp"
windir="Z:$(echo "$tmp" | tr / '\\')"

echo "disk: $(df -h --output=source,fstype "$tmp" | tail -1 | tr -s ' ')  wine: $("$ORVA_WINE" --version)  cpus: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
# Where the CPU goes, the bare pipe against the capture: logbench's lines go
# straight to the watcher (a filter between would hold them back until its
# buffer fills).
cpu_phases() {
    echo "Where the CPU goes, bare pipe and capture one after the other, 3 runs each ($mib MiB in writes of $block KiB)"
    WINEPREFIX="$prefix" WINEDEBUG=-all "$ORVA_WINE" "$bin/logbench.exe" cpu "$windir" "$mib" "$block" 3 |
        python3 -u "$root/scripts/capture-cpu-phases.py" "$mib"
}
if [ "$ORVA_BENCH_ONLY" = cpu ]; then
    cpu_phases
    exit 0
fi
WINEPREFIX="$prefix" WINEDEBUG=-all "$ORVA_WINE" "$bin/logbench.exe" run "$windir" "$mib" "$block" "$rotation" |
    tr -d '\r'
cpu_phases
bench() { WINEPREFIX="$prefix" WINEDEBUG=-all "$ORVA_WINE" "$bin/logbench.exe" "$@" | tr -d '\r'; }
bench lines "$windir" 128 "$block"
bench memory "$windir" 14 5 64
# Archives: compression of a Java-like log of 256 MiB, a pruning round over
# 1000 rotated files.
bench archive "$windir" 256
# A 16 MiB burst into a log rotating every 200 KB, LogCompress off and on.
bench burst "$windir" 16
[ "$holds" = 0 ] && exit 0
bench hold "$windir" lock 20
bench hold "$windir" lockfault 20
bench hold "$windir" diskfault 60
mkdir -p "$full"
if mount -t tmpfs -o size=64m tmpfs "$full" 2>/dev/null; then
    bench hold "Z:$(echo "$full" | tr / '\\')" diskfull 60
else
    echo "(no real full disk: a tmpfs cannot be mounted here)"
fi
