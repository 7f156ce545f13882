#!/bin/sh
# Runs one Octave test script on N labs and passes only when the launcher
# succeeds and every lab printed its summary line without a failed check.
# Usage: run_octave_test.sh MPIEXEC LABS OCTAVE_CLI MODULE_DIR TEST_DIR NAME
set -u
mpiexec=$1 labs=$2 octave=$3 module_dir=$4 test_dir=$5 name=$6
output=$("$mpiexec" -n "$labs" "$octave" --no-history --norc --no-gui --no-window-system \
    -p "$module_dir" -p "$test_dir" --eval "qvtest_run ('$name')" 2>&1)
status=$?
printf '%s\n' "$output"
passed=$(printf '%s\n' "$output" | grep -c "^qvtest: lab [0-9]*/$labs $name: [0-9]* checks, 0 failed$")
if [ "$status" -ne 0 ] || [ "$passed" -ne "$labs" ]; then
    echo "octave test $name on $labs labs failed (launcher status $status, $passed of $labs labs passed)" >&2
    exit 1
fi
