#!/bin/sh
# wine-test-run.sh WINE-RUN PROGRAM [ARG...]
# Runs a GoogleTest program under Wine through the build's WINE-RUN script,
# and once more when it never started: Wine's loader now and then fails to
# create a process and ends with a non-zero status before the program wrote
# a byte, where a GoogleTest program writes its first line before any test.
# A program that ends without GoogleTest's closing summary (it crashed, and
# Wine's crash handler sometimes leaves status 0) has failed.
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
if [ "$rc" = 0 ] && ! grep -q '^\[  PASSED  \]' "$out"; then
    echo "wine-test-run: $1 ended without the test summary (a crash?)" >&2
    rc=1
fi
rm -f "$out" "$status"
exit "$rc"
