#!/bin/sh
# Runs every labbench suite, one launcher run each, then the report and the
# ping-pong plot (pingpong.png, with gnuplot).
#   run_bench.sh MPIEXEC LABBENCH DETECTION_COUNTER_LAYER OUTPUT_DIR
# A run with more labs than the machine has cores is skipped (MPI busy-polls,
# so it would measure the oversubscription) and named in the report.
# Each lab is bound to a core of its own (mpiexec.mpich -bind-to core), so the
# system cannot move a lab to another core half-way through a run: between
# some cores raw MPI's latency is a quarter of what it is between others.
# QVMPI_BENCH_BIND overrides the binding (QVMPI_BENCH_BIND=none for none).
bind=${QVMPI_BENCH_BIND:-core}
mpiexec=$1
labbench=$2
layer=$3
out=$4
mkdir -p "$out" || exit 1
rm -f "$out"/*.part "$out/skipped.txt" "$out/results.json" "$out/pingpong.png"
: > "$out/skipped.txt"
cores=$(nproc)
parts=""
runs=0
status=0

run() {
    labs=$1
    shift
    suite=$1
    env=""
    if [ "$2" = "--env" ]; then
        env=$3
        shift 3
        set -- "$suite" "$@"
    fi
    runs=$((runs + 1))
    part="$out/$(printf %02d "$runs")-$suite-$labs.part"
    if [ "$cores" -lt "$labs" ]; then
        echo "$suite on $labs labs: skipped, this machine has $cores cores" >> "$out/skipped.txt"
        return
    fi
    echo "labbench: $suite on $labs labs" >&2
    if timeout 300 "$mpiexec" -bind-to "$bind" -n "$labs" env $env "$labbench" "$@" --part "$part"; then
        parts="$parts $part"
    else
        echo "$suite on $labs labs: FAILED (exit status $?)" >> "$out/skipped.txt"
        status=1
    fi
}

run 2 pt2pt
# The large serialised transfers again with the C library's allocator
# keeping freed memory (no first-touch page faults on each new block): shows
# what of the gap to raw MPI comes from the allocator rather than from the
# transfer. Not the double arrays: their blocks are the host's kept ones
# under either setting, and their raw row moves its bytes between the same
# blocks, so the setting could only show where the blocks lie.
kept="GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4294967296:glibc.malloc.trim_threshold=17179869184"
run 2 pt2pt --env "$kept" --op pingpong-cell --min-bytes 1048576 --op-suffix "/kept-heap"
run 2 collectives
run 4 collectives
run 8 collectives
run 2 deadlock --mpi-layer "$layer"
run 4 deadlock-any --mpi-layer "$layer"
run 2 memory
# shellcheck disable=SC2086
"$labbench" report --dir "$out" --skipped "$out/skipped.txt" $parts || status=1
sh "$(dirname "$0")/plot_pingpong.sh" "$out/results.json" "$out/pingpong.png" || status=1
exit $status
