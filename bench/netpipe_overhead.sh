#!/bin/sh
# The cost of the gateway's forwarding, seen by a real MPI program: NetPIPE
# (built against MPICH) runs directly and with the gateway and the init shim
# preloaded, so that its MPI calls go through the gateway's exports. The two
# alternate, round after round, and the median time of each message size is
# compared.
#   netpipe_overhead.sh MPIEXEC NETPIPE SHIM GATEWAY [ROUNDS]
# Prints one line per size: bytes, direct and gateway medians (microseconds
# per one-way transfer, as NetPIPE reports them) and their ratio.
set -eu
mpiexec=$1
netpipe=$2
shim=$3
gateway=$4
rounds=${5:-11}
[ -x "$netpipe" ] || { echo "netpipe_overhead: NetPIPE (Debian's netpipe-mpich2) is not installed; skipped"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One NetPIPE measurement of one size: its time in microseconds.
measure() {
    bytes=$1
    repeats=$2
    shift 2
    "$mpiexec" -n 2 "$@" "$netpipe" -l "$bytes" -u "$bytes" -p 0 -n "$repeats" -o /dev/null 2>&1 |
        awk '/bytes.*times.*usec/ { print $(NF-1) }' | tail -1
}

median() {
    sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

printf '%10s %12s %12s %8s\n' bytes direct_us gateway_us ratio
for spec in 8:20000 1024:20000 65536:2000 1048576:300; do
    bytes=${spec%:*}
    repeats=${spec#*:}
    : > "$work/direct"
    : > "$work/gateway"
    round=0
    while [ "$round" -lt "$rounds" ]; do
        measure "$bytes" "$repeats" >> "$work/direct"
        measure "$bytes" "$repeats" -genv LD_PRELOAD "$shim $gateway" >> "$work/gateway"
        round=$((round + 1))
    done
    direct=$(median "$work/direct")
    through=$(median "$work/gateway")
    printf '%10s %12s %12s %8.3f\n' "$bytes" "$direct" "$through" "$(echo "$through $direct" | awk '{ print $1 / $2 }')"
done
