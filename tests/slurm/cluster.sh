#!/bin/bash
# A private one-node Slurm on this box, for running jobs under Slurm:
#
#   cluster.sh run COMMAND [ARGS...]
#
# starts munged, slurmctld and slurmd with a configuration of their own in a
# temporary folder (their own munge key and socket, free ports, state, spool
# and logs there; select/cons_tres, proctrack/linuxproc, no accounting), runs
# COMMAND with SLURM_CONF naming that configuration once the node takes
# jobs, and stops what it started when COMMAND ends, fails or is
# interrupted. Its exit status is COMMAND's; 77 means Slurm cannot run here
# (not root, a daemon missing or not starting), with the reason on standard
# error.
#
# Nothing of the box's own Slurm or munge is used or touched. The harness
# ends only what it started: the three daemons by the ids it recorded, and
# the processes that carry its run's mark in their environment (the
# daemons pass it to the job steps and the jobs inherit it).
#
# Inside COMMAND:
#   SLURM_CONF            the private configuration (every Slurm command reads it)
#   QVSL_STATE            the temporary folder (logs: slurmctld.log, slurmd.log)
#   QVSL_NODE             the node's name; QVSL_CPUS its CPUs
set -u

readonly QVSL_NODE=qvslurm1
readonly QVSL_CPUS=8 # configured, whatever the box has: jobs of 4 tasks fit on 2 cores

say() { echo "slurm-cluster: $*" >&2; }

# Prints why Slurm cannot run here, or nothing when it can.
cannot_run_slurm() {
    if [ "$(id -u)" != 0 ]; then
        echo "needs root to run slurmd and munged (running as $(id -un))"
        return
    fi
    for tool in munged slurmctld slurmd srun sbatch salloc scancel squeue sinfo ss; do
        command -v "$tool" >/dev/null 2>&1 || { echo "needs '$tool', which is not installed"; return; }
    done
    [ -e /usr/lib/x86_64-linux-gnu/slurm-wlm/mpi_pmi2.so ] || [ -n "$(find /usr/lib* -name mpi_pmi2.so -print -quit 2>/dev/null)" ] ||
        echo "Slurm's pmi2 plugin (mpi_pmi2.so) is not installed"
}

