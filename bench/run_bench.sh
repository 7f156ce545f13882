#!/bin/sh
# Runs every labbench suite, one launcher run each, then the report.
#   run_bench.sh MPIEXEC LABBENCH DETECTION_COUNTER_LAYER OUTPUT_DIR
# A run with more labs than the machine has cores is skipped (MPI busy-polls,
# so it would measure the oversubscription) and named in the report.
mpiexec=$1
labbench=$2
layer=$3
out=$4
mkdir -p "$out" || exit 1
rm -f "$out"/*.part "$out/skipped.txt" "$out/results.json"
: > "$out/skipped.txt"
cores=$(nproc)
parts=""
status=0

run() {
    labs=$1
    shift
    suite=$1
    part="$out/$suite-$labs.part"
    if [ "$cores" -lt "$labs" ]; then
        echo "$suite on $labs labs: skipped, this machine has $cores cores" >> "$out/skipped.txt"
        return
    fi
    echo "labbench: $suite on $labs labs" >&2
    if timeout 300 "$mpiexec" -n "$labs" "$labbench" "$@" --part "$part"; then
        parts="$parts $part"
    else
        echo "$suite on $labs labs: FAILED (exit status $?)" >> "$out/skipped.txt"
        status=1
    fi
}

run 2 pt2pt
run 2 collectives
run 4 collectives
run 8 collectives
run 2 deadlock --mpi-layer "$layer"
run 4 deadlock-any --mpi-layer "$layer"
run 2 memory
# shellcheck disable=SC2086
"$labbench" report --dir "$out" --skipped "$out/skipped.txt" $parts || status=1
exit $status
