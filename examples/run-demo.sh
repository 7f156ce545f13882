#!/bin/sh
# Runs the demo programs one after another, each on LABS labs:
#   run-demo.sh MPIEXEC LABS PROGRAM...
# LABS "auto" means 4, or as many as this machine has cores when it has
# fewer (but at least 2): MPI busy-polls, so labs that outnumber the cores
# take turns on them and every message waits for a scheduler time slice
# (4 labs of the diffusion demo on 2 cores took almost 5 minutes instead of
# a fraction of a second).
# QVMPI_DEMO_HOSTS (for example node1,node2 or node1:4,node2:4) spreads the
# labs over those machines: it is passed to MPICH's launcher as -hosts, which
# reaches them with ssh, and "auto" is then 4 whatever this machine has.
set -e
mpiexec=$1
labs=$2
shift 2
if [ "$labs" = auto ]; then
    labs=4
    cores=$(nproc 2>/dev/null || echo 4)
    if [ -z "${QVMPI_DEMO_HOSTS:-}" ] && [ "$cores" -lt "$labs" ]; then
        labs=$((cores < 2 ? 2 : cores))
        echo "run-demo: this machine has $cores cores, so the demo runs on $labs labs (configure with -DQVMPI_DEMO_LABS=4 to insist)"
    fi
fi
for program in "$@"; do
    if [ -n "${QVMPI_DEMO_HOSTS:-}" ]; then
        "$mpiexec" -hosts "$QVMPI_DEMO_HOSTS" -n "$labs" "$program"
    else
        "$mpiexec" -n "$labs" "$program"
    fi
done
