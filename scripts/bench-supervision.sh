#!/bin/sh
# bench-supervision.sh [BUILD_DIR] [RESTARTS] [LOOP_SECONDS]
# Measures the supervision under Wine's real service control manager, with
# the sample launcher as the server, and prints the figures:
#   - the server's start signal to SERVICE_RUNNING,
#   - a server's unexpected end to the next launch,
#   - a cooperative stop (stop control to SERVICE_STOPPED),
#   - the controller's CPU time while the server idles for 60 s,
#   - the controller's memory and handle count before and after RESTARTS
#     (default 500) restarts of a server that ends right after starting;
#   - a restart loop (a server that dies 50 ms after its start signal) for
#     LOOP_SECONDS (default 60), without and with RestartThrottle (10 s):
#     launches and events per minute, and the time from one sc stop to
#     SERVICE_STOPPED;
#   - health checks (every 5 s, a timeout of 2 s, 2 failures make a hang):
#     the time from the moment the server stops answering to its relaunch,
#     for a closed port (tcp://) against interval x failures, and for a port
#     that keeps accepting but never answers (http://) against interval x
#     failures + timeout; the controller's CPU time while it probes an idle,
#     healthy server for 60 s;
#   - thread dumps: control 200 to the first line of the dump in the log
#     (median of 5), and what the default ThreadDumpWait adds to a hang
#     restart (the closed-port hang again, with the default wait);
#   - planned restarts: the controller's CPU time over POLICY_SECONDS
#     (default 120) with no limits and with both resource limits checked
#     every 5 s (never reached), scaled to an hour; one look's own cost
#     (lookbench.exe, 2000 looks at a sample launcher in a job); the time from a
#     memory limit crossed (one below the server's baseline, 1 check) to
#     the relaunch, with the default ThreadDumpWait (median of 3).
# ORVA_BENCH_ONLY=policy runs the planned restarts' part alone.
# Runs in a Wine prefix of its own (BUILD_DIR/benchprefix), removed after.
# BUILD_DIR defaults to build/mingw and must hold bin/orvasvc.exe, orva.exe,
# orvasvcmsg.dll, svcbench.exe, servicecontrol.exe and lookbench.exe (built
# with the tests).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/mingw}" && pwd)
restarts=${2:-500}
loop_seconds=${3:-60}
policy_seconds=${POLICY_SECONDS:-120}
cycles=5
ORVA_SCRIPTS=$root/scripts
. "$root/scripts/wine-env.sh"

export WINEPREFIX="$build/benchprefix"
export WINEDEBUG=-all
bin="$build/bin"
for f in orvasvc.exe orva.exe orvasvcmsg.dll svcbench.exe servicecontrol.exe lookbench.exe; do
    [ -f "$bin/$f" ] || { echo "missing $bin/$f: build first" >&2; exit 1; }
done

name=orvabench
key="HKLM\\SYSTEM\\CurrentControlSet\\Services\\$name"
inst="$WINEPREFIX/drive_c/orva-bench"
record='C:\orva-bench\record.txt'

