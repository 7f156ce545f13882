#!/bin/bash
# Counts the jobs that hang in finalisation, on the simulated machines of
# machines.sh:
#
#   machines.sh run M finalize-hang.sh RUNS LABS SECONDS MARK PROGRAM [ARGS...]
#
# runs PROGRAM RUNS times on LABS labs spread evenly over the M machines,
# each run under a limit of SECONDS. A run that printed MARK (its last
# output) but was still running at the limit hung at the end; one that did
# not print MARK failed. Prints one line per hung or failed run and the
# counts; exits 0 unless a run failed. QVMN_MPI_PREFIX=PREFIX runs them on
# the MPICH installed there instead (its own mpiexec, its library loaded
# through QVMPI_MPI_LIBRARY).
set -u
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 5 ] || { sed -n 2,10p "$0" >&2; exit 2; }
runs=$1 labs=$2 seconds=$3 mark=$4
shift 4
machines=$(wc -l < "$QVMN_STATE/machines")
hosts=$(sed "s/\$/:$(( (labs + machines - 1) / machines ))/" "$QVMN_STATE/machines" | paste -sd,)
launch=mpiexec.mpich
if [ -n "${QVMN_MPI_PREFIX:-}" ]; then
    launch="env QVMPI_MPI_LIBRARY=$QVMN_MPI_PREFIX/lib/libmpi.so.12 $QVMN_MPI_PREFIX/bin/mpiexec"
fi
hung=0 failed=0 slowest=0
for run in $(seq 1 "$runs"); do
    out=$(mktemp)
    start=$(date +%s%N)
    timeout -k 5 "$seconds" "$here/qvssh" qvnode1 exec $launch -launcher ssh -launcher-exec "$here/qvssh" \
        -hosts "$hosts" -n "$labs" "$@" > "$out" 2>&1
    status=$?
    millis=$(( ($(date +%s%N) - start) / 1000000 ))
    if grep -qF -- "$mark" "$out"; then
        if [ "$status" = 124 ] || [ "$status" = 137 ]; then
            hung=$((hung + 1))
            echo "run $run: hung after its output (stopped at $seconds s)"
            grep -F "Warning" "$out" | sort | uniq -c | head -3
        elif [ "$status" != 0 ]; then
            failed=$((failed + 1))
            echo "run $run: exit status $status after its output"; tail -5 "$out"
        elif [ "$millis" -gt "$slowest" ]; then
            slowest=$millis
        fi
    else
        failed=$((failed + 1))
        echo "run $run: failed (exit status $status) before its output:"; tail -5 "$out"
    fi
    rm -f "$out"
done
echo "finalize hangs: $hung of $runs runs of $labs labs over $machines machines ($failed failed; slowest finished run $slowest ms)"
[ "$failed" = 0 ]
