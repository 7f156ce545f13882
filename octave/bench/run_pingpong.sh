#!/bin/sh
# Runs the Octave ping-pong (pingpong.m) on two labs for `make bench`; the
# figures go to the terminal and to OUTPUT.
#   run_pingpong.sh MPIEXEC OCTAVE_CLI MODULE_DIR SCRIPT OUTPUT
mpiexec=$1 octave=$2 module_dir=$3 script=$4 output=$5
echo "octave: pingpong.m on 2 labs" >&2
timeout 900 "$mpiexec" -n 2 "$octave" --no-history --norc -p "$module_dir" "$script" > "$output" 2>&1
status=$?
cat "$output"
[ "$status" -eq 0 ] || echo "octave: pingpong.m FAILED (exit status $status)" >&2
exit "$status"