wine() { "$ORVA_WINE" "$@"; }
bench() { wine "$inst/bin/svcbench.exe" "$@" | tr -d '\r'; }
state() { wine sc query "$name" | tr -d '\r' | sed -n 's/.*STATE *: *\([0-9]*\).*/\1/p'; }
wait_state() {
    i=0
    while [ "$(state)" != "$1" ]; do
        i=$((i + 1))
        [ $i -le 1200 ] || { echo "service never reached state $1" >&2; exit 1; }
        sleep 0.1
    done
}
parameters() { wine reg add "$key" /v Parameters /t REG_SZ /d "$(printf '%s\t' -instance $name "$@")" /f >/dev/null; }
# The Linux pid of the controller's Wine process.
controller_pid() { pgrep -f 'orva-bench.bin.orvasvc\.exe' | head -1; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# A count taken mid-launch includes that launch's handles: the least of a few.
least_handles() { for i in 1 2 3; do bench handles $name; sleep 0.3; done | sort -n | head -1; }
records() { [ -f "$inst/record.txt" ] && wc -l <"$inst/record.txt" || echo 0; }
# The controller's CPU time over the next $1 seconds, in ms.
cpu_ms_for() {
    pid=$(controller_pid)
    before=$(cpu_ticks "$pid")
    sleep "$1"
    after=$(cpu_ticks "$pid")
    echo $(((after - before) * 1000 / $(getconf CLK_TCK)))
}
cpu_ms_for_a_minute() { cpu_ms_for 60; }
# Starts the service and prints the ms from RUNNING to the server's second
# launch (by the record file), then stops it.
running_to_relaunch_ms() {
    rm -f "$inst/record.txt"
    wine sc start $name >/dev/null
    wait_state 4
    running_at=$(date +%s%N)
    i=0
    until [ "$(grep -c '^start' "$inst/record.txt" 2>/dev/null)" -ge 2 ]; do
        i=$((i + 1)); [ $i -le 1200 ] || { echo "no relaunch" >&2; exit 1; }
        sleep 0.05
    done
    echo $((($(date +%s%N) - running_at) / 1000000))
    wine sc stop $name >/dev/null
    wait_state 1
}

cleanup() {
    wine sc stop "$name" >/dev/null 2>&1 || true
    sleep 1
    wine sc delete "$name" >/dev/null 2>&1 || true
    "$ORVA_WINESERVER" -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX" "$WINEPREFIX.log"
}
trap cleanup EXIT

echo "Booting a Wine prefix for the benchmark ..."
"$root/scripts/wine-prefix.sh" start "$WINEPREFIX" >/dev/null
mkdir -p "$inst/bin"
cp "$bin/orvasvc.exe" "$bin/orva.exe" "$bin/orvasvcmsg.dll" "$bin/svcbench.exe" "$bin/servicecontrol.exe" \
    "$bin/lookbench.exe" "$inst/bin/"
wine "$inst/bin/orvasvc.exe" -install -serviceName $name -displayName $name >/dev/null
wine reg add "$key" /v OrvaServer /t REG_SZ /d bench /f >/dev/null

if [ "${ORVA_BENCH_ONLY:-}" != policy ]; then
# Start signal to RUNNING, end to next launch, cooperative stop: the server
# never signals by itself; svcbench signals for it and measures.
parameters -nosignal
: >/tmp/bench-running.$$; : >/tmp/bench-relaunch.$$; : >/tmp/bench-stop.$$
for cycle in $(seq $cycles); do
    wine sc start $name >/dev/null
    i=0
    until [ "$(bench server $name)" != 0 ]; do i=$((i + 1)); [ $i -le 600 ] || exit 1; sleep 0.1; done
    sleep 0.5
    bench running $name >>/tmp/bench-running.$$
    bench relaunch $name >>/tmp/bench-relaunch.$$
    sleep 0.5
    bench running $name >/dev/null
    bench stop $name >>/tmp/bench-stop.$$
done
printf '%-58s %8s ms (median of %d: %s)\n' "start signal to SERVICE_RUNNING" \
    "$(median </tmp/bench-running.$$)" $cycles "$(tr '\n' ' ' </tmp/bench-running.$$)"
printf '%-58s %8s ms (median of %d: %s)\n' "unexpected server end to the next launch" \
    "$(median </tmp/bench-relaunch.$$)" $cycles "$(tr '\n' ' ' </tmp/bench-relaunch.$$)"
printf '%-58s %8s ms (median of %d: %s)\n' "cooperative stop (control to SERVICE_STOPPED)" \
    "$(median </tmp/bench-stop.$$)" $cycles "$(tr '\n' ' ' </tmp/bench-stop.$$)"
rm -f /tmp/bench-running.$$ /tmp/bench-relaunch.$$ /tmp/bench-stop.$$

# CPU time while the server idles.
parameters
wine sc start $name >/dev/null
wait_state 4
printf '%-58s %8s ms\n' "controller CPU time while the server idles for 60 s" "$(cpu_ms_for_a_minute)"
wine sc stop $name >/dev/null
wait_state 1

# Restarts of a server that ends right after starting (it runs 200 ms after
# its start signal, so the loop sees the signal before the end).
parameters -record "$record" -exitafterstart 0 -runms 200
rm -f "$inst/record.txt"
wine sc start $name >/dev/null
wait_state 4
pid=$(controller_pid)
handles_before=$(least_handles)
rss_before=$(rss_kb "$pid")
began=$(date +%s)
while [ "$(records)" -le "$restarts" ]; do
    if [ "$(state)" = 1 ]; then
        echo "the service stopped after $(records) launches" >&2
        exit 1
    fi
    sleep 1
done
took=$(($(date +%s) - began))
handles_after=$(least_handles)
rss_after=$(rss_kb "$pid")
verdict="did not grow"
[ "$handles_after" -le "$handles_before" ] || verdict="GREW"
printf '%-58s %8s KB\n' "controller memory (VmRSS) before $restarts restarts" "$rss_before"
printf '%-58s %8s KB\n' "controller memory (VmRSS) after $restarts restarts" "$rss_after"
printf '%-58s %8s\n' "controller handles before $restarts restarts" "$handles_before"
printf '%-58s %8s (%s)\n' "controller handles after $restarts restarts" "$handles_after" "$verdict"
printf '%-58s %8s s\n' "time for $restarts restarts" "$took"
wine sc stop $name >/dev/null
wait_state 1

# A restart loop, once without and once with RestartThrottle; the events are
# counted in the prefix's log, where Wine traces each ReportEventA.
events_so_far() { grep -c 'ReportEventA' "$WINEPREFIX.log" || true; }
restart_loop() {
    if [ "$1" = 0 ]; then
        wine reg delete "$key" /v RestartThrottle /f >/dev/null 2>&1 || true
    else
        wine reg add "$key" /v RestartThrottle /t REG_DWORD /d "$1" /f >/dev/null
    fi
    parameters -record "$record" -exitafterstart 1 -runms 50
    rm -f "$inst/record.txt"
    events_before=$(events_so_far)
    wine sc start $name >/dev/null
    sleep "$loop_seconds"
    launches=$(records)
    events=$(($(events_so_far) - events_before))
    began=$(date +%s%N)
    if wine sc stop $name >/dev/null 2>&1; then
        wait_state 1
        stop_text="$((($(date +%s%N) - began) / 1000000)) ms"
    else
        stop_text="refused"
        wine sc stop $name >/dev/null 2>&1 || true
        wait_state 1
    fi
    printf '%-58s %8s\n' "restart loop, RestartThrottle $1 ms: launches per minute" $((launches * 60 / loop_seconds))
    printf '%-58s %8s\n' "restart loop, RestartThrottle $1 ms: events per minute" $((events * 60 / loop_seconds))
    printf '%-58s %8s\n' "restart loop, RestartThrottle $1 ms: one sc stop to STOPPED" "$stop_text"
}
restart_loop 0
restart_loop 10000

wine reg delete "$key" /v RestartThrottle /f >/dev/null 2>&1 || true

# Health checks on a port of the bench's own.
port=$((20000 + $$ % 20000))
wine reg add "$key" /v HealthCheck /t REG_SZ /d "tcp://127.0.0.1:$port" /f >/dev/null
wine reg add "$key" /v HealthCheckInterval /t REG_DWORD /d 5 /f >/dev/null
wine reg add "$key" /v HealthCheckTimeout /t REG_DWORD /d 2 /f >/dev/null
wine reg add "$key" /v HealthCheckFailures /t REG_DWORD /d 2 /f >/dev/null
# Hang to relaunch without the thread dump's wait (ThreadDumpWait adds its
# seconds to every hang restart).
wine reg add "$key" /v ThreadDumpWait /t REG_DWORD /d 0 /f >/dev/null

# An idle, healthy server probed every 5 s.
parameters -listen $port
wine sc start $name >/dev/null
wait_state 4
printf '%-58s %8s ms\n' "controller CPU time, 60 s probing a healthy server every 5 s" "$(cpu_ms_for_a_minute)"
wine sc stop $name >/dev/null
wait_state 1

# A server that stops answering 10 s after its start (the launcher options
# of the hang in $1): the listener starts right after the start signal, so
# the hang begins about 10 s after RUNNING. Prints the time from the hang to
# the relaunch, in ms.
hang_to_relaunch() {
    parameters -record "$record" -listen $port "$1" 10000
    echo $(($(running_to_relaunch_ms) - 10000))
}
relaunched_ms=$(hang_to_relaunch -hangafter)
printf '%-58s %8s ms\n' "hang to relaunch (interval x failures = 10000 ms)" "$relaunched_ms"
# Accepting but silent: only an http:// check sees it.
wine reg add "$key" /v HealthCheck /t REG_SZ /d "http://127.0.0.1:$port/health" /f >/dev/null
relaunched_ms=$(hang_to_relaunch -silentafter)
printf '%-58s %8s ms\n' "silent hang to relaunch (http://, 10000 + 2000 ms)" "$relaunched_ms"

# Thread dumps. On request: control 200 (servicecontrol.exe, its own Wine
# start-up included) to the dump's first line in the standard-output log.
wine reg delete "$key" /v HealthCheck /f >/dev/null
wine reg delete "$key" /v ThreadDumpWait /f >/dev/null
wine reg add "$key" /v SystemOut /t REG_SZ /d 'C:\orva-bench\out.log' /f >/dev/null
out_log="$inst/out.log"
dumps_in_log() { cat "$out_log" 2>/dev/null | grep -c '^Full thread dump of orva.exe' || true; }
parameters
wine sc start $name >/dev/null
wait_state 4
: >/tmp/bench-dump.$$
for cycle in $(seq $cycles); do
    before=$(dumps_in_log)
    began=$(date +%s%N)
    wine "$inst/bin/servicecontrol.exe" $name 200 >/dev/null
    i=0
    while [ "$(dumps_in_log)" -le "$before" ]; do
        i=$((i + 1)); [ $i -le 3000 ] || { echo "no thread dump in the log" >&2; exit 1; }
        sleep 0.01
    done
    echo $((($(date +%s%N) - began) / 1000000)) >>/tmp/bench-dump.$$
    sleep 0.5
done
printf '%-58s %8s ms (median of %d: %s)\n' "control 200 to the dump's first line in the log" \
    "$(median </tmp/bench-dump.$$)" $cycles "$(tr '\n' ' ' </tmp/bench-dump.$$)"
rm -f /tmp/bench-dump.$$
wine sc stop $name >/dev/null
wait_state 1

# Before a hang restart, with the default ThreadDumpWait (5 s).
wine reg add "$key" /v HealthCheck /t REG_SZ /d "tcp://127.0.0.1:$port" /f >/dev/null
relaunched_ms=$(hang_to_relaunch -hangafter)
printf '%-58s %8s ms\n' "hang to relaunch with the default ThreadDumpWait (5 s)" "$relaunched_ms"
fi

# Planned restarts. The controller's CPU time while the server idles, over
# policy_seconds, without limits and with both limits looked at every 5 s
# (set far above what the server holds), scaled to an hour.
policy_cpu() {
    parameters
    wine sc start $name >/dev/null
    wait_state 4
    sleep 5
    ms=$(cpu_ms_for "$policy_seconds")
    wine sc stop $name >/dev/null
    wait_state 1
    printf '%-58s %8s ms (%s ms in %s s)\n' "controller CPU per hour, $1" $((ms * 3600 / policy_seconds)) "$ms" \
        "$policy_seconds"
}
for v in RestartMaxPrivateMB RestartMaxHandles ResourceCheckInterval ResourceCheckFailures ThreadDumpWait; do
    wine reg delete "$key" /v $v /f >/dev/null 2>&1 || true
done
policy_cpu "no limits"
wine reg add "$key" /v RestartMaxPrivateMB /t REG_DWORD /d 100000 /f >/dev/null
wine reg add "$key" /v RestartMaxHandles /t REG_DWORD /d 1000000 /f >/dev/null
wine reg add "$key" /v ResourceCheckInterval /t REG_DWORD /d 5 /f >/dev/null
policy_cpu "both limits every 5 s"
# One look's cost, alone: the CPU time of the looking thread and the wall
# time, per look, and the hour's looks at a 5 s interval.
set -- $(wine "$inst/bin/lookbench.exe" 'C:\orva-bench\bin\orva.exe' 2000 | tr -d '\r')
printf '%-58s %8s us CPU, %s us wall (%s processes); %s ms CPU an hour at 5 s\n' "one look at the server's job" \
    "$1" "$2" "$4" "$(echo "$1" | awk '{ printf "%d", $1 * 720 / 1000 }')"

# A limit the server is over from its start (1 MiB), acting at the first
# check: RUNNING to the relaunch's launch is the check's interval (5 s),
# then the dump's wait (ThreadDumpWait's default, 5 s), the stop command and
# the launch. The time after the check is the figure asked for.
wine reg add "$key" /v RestartMaxPrivateMB /t REG_DWORD /d 1 /f >/dev/null
wine reg add "$key" /v ResourceCheckFailures /t REG_DWORD /d 1 /f >/dev/null
wine reg delete "$key" /v RestartMaxHandles /f >/dev/null
parameters -record "$record"
: >/tmp/bench-planned.$$
for cycle in 1 2 3; do
    echo $(($(running_to_relaunch_ms) - 5000)) >>/tmp/bench-planned.$$
done
printf '%-58s %8s ms (median of 3: %s)\n' "memory limit's check to the relaunch, default ThreadDumpWait" \
    "$(median </tmp/bench-planned.$$)" "$(tr '\n' ' ' </tmp/bench-planned.$$)"
rm -f /tmp/bench-planned.$$
