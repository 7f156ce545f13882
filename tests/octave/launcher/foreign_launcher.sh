#!/bin/sh
# Stands in for another MPI's launcher: `foreign_launcher.sh -n N cmd...`
# starts N copies of cmd without MPICH's process manager, as Open MPI's
# mpiexec starts an MPICH program (every copy a job of one lab).
[ "$1" = "-n" ] || exit 64
labs=$2
shift 2
status=0
pids=""
while [ "$labs" -gt 0 ]; do
    "$@" &
    pids="$pids $!"
    labs=$((labs - 1))
done
for pid in $pids; do wait "$pid" || status=$?; done
exit $status
