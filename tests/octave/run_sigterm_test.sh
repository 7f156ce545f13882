#!/bin/sh
# Two Octave labs wait in the gateway; SIGTERM to the launcher (what
# `timeout` and batch schedulers send) must end the job within a few seconds,
# and no lab may leave an octave-workspace file behind.
# Usage: run_sigterm_test.sh MPIEXEC OCTAVE_CLI MODULE_DIR TEST_DIR MODE
set -u
mpiexec=$1 octave=$2 module_dir=$3 test_dir=$4 mode=$5
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
QVTEST_READY_DIR=$work
export QVTEST_READY_DIR
"$mpiexec" -n 2 "$octave" --no-history --norc --no-gui --no-window-system \
    -p "$module_dir" -p "$test_dir" --eval "qvtest_wait_in_gateway ('$mode')" > "$work/output" 2>&1 &
job=$!
waited=0
while [ ! -f "$work/ready1" ] || [ ! -f "$work/ready2" ]; do
    if ! kill -0 "$job" 2>/dev/null || [ "$waited" -ge 600 ]; then
        echo "the labs did not start waiting" >&2
        cat "$work/output" >&2
        kill -KILL "$job" 2>/dev/null
        exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
done
# Into the wait itself.
sleep 1
kill -TERM "$job"
tenths=0
while kill -0 "$job" 2>/dev/null && [ "$tenths" -lt 100 ]; do
    sleep 0.1
    tenths=$((tenths + 1))
done
status=0
if kill -0 "$job" 2>/dev/null; then
    echo "the job still ran 10 s after SIGTERM" >&2
    kill -KILL "$job" 2>/dev/null
    status=1
else
    echo "the job ended $tenths tenths of a second after SIGTERM"
fi
wait "$job" 2>/dev/null
if grep -q "the wait ended" "$work/output"; then
    echo "a wait ended instead of the process" >&2
    status=1
fi
if [ -e "$work/octave-workspace" ]; then
    echo "a lab wrote octave-workspace" >&2
    status=1
fi
[ "$status" -eq 0 ] || cat "$work/output" >&2
exit "$status"
