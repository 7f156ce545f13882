#!/bin/sh
# Runs every fuzz target of a QVMPI_FUZZ build for a bounded time, all at
# once, each from its seeds and its committed regression inputs, with a
# working corpus kept in the build folder. Fails when any target finds a
# crash, a leak or a failed check; the input is left in the build folder as
# crash-*, leak-* or oom-* (copy it into tests/fuzz/regressions/<target>/ and
# fix the fault, so that the replay test keeps it fixed).
#
# usage: run-fuzzers.sh BUILD_DIR SECONDS
set -eu
build=$1
seconds=$2
source_dir=$(cd "$(dirname "$0")" && pwd)
out="$build/fuzz-runs"
mkdir -p "$out"

# Leaks are checked after every input; an allocation above the budget of a
# target is a finding too.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:allocator_may_return_null=1:detect_leaks=1"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-}:print_stacktrace=1:halt_on_error=1"

pids=""
for target in header_fuzzer deserialize_fuzzer detection_fuzzer; do
    corpus="$out/$target-corpus"
    seeds="$out/$target-seeds"
    # Regression folders may be empty, and git keeps no empty folder.
    regressions="$source_dir/regressions/$target"
    [ -d "$regressions" ] || regressions="$out/$target-no-regressions"
    mkdir -p "$corpus" "$seeds" "$out/$target-artifacts" "$regressions"
    "$build/tests/fuzz/qvmpi_fuzz_write_seeds" "$target" "$seeds"
    max_len=4096
    [ "$target" = header_fuzzer ] && max_len=512
    (
        "$build/tests/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 \
            -rss_limit_mb=4096 -malloc_limit_mb=1024 -print_final_stats=1 \
            -artifact_prefix="$out/$target-artifacts/" \
            "$corpus" "$seeds" "$regressions" >"$out/$target.log" 2>&1
    ) &
    pids="$pids $!"
done

status=0
for pid in $pids; do
    wait "$pid" || status=1
done
for target in header_fuzzer deserialize_fuzzer detection_fuzzer; do
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$target.log" | grep -o '[0-9]*$' || true)
    echo "fuzz $target: ${runs:-?} inputs in ${seconds}s"
done
if [ "$status" -ne 0 ]; then
    for target in header_fuzzer deserialize_fuzzer detection_fuzzer; do
        if ls "$out/$target-artifacts/"* >/dev/null 2>&1; then
            echo "== $target found:" "$out/$target-artifacts/"*
            tail -40 "$out/$target.log"
        fi
    done
    exit 1
fi
