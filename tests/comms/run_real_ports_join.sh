#!/bin/sh
# Two separately started launcher runs that join through a port, as users
# start them: the serving job writes the port's name to a file, the joining
# job reads it. Passes when both runs end with 0 and the joined world's lab 1
# reports that every lab passed; skipped (77) when the MPI has no ports.
#
# usage: run_real_ports_join.sh MPIEXEC PROGRAM SERVING_LABS JOINING_LABS
# QVMPI_JOIN_TIMEOUT (seconds, default 120) bounds each run.
set -u
mpiexec=$1 program=$2 serving=$3 joining=$4
limit=${QVMPI_JOIN_TIMEOUT:-120}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
port="$dir/port"

timeout -k 10 "$limit" "$mpiexec" -n "$serving" "$program" serve "$port" "$serving" "$joining" >"$dir/serving.log" 2>&1 &
server=$!
timeout -k 10 "$limit" "$mpiexec" -n "$joining" "$program" join "$port" "$serving" "$joining" >"$dir/joining.log" 2>&1
joined=$?
wait "$server"
served=$?

echo "--- serving job ($serving labs), exit $served"; cat "$dir/serving.log"
echo "--- joining job ($joining labs), exit $joined"; cat "$dir/joining.log"
if [ "$served" -eq 77 ] && [ "$joined" -eq 77 ]; then
    exit 77
fi
if [ "$served" -ne 0 ] || [ "$joined" -ne 0 ]; then
    echo "FAILED: a launcher run ended with a non-zero status"; exit 1
fi
if ! grep -q "joined world of $((serving + joining)) labs: every lab passed" "$dir/serving.log"; then
    echo "FAILED: the joined world's lab 1 did not report that every lab passed"; exit 1
fi
