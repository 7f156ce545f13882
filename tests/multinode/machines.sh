#!/bin/bash
# Simulated machines on this box, for running MPI jobs across "machines".
#
#   machines.sh run N COMMAND [ARGS...]
#
# brings up N machines named qvnode1 ... qvnodeN, runs COMMAND in the root
# namespaces with QVMN_STATE naming the state directory, and tears every
# machine down when COMMAND ends, fails or is interrupted. Its exit status
# is COMMAND's; 77 means the machines could not be made (not root, no
# namespaces), with the reason on standard error.
#
# Each machine is a process holding its own network, UTS, IPC and mount
# namespaces: its own host name, loopback and eth0; its own System V IPC and
# a private /dev/shm; its own /etc/hosts (every machine's name and address)
# mounted over the shared one; and its own boot id mounted over
# /proc/sys/kernel/random/boot_id. Without the separate IPC namespace and
# boot id, UCX takes two machines for one and moves the data through shared
# memory instead of the network.
#
# The machines' eth0 devices are veth pairs whose other ends sit on a bridge
# inside a namespace of its own, so the root namespace gets no interface at
# all. Before anything starts, the root namespace gets an unreachable route
# for the machines' range, so that not one packet of it can leave the box.
# Several runs on this box at once each take a slot of their own (a lock
# file per slot) and with it their own range 10.213.(18+slot).0/24; every
# other name a run makes lives inside its own namespaces or state directory,
# so runs at once do not meet. When every slot is taken, a run waits.
#
# The harness ends only processes it started: the holders (by the ids it
# recorded) and whatever runs inside the machines' network namespaces (found
# by namespace). The holders also end by themselves once this script has
# gone, even after a SIGKILL.
#
# Inside COMMAND:
#   "$QVMN_STATE/qvnode1.pid"   the holder of machine 1 (nsenter --target)
#   QVMN_PREFIX                 the first three parts of the run's range
#                               (machine i has address $QVMN_PREFIX.(10+i))
#   tests/multinode/qvssh       an ssh stand-in for Hydra's -launcher-exec
#   machines.sh bytes HOST      "rx tx" byte counters of HOST's eth0
set -u

readonly QVMN_SLOTS=16              # runs at once; slot s uses 10.213.(18+s).0/24
readonly QVMN_LOCKS=/run/lock/qvmpi-multinode
readonly QVMN_NAME=qvnode
QVMN_PREFIX=""                      # set by take_slot
QVMN_RANGE=""

here=$(cd "$(dirname "$0")" && pwd)

say() { echo "machines: $*" >&2; }

# Prints why the machines cannot be made here, or nothing when they can.
cannot_make_machines() {
    if [ "$(id -u)" != 0 ]; then
        echo "needs root to make network, UTS, IPC and mount namespaces (running as $(id -un))"
        return
    fi
    for tool in ip unshare nsenter flock timeout; do
        command -v "$tool" >/dev/null 2>&1 || { echo "needs '$tool', which is not installed"; return; }
    done
    if ! unshare --net --ipc --uts --mount true 2>/dev/null; then
        echo "cannot make namespaces here (unshare --net --ipc --uts --mount failed)"
        return
    fi
    if ! unshare --net sh -c 'ip link add qvprobe0 type bridge && ip link add qvprobe1 type veth peer name qvprobe2' \
        >/dev/null 2>&1; then
        echo "cannot make bridges or veth pairs inside a network namespace"
        return
    fi
}

# Byte counters "rx tx" of a machine's eth0.
machine_bytes() {
    local pid
    pid=$(cat "$QVMN_STATE/$1.pid") || return 1
    # /proc/net/dev rather than sysfs: sysfs shows the namespace of whoever
    # mounted it, not the one entered.
    nsenter --target "$pid" --net awk '$1 == "eth0:" { print $2, $10 }' /proc/net/dev
}

holders=()
state=""
route_added=0

# The network namespace (as "net:[inode]") of a holder.
netns_of() { readlink "/proc/$1/ns/net" 2>/dev/null; }

