# Sourced by demo.sh and demo-console.sh: toolchain, build, a private Wine
# prefix, an Orva installation inside it and the demo service's settings.
# Wine's own chatter goes to $demo_log; the steps print what they show.

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${ORVA_DEMO_BUILD:-build/mingw}
demo_dir=build/demo
prefix=$root/$demo_dir/wineprefix
boot_log=$prefix.log
demo_log=$root/$demo_dir/demo.log
service=OrvaDemo
display="Orva demo server"
server=demo
install_linux=$prefix/drive_c/Orva
install_win='C:\Orva'
services_key='HKLM\SYSTEM\CurrentControlSet\Services'
started_at=$(date +%s)
step_no=0
prefix_up=0
service_installed=0

say() { printf '%s\n' "$*"; }
step() {
    step_no=$((step_no + 1))
    printf '\n[%d/%d] %s\n' "$step_no" "$steps" "$*"
}
indent() { sed 's/\r$//; s/^/    /'; }
# Runs a command, shows its output indented; its exit code lands in $code.
run_shown() {
    shown=$("$@")
    code=$?
    [ -z "$shown" ] || printf '%s\n' "$shown" | indent
    return 0
}
fail() {
    say "demo: $*" >&2
    say "demo: Wine's messages are in $demo_log" >&2
    exit 1
}

# Runs a Windows program in the demo prefix; stderr (Wine's noise) to the log.
win() {
    WINEPREFIX=$prefix WINEDEBUG=-all "$ORVA_WINE" "$@" 2>>"$demo_log"
}
orvasvc() {
    win "$install_linux/bin/orvasvc.exe" "$@"
}
reg_add() { # key value type data
    win reg add "$1" /v "$2" /t "$3" /d "$4" /f >>"$demo_log" || fail "reg add $2 failed"
}

