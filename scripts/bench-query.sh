#!/bin/sh
# bench-query.sh [BUILD_DIR] [CALLS] [CAPTURE_MIB]
# Measures -query and the facts it reads, under Wine's real service control
# manager with the sample launcher as the server, and prints the figures:
#   - orvasvc -query, orvasvc -query -json and sc query against a running
#     service, one after the other, CALLS times each (default 50): the
#     median milliseconds per call, each a whole Windows process as an
#     administrator or a monitoring script runs it;
#   - what the service pays to publish a change of its facts, and what a
#     whole read of them costs (factsbench.exe, 2000 of each, median);
#   - that publishing is off the capture path: the facts' Sequence before
#     and after the server writes CAPTURE_MIB (default 256) MiB of output,
#     every byte of which the capture writes to its log.
# Runs in a Wine prefix of its own (BUILD_DIR/benchprefix-query), removed
# after. BUILD_DIR defaults to build/mingw and must hold bin/orvasvc.exe,
# orva.exe, orvasvcmsg.dll and factsbench.exe (built with the tests).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/mingw}" && pwd)
calls=${2:-50}
capture_mib=${3:-256}
ORVA_SCRIPTS=$root/scripts
. "$root/scripts/wine-env.sh"

export WINEPREFIX="$build/benchprefix-query"
export WINEDEBUG=-all
bin="$build/bin"
for f in orvasvc.exe orva.exe orvasvcmsg.dll factsbench.exe; do
    [ -f "$bin/$f" ] || { echo "missing $bin/$f: build first" >&2; exit 1; }
done

name=orvaquerybench
key="HKLM\\SYSTEM\\CurrentControlSet\\Services\\$name"
inst="$WINEPREFIX/drive_c/orva-bench"

wine() { "$ORVA_WINE" "$@"; }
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
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Milliseconds of one run of a command.
time_call() {
    began=$(now_ms)
    "$@" >/dev/null 2>&1 || true
    echo $(($(now_ms) - began))
}
sequence() { printf '%d' "$(wine reg query "$key\\Facts" /v Sequence | tr -d '\r' | awk '/Sequence/ { print $3 }')"; }
log_bytes() { stat -c %s "$inst/logs/bench-out.log" 2>/dev/null || echo 0; }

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
cp "$bin/orvasvc.exe" "$bin/orva.exe" "$bin/orvasvcmsg.dll" "$bin/factsbench.exe" "$inst/bin/"
wine "$inst/bin/orvasvc.exe" -install -serviceName $name -displayName $name >/dev/null
wine "$inst/bin/orvasvc.exe" -set OrvaServer bench $name >/dev/null
# One log file for the whole capture: no rotation.
wine "$inst/bin/orvasvc.exe" -logfilesize 4194304 $name >/dev/null
# The server waits for a file before it writes, so the capture can be
# watched from a quiet start.
parameters -waitfor 'C:\orva-bench\go' -outbytes $((capture_mib * 1048576))
wine sc start $name >/dev/null
wait_state 4
sleep 1

# One after the other, so a change of the machine's load meets all three.
: >/tmp/bench-query-text.$$; : >/tmp/bench-query-json.$$; : >/tmp/bench-query-sc.$$
for i in $(seq "$calls"); do
    time_call wine "$inst/bin/orvasvc.exe" -query $name >>/tmp/bench-query-text.$$
    time_call wine "$inst/bin/orvasvc.exe" -query $name -json >>/tmp/bench-query-json.$$
    time_call wine sc query $name >>/tmp/bench-query-sc.$$
done
printf '%-62s %8s ms (median of %d)\n' "orvasvc -query, a whole process" "$(median </tmp/bench-query-text.$$)" "$calls"
printf '%-62s %8s ms (median of %d)\n' "orvasvc -query -json, a whole process" "$(median </tmp/bench-query-json.$$)" "$calls"
printf '%-62s %8s ms (median of %d)\n' "sc query, a whole process" "$(median </tmp/bench-query-sc.$$)" "$calls"
rm -f /tmp/bench-query-text.$$ /tmp/bench-query-json.$$ /tmp/bench-query-sc.$$

publish_us=$(wine "$inst/bin/factsbench.exe" publish orvafactsbench 2000 | tr -d '\r')
read_us=$(wine "$inst/bin/factsbench.exe" read orvafactsbench 2000 | tr -d '\r')
printf '%-62s %8s us (median of 2000)\n' "the service publishes one change of its facts" "$publish_us"
printf '%-62s %8s us (median of 2000)\n' "a whole read of the facts (inside -query)" "$read_us"

before=$(sequence)
: >"$inst/go"
expected=$((capture_mib * 1048576))
i=0
while [ "$(log_bytes)" -lt "$expected" ]; do
    i=$((i + 1))
    [ $i -le 3000 ] || { echo "the log never reached $expected bytes" >&2; exit 1; }
    sleep 0.1
done
after=$(sequence)
printf '%-62s %8s (Sequence %s before, %s after %s MiB captured)\n' "facts published while the capture wrote its log" \
    $(((after - before) / 2)) "$before" "$after" "$capture_mib"
