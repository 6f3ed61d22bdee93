#!/bin/sh
# The -console variant of the demo: the same supervision in the foreground of
# a console, without the service control manager. Ctrl+C stops it; without
# one the script sends it after ORVA_DEMO_SECONDS (default 15) seconds.
steps=7
. "$(dirname "$0")/demo-common.sh"
mkdir -p "$demo_dir"
: >"$demo_log"
seconds=${ORVA_DEMO_SECONDS:-15}

say "Orva service controller demo, console mode: orvasvc -console"
setup_toolchain
setup_build
setup_prefix
setup_installation

# The console run reads the same settings as the service, so the service is
# installed; its credentials show how the console hides a password.
install_service -instance "$service" -out "\"Hello from the Orva demo server (standard output)\"" \
    -err "\"Hello from the Orva demo server (standard error)\"" -username demo -password s3cret

step "orvasvc -console $service: press Ctrl+C to stop (sent for you after $seconds s)"
say "    (in console mode the server writes to the console, not to the log files)"
# In a session of its own, so that the Ctrl+C reaches the controller only,
# which then stops the server through the launcher like the service does.
# The server shares the console, standard error too: show both streams, as
# they come, without Wine's own trace lines; survive the Ctrl+C.
live_indent() {
    (trap '' INT; exec sed -u -e '/^[0-9a-f]\{4\}:[a-z]*:/d' -e 's/\r$//' -e 's/^/    /')
}
pid_file=$demo_dir/console.pid
rm -f "$pid_file"
WINEPREFIX=$prefix WINEDEBUG=-all setsid sh -c 'echo $$ >"$0"; exec "$@"' "$pid_file" \
    "$ORVA_WINE" "$install_linux/bin/orvasvc.exe" -console "$service" 2>&1 | live_indent &
i=0
until [ -s "$pid_file" ] || [ $i -ge 50 ]; do
    sleep 0.1
    i=$((i + 1))
done
console_pid=$(cat "$pid_file")
interrupted=0
trap 'interrupted=1' INT
i=0
while [ "$interrupted" = 0 ] && [ $i -lt $((seconds * 5)) ] && kill -0 "$console_pid" 2>/dev/null; do
    sleep 0.2
    i=$((i + 1))
done
trap 'exit 130' INT
if kill -0 "$console_pid" 2>/dev/null; then
    [ "$interrupted" = 1 ] || say "    ^C (sent by the script)"
    kill -INT "$console_pid"
fi
wait
trap 'exit 130' INT TERM

remove_service_and_stop

say ""
say "Console demo finished in $(( $(date +%s) - started_at )) s: $service ran under orvasvc -console and stopped on Ctrl+C; nothing left running."