# Processes still running in the demo prefix, by id.
prefix_pids() {
    for environ in /proc/[0-9]*/environ; do
        if (tr '\0' '\n' <"$environ") 2>/dev/null | grep -qx "WINEPREFIX=$prefix"; then
            pid=${environ#/proc/}
            printf '%s ' "${pid%/environ}"
        fi
    done
}

stop_prefix() {
    [ "$prefix_up" = 1 ] || return 0
    sh scripts/wine-prefix.sh stop "$prefix" >>"$demo_log" 2>&1 || true
    prefix_up=0
    i=0
    while [ -n "$(prefix_pids)" ] && [ $i -lt 50 ]; do
        sleep 0.2
        i=$((i + 1))
    done
    left=$(prefix_pids)
    if [ -n "$left" ]; then
        say "    processes of the demo prefix still running after the Wine server stopped: $left; ending them" >&2
        # These are ours: they run in the demo's private prefix.
        kill -9 $left 2>/dev/null || true
    fi
}

# On any way out: take the service away if this run left it, stop Wine.
cleanup() {
    status=$?
    trap - EXIT INT TERM
    if [ "$service_installed" = 1 ] && [ "$prefix_up" = 1 ]; then
        orvasvc -remove "$service" >>"$demo_log" 2>&1 || true
    fi
    stop_prefix
    exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

setup_toolchain() {
    step "Toolchain (scripts/install-deps.sh)"
    if ! sh scripts/install-deps.sh >"$demo_dir/install-deps.log" 2>&1; then
        cat "$demo_dir/install-deps.log" >&2
        fail "installing the toolchain failed"
    fi
    if grep -q '^installing:' "$demo_dir/install-deps.log"; then
        grep '^installing:' "$demo_dir/install-deps.log" | indent
    else
        say "    everything already installed"
    fi
    ORVA_SCRIPTS=$root/scripts
    . "$root/scripts/wine-env.sh"
}

setup_build() {
    step "Build: orvasvc.exe, orva.exe, orvasvcmsg.dll (and the test tool servicecontrol.exe) in $build/bin"
    before=$(ls -l --time-style=+%s "$build/bin/orvasvc.exe" "$build/bin/orva.exe" "$build/bin/orvasvcmsg.dll" 2>/dev/null || true)
    if [ ! -f "$build/CMakeCache.txt" ]; then
        if [ "$build" = build/mingw ]; then
            cmake --preset mingw >"$demo_dir/build.log" 2>&1 || { cat "$demo_dir/build.log" >&2; fail "configuring failed"; }
        else
            cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
                -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$demo_dir/build.log" 2>&1 ||
                { cat "$demo_dir/build.log" >&2; fail "configuring failed"; }
        fi
    fi
    cmake --build "$build" --target orvasvc orva orvasvcmsg servicecontrol -j"$(nproc)" >>"$demo_dir/build.log" 2>&1 ||
        { tail -40 "$demo_dir/build.log" >&2; fail "building failed (full output: $demo_dir/build.log)"; }
    after=$(ls -l --time-style=+%s "$build/bin/orvasvc.exe" "$build/bin/orva.exe" "$build/bin/orvasvcmsg.dll")
    if [ "$before" = "$after" ]; then
        say "    up to date"
    else
        say "    built"
    fi
}

setup_prefix() {
    step "Wine prefix: $demo_dir/wineprefix (private to the demo)"
    t0=$(date +%s)
    [ -d "$prefix/drive_c" ] || say "    first boot: Wine creates the prefix, this takes a little longer"
    prefix_up=1
    sh scripts/wine-prefix.sh start "$prefix" >>"$demo_log" 2>&1 || fail "the Wine prefix did not boot"
    say "    booted in $(( $(date +%s) - t0 )) s; the services' event traces go to $demo_dir/wineprefix.log"
    # A service left by an interrupted run: the prefix's boot has started it.
    if win reg query "$services_key\\$service" >/dev/null 2>&1; then
        say "    removing $service left by an earlier run"
        win "$install_linux/bin/orvasvc.exe" -remove "$service" >>"$demo_log" 2>&1 || true
        win reg delete "$services_key\\$service" /f >>"$demo_log" 2>&1 || true
    fi
}

setup_installation() {
    step "Installation folder $install_win\\bin"
    rm -rf "$install_linux/logs"
    mkdir -p "$install_linux/bin"
    for f in orvasvc.exe orva.exe orvasvcmsg.dll; do
        cp "$build/bin/$f" "$install_linux/bin/"
    done
    ls -l "$install_linux/bin" | awk 'NR > 1 { printf "    %-16s %9d bytes\n", $9, $5 }'
}

# install_service PARAMETER_TOKENS...: -install, then OrvaServer and
# Parameters (TAB-separated) written with Wine's reg, like an installer would.
install_service() {
    step "Install the service: orvasvc -install"
    say "    orvasvc -install -serviceName $service -displayName \"$display\" -serviceDescription \"...\""
    boot_offset=$(stat -c %s "$boot_log")
    run_shown orvasvc -install -serviceName "$service" -displayName "$display" \
        -serviceDescription "Orva demo server run by the sample launcher"
    say "    exit code $code"
    [ "$code" = 0 ] || fail "-install failed"
    service_installed=1
    reg_add "$services_key\\$service" OrvaServer REG_SZ "$server"
    say "    reg add ...\\$service /v OrvaServer /d $server"
    install_parameters "$@"
}

# install_parameters TOKENS...: Parameters, TAB-separated, with Wine's reg.
install_parameters() {
    tab=$(printf '\t')
    parameters=""
    for token in "$@"; do
        parameters="${parameters:+$parameters$tab}$token"
    done
    reg_add "$services_key\\$service" Parameters REG_SZ "$parameters"
    say "    reg add ...\\$service /v Parameters /d \"$(printf '%s' "$parameters" | sed "s/$tab/<TAB>/g")\""
}

logs=$install_linux/logs
show_logs() {
    ls -l "$logs" | awk 'NR > 1 { printf "    %-16s %9d bytes\n", $9, $5 }'
}

# wait_for_bytes GLOB COUNT: until the log files matching GLOB hold COUNT bytes.
wait_for_bytes() {
    i=0
    while :; do
        total=$(cd "$logs" 2>/dev/null && eval "cat $1" 2>/dev/null | wc -c)
        [ "${total:-0}" -ge "$2" ] && return 0
        i=$((i + 1))
        [ $i -lt 100 ] || fail "only ${total:-0} of $2 bytes of output reached $1"
        sleep 0.2
    done
}

show_events() {
    python3 scripts/demo-events.py "$boot_log" "$1" "$service"
}

# Removes the demo service, stops the demo prefix and checks that nothing of
# it is left running.
remove_service_and_stop() {
    step "Remove: orvasvc -remove $service"
    run_shown orvasvc -remove "$service"
    [ "$code" = 0 ] || fail "-remove failed"
    service_installed=0
    stop_prefix
    left=$(prefix_pids)
    [ -z "$left" ] || fail "processes left running: $left"
    say "    Wine server of the demo prefix stopped; nothing left running"
}
