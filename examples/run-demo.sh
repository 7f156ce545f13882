#!/bin/sh
# Runs the demo programs one after another, each on LABS labs:
#   run-demo.sh MPIEXEC LABS PROGRAM...
# QVMPI_DEMO_HOSTS (for example node1,node2 or node1:4,node2:4) spreads the
# labs over those machines: it is passed to MPICH's launcher as -hosts, which
# reaches them with ssh.
set -e
mpiexec=$1
labs=$2
shift 2
for program in "$@"; do
    if [ -n "${QVMPI_DEMO_HOSTS:-}" ]; then
        "$mpiexec" -hosts "$QVMPI_DEMO_HOSTS" -n "$labs" "$program"
    else
        "$mpiexec" -n "$labs" "$program"
    fi
done