# Ends every process in the network namespace of holder $1 except the
# holder, first with SIGTERM, then with SIGKILL.
end_processes_inside() {
    local ns pattern pids signal
    ns=$(netns_of "$1") || return 0
    [ -n "$ns" ] || return 0
    pattern=${ns//\[/\\[}
    pattern=${pattern//\]/\\]}
    for signal in TERM KILL; do
        # One find for the whole process table: "net:[inode]" links.
        pids=$(find /proc/[0-9]*/ns/net -maxdepth 0 -lname "$pattern" 2>/dev/null | cut -d/ -f3 | grep -vx "$1")
        [ -z "$pids" ] && return 0
        # shellcheck disable=SC2086
        kill -s "$signal" $pids 2>/dev/null
        sleep 0.5
    done
}

teardown() {
    local pid
    trap - EXIT INT TERM HUP
    for pid in "${holders[@]}"; do end_processes_inside "$pid"; done
    {
        for pid in "${holders[@]}"; do kill "$pid"; done
        for pid in "${holders[@]}"; do wait "$pid"; done
    } 2>/dev/null
    if [ "$route_added" = 1 ]; then
        ip route del unreachable "$QVMN_RANGE" 2>/dev/null
    fi
    [ -n "$state" ] && rm -rf "$state"
}

# Starts a holder process in fresh namespaces ($3) and sets holder_pid. It
# runs $2 (a shell script) inside them, says it is ready, and lives as long
# as this script does.
holder_pid=""
start_holder() {
    local ready=$1 setup=$2 namespaces=$3 watched=$$
    # shellcheck disable=SC2086
    unshare $namespaces --propagation private sh -c "
        set -e
        trap 'exit 0' TERM
        $setup
        touch '$ready'
        set +e
        exec 2>/dev/null
        while kill -0 $watched 2>/dev/null; do sleep 1; done" </dev/null >/dev/null &
    holder_pid=$!
    holders+=("$holder_pid")
    local waited=0
    while [ ! -e "$ready" ]; do
        if ! kill -0 "$holder_pid" 2>/dev/null || [ "$waited" -ge 100 ]; then
            say "a namespace holder did not start"
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}

# Brings up machines 1..$1 on the bridge.
bring_up() {
    local count=$1 i name pid switch
    if ip route show "$QVMN_RANGE" | grep -qv '^unreachable'; then
        say "the range $QVMN_RANGE is routed on this box already; refusing to use it"
        return 1
    fi
    # First of all: nothing of the range may leave the box.
    ip route replace unreachable "$QVMN_RANGE" || return 1
    route_added=1

    start_holder "$state/switch.ready" "ip link add qvbridge type bridge; ip link set qvbridge up" "--net" ||
        return 1
    switch=$holder_pid
    echo "$switch" > "$state/switch.pid"

    {
        echo "127.0.0.1 localhost"
        for i in $(seq 1 "$count"); do echo "$QVMN_PREFIX.$((10 + i)) $QVMN_NAME$i"; done
    } > "$state/hosts"

    for i in $(seq 1 "$count"); do
        name=$QVMN_NAME$i
        cat /proc/sys/kernel/random/uuid > "$state/$name.boot_id"
        start_holder "$state/$name.ready" "
            hostname $name
            mount -t tmpfs -o mode=1777,size=512m qvshm /dev/shm
            mount --bind '$state/hosts' /etc/hosts
            mount --bind '$state/$name.boot_id' /proc/sys/kernel/random/boot_id
            ip link set lo up" "--net --ipc --uts --mount" || return 1
        pid=$holder_pid
        echo "$pid" > "$state/$name.pid"
        nsenter --target "$switch" --net sh -c "
            ip link add qvport$i type veth peer name eth0 netns $pid &&
            ip link set qvport$i master qvbridge && ip link set qvport$i up" || return 1
        nsenter --target "$pid" --net sh -c "
            ip addr add $QVMN_PREFIX.$((10 + i))/24 dev eth0 && ip link set eth0 up" || return 1
        echo "$name" >> "$state/machines"
    done
}

# Takes the first free slot (its lock stays held on descriptor 9 until this
# script ends) and sets the run's range from it. Waits up to 20 minutes.
take_slot() {
    local slot lock waited=0
    while :; do
        for slot in $(seq 0 $((QVMN_SLOTS - 1))); do
            # Slot 0 keeps the lock file of the time before slots, which
            # runs of an older copy of this script take for the same range.
            lock=$QVMN_LOCKS.lock
            [ "$slot" = 0 ] || lock=$QVMN_LOCKS.$slot.lock
            exec 9> "$lock" || return 1
            if flock -n 9; then
                QVMN_PREFIX=10.213.$((18 + slot))
                QVMN_RANGE=$QVMN_PREFIX.0/24
                return 0
            fi
            exec 9>&-
        done
        if [ "$waited" -ge 1200 ]; then
            say "all $QVMN_SLOTS slots for simulated machines stayed taken for 20 minutes"
            return 1
        fi
        sleep 1
        waited=$((waited + 1))
    done
}

run() {
    local count=$1 why status
    shift
    why=$(cannot_make_machines)
    if [ -n "$why" ]; then
        say "cannot simulate machines: $why"
        return 77
    fi
    take_slot || return 1
    state=$(mktemp -d /tmp/qvmpi-machines.XXXXXX) || return 1
    trap teardown EXIT
    trap 'stop_command; teardown; exit 130' INT
    trap 'stop_command; teardown; exit 143' TERM HUP
    bring_up "$count" || return 1
    export QVMN_STATE=$state QVMN_PREFIX
    # In the background, so that a signal to this script is acted on at once
    # rather than when the command ends; it keeps this script's input.
    "$@" 0<&0 &
    command_pid=$!
    wait "$command_pid"
    status=$?
    command_pid=""
    teardown
    return $status
}

command_pid=""
stop_command() {
    [ -n "$command_pid" ] && kill "$command_pid" 2>/dev/null
}

case "${1:-}" in
run)
    shift
    [ $# -ge 2 ] || { echo "usage: machines.sh run N COMMAND [ARGS...]" >&2; exit 2; }
    run "$@"
    exit $?
    ;;
bytes)
    [ $# -eq 2 ] || { echo "usage: machines.sh bytes HOST" >&2; exit 2; }
    machine_bytes "$2"
    ;;
*)
    echo "usage: machines.sh run N COMMAND [ARGS...] | machines.sh bytes HOST" >&2
    exit 2
    ;;
esac
