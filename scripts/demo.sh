#!/bin/sh
# The controller's real job, start to finish, under Wine on Debian 12 (as
# root): install a demo service whose server is the sample launcher, start
# it, look at its status, logs and events, rotate a log, ask the server for a
# thread dump, stamp its log lines and let an output trigger fire, stop and
# remove it.
# Everything happens in a private Wine prefix (build/demo/wineprefix); a
# second run works the same. ORVA_DEMO_BUILD picks another build directory.
steps=15
. "$(dirname "$0")/demo-common.sh"
mkdir -p "$demo_dir"
: >"$demo_log"

say "Orva service controller demo: a Windows service under Wine, start to finish"
setup_toolchain
setup_build
setup_prefix
setup_installation

# The sample launcher's options: a greeting on each stream, then 300 000
# bytes of numbered lines on standard output, more than LogFileSize.
out_bytes=300032  # whole 64-byte numbered lines, so the last one ends its line
hello_out="Hello from the Orva demo server (standard output)"
hello_err="Hello from the Orva demo server (standard error)"
# The server also prints a variable it gets only through the service's
# Environment value.
greeting="ORVA_GREETING=set for the server through the Environment value"
# Tokens go onto the command line as they stand: quotes keep a text one argument.
install_service -instance "$service" -record "$install_win\\launches.txt" -out "\"$hello_out\"" -outenv ORVA_GREETING -err "\"$hello_err\"" \
    -outbytes "$out_bytes"
reg_add "$services_key\\$service" Environment REG_MULTI_SZ "$greeting"
say "    reg add ...\\$service /v Environment /t REG_MULTI_SZ /d \"$greeting\""
# The stop command's credentials, in the key -install made readable by
# SYSTEM and the Administrators only (never in Parameters, which every
# local user can read).
reg_add "$services_key\\$service\\Credentials" UserName REG_SZ demo-operator
reg_add "$services_key\\$service\\Credentials" Password REG_SZ demo-secret
say "    reg add ...\\$service\\Credentials /v UserName /d demo-operator   (and /v Password: the stop"
say "    command's credentials, in a key only SYSTEM and Administrators can read)"

step "Settings: orvasvc -logfilesize 200 $service, orvasvc -starttimeout 60 $service"
run_shown orvasvc -logfilesize 200 "$service"
[ "$code" = 0 ] || fail "-logfilesize failed"
say "    (200 KB is the smallest log size: $out_bytes bytes of output will rotate the log)"
run_shown orvasvc -starttimeout 60 "$service"
[ "$code" = 0 ] || fail "-starttimeout failed"
say "    (the sample server starts at once; 60 s is the shortest start timeout)"

step "Start: orvasvc -start $service"
printf '    '
orvasvc -start "$service"
code=$?
[ "$code" = 0 ] || { show_events "$boot_offset"; fail "-start failed with exit code $code"; }
say "    orvasvc -status $service"
run_shown orvasvc -status "$service"
[ "$code" = 0 ] || fail "-status failed"

