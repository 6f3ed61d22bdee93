#!/bin/sh
# wine-test-run.sh WINE-RUN PROGRAM [ARG...]
# Runs a GoogleTest program under Wine through the build's WINE-RUN script,
# and once more when it never started: Wine's loader now and then fails to
# create a process and ends with a non-zero status before the program wrote
# a byte, where a GoogleTest program writes its first line before any test.
# A program passes only when it ends with status 0 and GoogleTest's summary
# says every test ran and passed: a program that crashes hands Wine's crash
# handling an exit status that is not always its own.
run=$1
shift
out=$(mktemp) || exit 1
status=$(mktemp) || exit 1
attempt=1
while :; do
    { "$run" "$@"; echo $? >"$status"; } | tee "$out"
    rc=$(cat "$status")
    if [ "$rc" = 0 ] || [ -s "$out" ] || [ "$attempt" -ge 4 ]; then
        break
    fi
    echo "wine-test-run: $1 did not start (status $rc); running it again" >&2
    attempt=$((attempt + 1))
    sleep 1
done
if [ "$rc" = 0 ]; then
    if grep -q '^wine: Unhandled' "$out"; then
        echo "wine-test-run: $1 crashed" >&2
        rc=1
    elif ! grep -q '^\[==========\] .* ran\.' "$out" || grep -q '^\[  FAILED  \]' "$out"; then
        echo "wine-test-run: $1 did not run to its end with every test passed" >&2
        rc=1
    fi
fi
rm -f "$out" "$status"
exit "$rc"
