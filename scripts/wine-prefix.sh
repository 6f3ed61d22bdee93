#!/bin/sh
# wine-prefix.sh start|stop PREFIX
# Boots a private Wine prefix with a persistent wineserver, every descriptor
# detached (otherwise services.exe keeps our pipes open and callers hang).
# Services started by that wineserver write their stderr, among it the event
# log traces, to PREFIX.log. ORVA_BOOT_WINEDEBUG adds channels to the
# services' traces (for example +service,+pid for every status report).
set -e
here=$(cd "$(dirname "$0")" && pwd)
ORVA_SCRIPTS=$here
. "$here/wine-env.sh"
action=$1
prefix=$2
[ -n "$prefix" ] || { echo "usage: $0 start|stop PREFIX" >&2; exit 2; }
# Wine takes absolute prefixes only.
case "$prefix" in
/*) ;;
*) prefix="$(pwd)/$prefix" ;;
esac
export WINEPREFIX="$prefix"
log="$prefix.log"

# (Re)starts the prefix's wineserver and boots it, waiting until it has.
boot() {
    "$ORVA_WINESERVER" -k >/dev/null 2>&1 || true
    "$ORVA_WINESERVER" -w >/dev/null 2>&1 || true
    : >"$log"
    WINEDEBUG=-all,fixme+advapi,+eventlog${ORVA_BOOT_WINEDEBUG:+,$ORVA_BOOT_WINEDEBUG} setsid sh -c \
        "'$ORVA_WINESERVER' -p; '$ORVA_WINE' wineboot; echo BOOTED" </dev/null >>"$log" 2>&1 &
    i=0
    while ! grep -q '^BOOTED' "$log"; do
        i=$((i + 1))
        if [ $i -gt 600 ]; then
            echo "wine prefix $prefix did not boot; see $log" >&2
            exit 1
        fi
        sleep 0.2
    done
}

case "$action" in
start)
    mkdir -p "$prefix"
    boot
    # Wine's service control manager gives a service process 10 s to connect
    # and report, Windows' 30 s; when the time is up it ends the process and
    # shows the service stopped with exit code 0. Tests start many Wine
    # processes beside each other, and at a load of 10 to 16 a service's
    # first report has taken longer than 30 s: the prefix gives it 90 s.
    # Wine reads the value (text, in ms) when services.exe starts, so a
    # prefix without it is booted once more.
    timeout=$("$ORVA_WINE" reg query 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout 2>/dev/null |
        tr -d '\r' | awk '$1 == "ServicesPipeTimeout" {print $3}')
    if [ "$timeout" != 90000 ]; then
        "$ORVA_WINE" reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout /t REG_SZ \
            /d 90000 /f >/dev/null 2>&1
        boot
    fi
    echo "wine prefix $prefix ready"
    ;;
stop)
    "$ORVA_WINESERVER" -k >/dev/null 2>&1 || true
    echo "wine prefix $prefix stopped"
    ;;
*)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
