#!/bin/sh
# runFuzzer.sh <fuzzer> <seed dir> <work dir> <seconds>
# Runs a fuzzer for a bounded time from a fresh copy of its seeds; fails when
# the fuzzer finds an input that crashes, leaks, trips a sanitizer or hangs.
set -e
fuzzer=$1
seeds=$2
work=$3
seconds=$4
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
cp "$seeds"/* "$work/corpus/"
dict=""
if [ -f "$seeds.dict" ]; then
    dict="-dict=$seeds.dict"
fi
exec "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" $dict "$work/corpus"
