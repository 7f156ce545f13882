#!/bin/sh
# Runs one Octave test script on N labs and passes only when the launcher
# succeeds and every lab reported its checks with none failed. Each lab
# writes its verdict to a file of its own; the printed output is for people.
# A library named by QVTEST_PRELOAD is preloaded into the labs.
# MPIEXEC may be the launcher qvmpirun, which then starts the labs.
# Usage: run_octave_test.sh MPIEXEC LABS OCTAVE_CLI MODULE_DIR TEST_DIR NAME
set -u
mpiexec=$1 labs=$2 octave=$3 module_dir=$4 test_dir=$5 name=$6
if [ -n "${QVTEST_PRELOAD:-}" ]; then
    LD_PRELOAD="${LD_PRELOAD:+$LD_PRELOAD }$QVTEST_PRELOAD"
    export LD_PRELOAD
fi
QVTEST_RESULT_DIR=$(mktemp -d) || exit 1
export QVTEST_RESULT_DIR
trap 'rm -rf "$QVTEST_RESULT_DIR"' EXIT
case ${mpiexec##*/} in
    qvmpirun)
        # As users start labs: through the launcher, with no terminal and no input.
        QVMPI_OCTAVE=$octave QVMPI_OCTAVE_DIR=$module_dir \
            "$mpiexec" -n "$labs" "$test_dir/qvtest_script.m" "$name" </dev/null 2>&1 ;;
    *)
        "$mpiexec" -n "$labs" "$octave" --no-history --norc --no-gui --no-window-system \
            -p "$module_dir" -p "$test_dir" --eval "qvtest_run ('$name')" 2>&1 ;;
esac
status=$?
passed=0
lab=1
while [ "$lab" -le "$labs" ]; do
    if [ -f "$QVTEST_RESULT_DIR/lab$lab" ] && grep -q "^$name [0-9]* 0$" "$QVTEST_RESULT_DIR/lab$lab"; then
        passed=$((passed + 1))
    fi
    lab=$((lab + 1))
done
if [ "$status" -ne 0 ] || [ "$passed" -ne "$labs" ]; then
    echo "octave test $name on $labs labs failed (launcher status $status, $passed of $labs labs passed)" >&2
    exit 1
fi