# Wait until the writer has copied all of it: greeting line plus the bytes.
expected=$((${#hello_out} + 1 + ${#greeting} + 1 + out_bytes))
wait_for_bytes "$server-out*.log" "$expected"

step "Logs in $install_win\\logs"
show_logs
limit=$((200 * 1024))
say "    The server wrote $expected bytes to standard output, more than LogFileSize"
say "    (200 KB = $limit bytes). Once $server-out.log had grown past it, the writer renamed"
if [ -f "$logs/$server-out.log" ]; then
    say "    it to $server-out1.log and went on in a new $server-out.log."
else
    say "    it to $server-out1.log; the next output starts a new $server-out.log."
fi
say "    first lines of $server-out1.log:"
head -n 3 "$logs/$server-out1.log" | indent | sed 's/^/  /'
say "    first lines of $server-err.log:"
head -n 3 "$logs/$server-err.log" | indent | sed 's/^/  /'

step "Events the service raised (Application log, source $service)"
show_events "$boot_offset"

step "Restart: the server ends on its own, the service starts it again"
# Parameters are read at every launch: the next server only greets.
install_parameters -instance "$service" -record "$install_win\\launches.txt" -out "\"$hello_out\"" -err "\"$hello_err\""
say "    Parameters now without -outbytes; ending the server behind the service's back:"
say "    orva.exe -instance $service -stop   (the sample server's own stop request)"
restart_offset=$(stat -c %s "$boot_log")
win "$install_linux/bin/orva.exe" -instance "$service" -stop >>"$demo_log"
i=0
until show_events "$restart_offset" | grep -q 0x40010003; do
    i=$((i + 1))
    [ $i -lt 150 ] || { show_events "$restart_offset"; fail "the server was not started again"; }
    sleep 0.2
done
show_events "$restart_offset"
wait_for_bytes "$server-out*.log" $((expected + ${#hello_out} + 1))
show_logs
say "    last line of $server-out.log, from the new server:"
tail -n 1 "$logs/$server-out.log" | indent | sed 's/^/  /'

step "Thread dump on request: servicecontrol.exe $service 200 (on Windows: sc control $service 200)"
# Wine's sc has no control verb; the test tool sends the control the same way.
dump_offset=$(stat -c %s "$boot_log")
run_shown win "$root/$build/bin/servicecontrol.exe" "$service" 200
[ "$code" = 0 ] || fail "control 200 failed"
i=0
until grep -q "^End of thread dump" "$logs/$server-out.log" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 100 ] || fail "no thread dump reached $server-out.log"
    sleep 0.2
done
say "    the server got Ctrl+Break from the service (no console, nothing stopped) and wrote"
say "    its thread dump to standard output; in $server-out.log:"
grep -B 1 -A 40 "^Full thread dump" "$logs/$server-out.log" | sed '/^End of thread dump/q' | indent | sed 's/^/  /'
say "    event of the dump:"
show_events "$dump_offset" | sed 's/^/  /'
say "    orvasvc -status $service"
run_shown orvasvc -status "$service"

step "Rotation on demand, into a compressed archive: LogCompress 1, orvasvc -rotate $service"
reg_add "$services_key\\$service" LogCompress REG_DWORD 1
say "    reg add ...\\$service /v LogCompress /t REG_DWORD /d 1   (rotated logs become .gz archives)"
run_shown orvasvc -rotate "$service"
[ "$code" = 0 ] || fail "-rotate failed"
say "    (it sends the service its control 201; on Windows also: sc control $service 201)"
i=0
until ls "$logs" | grep -q "^$server-out[0-9][0-9]*\.log\.gz$"; do
    i=$((i + 1))
    [ $i -lt 150 ] || fail "no compressed archive appeared in $logs"
    sleep 0.2
done
archive=$(ls "$logs" | grep "^$server-out[0-9][0-9]*\.log\.gz$" | tail -n 1)
say "    $logs now holds:"
ls -l "$logs" | tail -n +2 | awk '{print $5, $9}' | indent | sed 's/^/  /'
say "    the archive, read back with zcat $archive | tail -n 2 (the end of the thread dump):"
zcat "$logs/$archive" | tail -n 2 | indent | sed 's/^/  /'

step "Time stamps and an output trigger: LogTimestamp 1, OutputTriggers, orvasvc -stop / -start"
printf '    '
orvasvc -stop "$service"
reg_add "$services_key\\$service" LogTimestamp REG_DWORD 1
say "    reg add ...\\$service /v LogTimestamp /t REG_DWORD /d 1   (each line begins with its local time)"
trigger_rule='err|java.lang.OutOfMemoryError|event,dump|60'
reg_add "$services_key\\$service" OutputTriggers REG_MULTI_SZ "$trigger_rule"
say "    reg add ...\\$service /v OutputTriggers /t REG_MULTI_SZ /d \"$trigger_rule\""
oom_line="Exception in thread main java.lang.OutOfMemoryError: Java heap space (demo)"
install_parameters -instance "$service" -record "$install_win\\launches.txt" -out "\"$hello_out\"" -err "\"$oom_line\""
trigger_offset=$(stat -c %s "$boot_log")
printf '    '
orvasvc -start "$service"
code=$?
[ "$code" = 0 ] || fail "-start failed with exit code $code"
i=0
until grep -q "End of thread dump" "$logs/$server-out.log" 2>/dev/null; do
    i=$((i + 1))
    [ $i -lt 150 ] || { show_events "$trigger_offset"; fail "the output trigger asked for no thread dump"; }
    sleep 0.2
done
say "    the server wrote \"$oom_line\" to standard error; $server-err.log, stamped:"
tail -n 1 "$logs/$server-err.log" | indent | sed 's/^/  /'
say "    the trigger asked for a thread dump, stamped like every line; end of $server-out.log:"
tail -n 4 "$logs/$server-out.log" | indent | sed 's/^/  /'
say "    events of the trigger:"
show_events "$trigger_offset" | sed 's/^/  /'

step "Stop: orvasvc -stop $service"
stop_offset=$(stat -c %s "$boot_log")
printf '    '
orvasvc -stop "$service"
say "    orvasvc -status $service"
run_shown orvasvc -status "$service"
case $shown in
*"is stopped"*) ;;
*) fail "the service did not stop" ;;
esac
say "    events of the stop:"
show_events "$stop_offset" | sed 's/^/  /'
say "    the stop command as the sample server recorded it (the password masked here):"
grep '^stop ' "$install_linux/launches.txt" | tail -n 1 | cut -d' ' -f4- | sed 's/demo-secret/******/' | indent |
    sed 's/^/  /'
events=$(show_events "$boot_offset" | grep -c ' 0x')

remove_service_and_stop

say ""
rotations=$(ls "$logs" | grep -c "^$server-[a-z]*[0-9][0-9]*\.log$")
say "Demo finished in $(( $(date +%s) - started_at )) s: $service installed, started, restarted once, $rotations log rotation(s), two thread dumps (one by an output trigger), $events events, stopped and removed; nothing left running."