# A TCP port nobody listens on, from the range Linux does not hand out by itself.
free_port() {
    local port
    for _ in $(seq 1 50); do
        port=$((10000 + RANDOM % 20000))
        if ! ss -Htan "sport = :$port" | grep -q .; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

state=""
daemons=()
mark=""

# The processes (other than this script and its parents) that carry the run's mark.
marked_processes() {
    local pid
    [ -n "$mark" ] || return 0
    for pid in $(grep -lsz -- "^QVSL_RUN=$mark\$" /proc/[0-9]*/environ | cut -d/ -f3); do
        [ "$pid" = $$ ] || [ "$pid" = "$BASHPID" ] || echo "$pid"
    done
}

teardown() {
    local pid signal pids
    trap - EXIT INT TERM HUP
    if [ -n "$state" ] && [ -e "$state/slurm.conf" ]; then
        SLURM_CONF=$state/slurm.conf timeout 10 scancel --quiet --full --user=root 2>/dev/null
    fi
    for signal in TERM KILL; do
        pids=$(marked_processes)
        pids="$pids ${daemons[*]}"
        # shellcheck disable=SC2086
        kill -s "$signal" $pids 2>/dev/null || break
        for _ in $(seq 1 20); do
            # shellcheck disable=SC2086
            kill -0 $pids 2>/dev/null || break 2
            sleep 0.1
        done
    done
    for pid in "${daemons[@]}"; do wait "$pid" 2>/dev/null; done
    [ -n "$state" ] && rm -rf "$state"
}

# start_daemon NAME COMMAND...: starts COMMAND (a daemon kept in the
# foreground) in the background with the run's mark.
start_daemon() {
    local name=$1
    shift
    env QVSL_RUN="$mark" "$@" </dev/null >"$state/$name.out" 2>&1 &
    daemons+=($!)
}

# wait_for SECONDS WHAT COMMAND...: waits until COMMAND succeeds.
wait_for() {
    local tenths=$(($1 * 10)) what=$2
    shift 2
    while ! "$@" >/dev/null 2>&1; do
        tenths=$((tenths - 1))
        if [ "$tenths" -le 0 ]; then
            say "$what did not happen within $(( $1 )) s"
            return 1
        fi
        sleep 0.1
    done
}

write_configuration() {
    local ctld_port=$1 slurmd_port=$2 here_name
    here_name=$(hostname -s)
    cat > "$state/slurm.conf" <<EOF
ClusterName=qvmpitest
SlurmctldHost=$here_name(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$state/munge.socket
CredType=cred/munge
StateSaveLocation=$state/ctld
SlurmdSpoolDir=$state/spool/%n
SlurmctldPidFile=$state/slurmctld.pid
SlurmdPidFile=$state/slurmd.pid
SlurmctldLogFile=$state/slurmctld.log
SlurmdLogFile=$state/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SlurmdParameters=config_overrides
SchedulerType=sched/builtin
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
KillWait=2
MessageTimeout=20
InactiveLimit=0
MinJobAge=2
NodeName=$QVSL_NODE NodeHostname=$here_name NodeAddr=127.0.0.1 CPUs=$QVSL_CPUS RealMemory=1000 State=UNKNOWN
PartitionName=qvtest Nodes=$QVSL_NODE Default=YES MaxTime=30 State=UP OverSubscribe=NO
EOF
}

node_is_idle() { sinfo -h -n "$QVSL_NODE" -o %T | grep -qx idle; }

bring_up() {
    local ctld_port slurmd_port
    mkdir -p "$state/ctld" "$state/spool" || return 1
    # munged wants its key readable by its user only, in folders nobody else writes.
    dd if=/dev/urandom of="$state/munge.key" bs=1024 count=1 status=none && chmod 0400 "$state/munge.key" || return 1
    start_daemon munged munged --foreground --force --socket="$state/munge.socket" --key-file="$state/munge.key" \
        --log-file="$state/munged.log" --pid-file="$state/munged.pid" --seed-file="$state/munged.seed"
    wait_for 10 "munged's socket" test -S "$state/munge.socket" || return 1

    ctld_port=$(free_port) && slurmd_port=$(free_port) || { say "found no free port"; return 1; }
    [ "$ctld_port" != "$slurmd_port" ] || slurmd_port=$((slurmd_port + 1))
    write_configuration "$ctld_port" "$slurmd_port"
    export SLURM_CONF=$state/slurm.conf
    start_daemon slurmctld slurmctld -D -i -f "$SLURM_CONF"
    wait_for 20 "slurmctld answering" scontrol ping || return 1
    start_daemon slurmd slurmd -D -N "$QVSL_NODE" -f "$SLURM_CONF"
    if ! wait_for 30 "the node becoming idle" node_is_idle; then
        sinfo -N -l >&2
        tail -n 5 "$state/slurmd.log" "$state/slurmd.out" >&2 2>/dev/null
        return 1
    fi
}

run() {
    local why status
    why=$(cannot_run_slurm)
    if [ -n "$why" ]; then
        say "cannot run Slurm: $why"
        return 77
    fi
    state=$(mktemp -d /tmp/qvmpi-slurm.XXXXXX) || return 1
    chmod 0700 "$state"
    mark=$(basename "$state")
    trap teardown EXIT
    trap 'stop_command; teardown; exit 130' INT
    trap 'stop_command; teardown; exit 143' TERM HUP
    if ! bring_up; then
        say "the private Slurm did not come up (logs above)"
        teardown
        return 77
    fi
    export QVSL_STATE=$state QVSL_NODE QVSL_CPUS QVSL_RUN=$mark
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
    [ $# -ge 1 ] || { echo "usage: cluster.sh run COMMAND [ARGS...]" >&2; exit 2; }
    run "$@"
    exit $?
    ;;
*)
    echo "usage: cluster.sh run COMMAND [ARGS...]" >&2
    exit 2
    ;;
esac
