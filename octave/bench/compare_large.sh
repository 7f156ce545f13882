#!/bin/sh
# Octave's large double rows against the reference host's, reproducibly:
# runs the reference host's ping-pong (labbench pt2pt, op pingpong-double,
# 1 to 64 MiB) and the Octave one measured the same way (large.m) one after
# the other, RUNS times each, alternating, with the same lab placement, and
# prints per size and method set the median one-way time of each host, and
# Octave's bandwidth over the reference host's in every run (the reference
# host's time over Octave's from the same pair of runs) with its median.
#   compare_large.sh MPIEXEC LABBENCH OCTAVE_CLI MODULE_DIR SCRIPT OUTPUT [RUNS]
# Placement: each lab is bound to a core of its own (mpiexec.mpich -bind-to
# core) in both programs, so the two hosts see the same pair of cores;
# QVMPI_BENCH_BIND overrides the binding (QVMPI_BENCH_BIND=none for none).
mpiexec=$1 labbench=$2 octave=$3 module_dir=$4 script=$5 output=$6 runs=${7:-3}
bind=${QVMPI_BENCH_BIND:-core}
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
status=0
run=1
while [ "$run" -le "$runs" ]; do
    echo "octave: large rows, run $run of $runs (reference host, then Octave)" >&2
    if ! timeout 300 "$mpiexec" -bind-to "$bind" -n 2 "$labbench" pt2pt --op pingpong-double \
        --min-bytes 1048576 --max-bytes 67108864 --part "$work/cpp.part" > /dev/null; then
        echo "octave: labbench FAILED in run $run" >&2
        status=1
        break
    fi
    awk -F '\t' -v run="$run" '$1 == "pingpong-double" && $2 != "raw" { print run, "cpp", $2, $4, $5 }' \
        "$work/cpp.part" >> "$work/figures"
    if ! timeout 300 "$mpiexec" -bind-to "$bind" -n 2 "$octave" --no-history --norc -p "$module_dir" "$script" \
        > "$work/octave.txt" 2>&1; then
        cat "$work/octave.txt" >&2
        echo "octave: large.m FAILED in run $run" >&2
        status=1
        break
    fi
    awk -v run="$run" '$1 == "double" { print run, "octave", $2, $3, $4 }' "$work/octave.txt" >> "$work/figures"
    run=$((run + 1))
done
[ -s "$work/figures" ] || exit 1
# One line per size and method set: the hosts' medians, then every run's
# ratio and the median ratio.
sort -k4,4n -k3,3 -k1,1n "$work/figures" | awk '
function median(list,    n, i, j, t, a) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function flush() {
    if (ratios != "")
        printf "%-9s %10d %12.1f %12.1f %8.2f %s\n", method, bytes, median(cpp), median(oct), median(ratios), each
    cpp = ""; oct = ""; ratios = ""; each = ""; delete time
}
BEGIN {
    print "# Large double rows, one-way usec (the median over the runs); ratio: Octave bandwidth / reference host"
    print "# bandwidth (reference host time / Octave time) from the same pair of runs, the median, then each run."
    printf "%-9s %10s %12s %12s %8s  %s\n", "method", "bytes", "C++ usec", "Octave usec", "ratio", "ratio per run"
}
$4 != bytes || $3 != method { flush(); bytes = $4; method = $3 }
{
    time[$1 " " $2] = $5
    if ((($1 " cpp") in time) && (($1 " octave") in time)) {
        c = time[$1 " cpp"]; o = time[$1 " octave"]
        cpp = cpp " " c; oct = oct " " o; ratios = ratios " " c / o; each = each sprintf(" %.2f", c / o)
    }
}
END { flush() }' | tee "$output"
exit $status
