#!/bin/sh
# A lab started without qvmpirun (here: Octave itself) that is ended with
# SIGTERM while it computes, outside any wait, as scancel ends a job: once it
# has called mpiInit it leaves no octave-workspace file. The same Octave
# without mpiInit does write one, which shows the check can see a dump.
# Usage: run_sigterm_computing_test.sh OCTAVE_CLI MODULE_DIR
set -u
octave=$1 module_dir=$2
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
status=0
for start in "mpiInit ();" ""; do
    rm -f "$work/octave-workspace"
    (cd "$work" && timeout -k 5 60 "$octave" --no-history --norc --no-gui --no-window-system -p "$module_dir" \
        --eval "$start x = 1; kill (getpid (), 15); while true, x = x + 1; endwhile" >"$work/output" 2>&1)
    code=$?
    if [ -n "$start" ] && [ -e "$work/octave-workspace" ]; then
        echo "a lab ended by SIGTERM after mpiInit wrote octave-workspace" >&2
        status=1
    elif [ -z "$start" ] && [ ! -e "$work/octave-workspace" ]; then
        echo "Octave without mpiInit wrote no octave-workspace on SIGTERM: the check sees nothing (exit $code)" >&2
        status=1
    fi
    [ "$code" = 124 ] && { echo "Octave was not ended by SIGTERM ('$start')" >&2; status=1; }
done
[ "$status" -eq 0 ] || cat "$work/output" >&2
exit "$status"
