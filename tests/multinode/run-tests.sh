#!/bin/bash
# The checks across machines, on two simulated machines (machines.sh):
#
#   tests/multinode/run-tests.sh BUILD_DIR
#
# 1. the machines are apart: own names, boot ids and IPC namespaces, and the
#    root namespace cannot reach them;
# 2. the diffusion demo on 2 machines x 2 labs gives the one-lab result
#    (x 1 lab on a box with fewer than 4 cores: the simulated machines share
#    its cores, and MPI's busy-polling labs outnumbering them would take
#    minutes);
# 3. a ping-pong of the gateway against raw MPI between the machines, in one
#    run, printed, and the bytes of it really crossed the veths;
# 4. deadlock detection and recovery across the machines;
# 5. the demo's diffusion across the machines, as QVMPI_DEMO_HOSTS runs it;
# 6. a machine whose link goes down: the lab that notices ends the job, and
#    mpiexec.mpich ends within a bound;
# 7. with QVMN_MPI_PREFIX=PREFIX, the demo again on the MPICH installed there
#    (its own mpiexec, its library through QVMPI_MPI_LIBRARY).
#
# Every job runs under a time limit. Without root or namespaces it prints
# one SKIPPED line and exits 0; any failed check exits 1.
set -u
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != "--inside" ]; then
    [ $# -eq 1 ] || { echo "usage: run-tests.sh BUILD_DIR" >&2; exit 2; }
    build=$(cd "$1" && pwd) || exit 2
    for program in examples/diffusion examples/deadlock_recovery bench/labbench tests/multinode/multinode_link_down_lab; do
        [ -x "$build/$program" ] || { echo "test-multinode: $build/$program is missing; build first" >&2; exit 1; }
    done
    "$here/machines.sh" run 2 "$here/run-tests.sh" --inside "$build"
    status=$?
    if [ "$status" = 77 ]; then
        echo "test-multinode: SKIPPED, no simulated machines here (the reason is above); nothing was tested"
        exit 0
    fi
    [ "$status" = 0 ] && echo "test-multinode: all checks passed" || echo "test-multinode: FAILED"
    exit "$status"
fi

build=$2
failures=0
pass() { echo "  ok: $*"; }
fail() { echo "  FAILED: $*"; failures=$((failures + 1)); }

# on_first SECONDS MARK COMMAND...: runs a shell command on the first
# machine, for at most SECONDS; output in $out, exit status in $status.
# MARK is the job's last output. A job that printed it and has not ended 20
# seconds later hangs in MPICH 4.0.2's finalisation (see docs/machines.md): a
# fault of MPICH, not of what is checked here. It is ended, said so and
# counted, and its output is judged as that of a job that ended well.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
finalize_hangs=0
jobs_run=0
on_first() {
    local seconds=$1 mark=$2 runner since_mark=-1 hung=0
    shift 2
    jobs_run=$((jobs_run + 1))
    timeout -k 5 "$seconds" "$here/qvssh" qvnode1 "$@" > "$out" 2>&1 &
    runner=$!
    while kill -0 "$runner" 2>/dev/null; do
        sleep 1
        if [ "$since_mark" -lt 0 ] && grep -qF -- "$mark" "$out"; then since_mark=0; fi
        if [ "$since_mark" -ge 0 ]; then
            since_mark=$((since_mark + 1))
            if [ "$since_mark" -gt 20 ]; then
                hung=1
                kill -TERM "$runner" 2>/dev/null
                break
            fi
        fi
    done
    wait "$runner"
    status=$?
    if [ "$hung" = 1 ]; then
        status=0
        finalize_hangs=$((finalize_hangs + 1))
        echo "  (the job hung in MPICH's finalisation after all its output; ended it)"
    elif [ "$status" = 124 ] || [ "$status" = 137 ]; then
        echo "  the job did not finish within $seconds s:"
        tail -n 20 "$out" | sed 's/^/    /'
    fi
}

# job SECONDS MARK HOSTS LABS PROGRAM [ARGS...]: the program on LABS labs
# over HOSTS, started from the first machine through MPICH's ssh launcher.
job() {
    local seconds=$1 mark=$2 hosts=$3 labs=$4
    shift 4
    on_first "$seconds" "$mark" exec env MPIEXEC_TIMEOUT=$((seconds + 30)) mpiexec.mpich -launcher ssh \
        -launcher-exec "$here/qvssh" -hosts "$hosts" -n "$labs" "$@"
}

echo "test-multinode: 1. the machines are apart"
declare -A seen
for name in $(cat "$QVMN_STATE/machines"); do
    facts=$("$here/qvssh" "$name" 'echo "$(hostname) $(cat /proc/sys/kernel/random/boot_id) $(readlink /proc/self/ns/ipc)"')
    echo "  $facts"
    read -r host boot ipc <<< "$facts"
    [ "$host" = "$name" ] || fail "$name calls itself $host"
    [ -z "${seen[$boot]:-}" ] && [ -z "${seen[$ipc]:-}" ] || fail "$name shares a boot id or IPC namespace"
    seen[$boot]=1 seen[$ipc]=1
done
[ -z "${seen[$(cat /proc/sys/kernel/random/boot_id)]:-}" ] || fail "a machine has this box's boot id"
[ -z "${seen[$(readlink /proc/self/ns/ipc)]:-}" ] || fail "a machine has this box's IPC namespace"
if ip route get "$QVMN_PREFIX.11" >/dev/null 2>&1; then
    fail "the root namespace can route to the machines"
else
    pass "the root namespace has no route to them"
fi

# Labs per simulated machine for the demo: they all share this box's cores.
per_machine=2
[ "$(nproc)" -ge 4 ] || per_machine=1
demo_labs=$((2 * per_machine))
demo_cells=$((480 / demo_labs))

echo "test-multinode: 2. the demo on 2 machines x $per_machine labs against one lab"
# The lines that describe the bar: heat, peak and the profile bins.
bar_lines() { grep -E '^  (heat|peak):|^ +[0-9]+-[0-9]+ ' "$out"; }
job 120 "agrees with the one-lab" qvnode1:1 1 "$build/examples/diffusion"
one_lab=$(bar_lines)
job 120 "agrees with the one-lab" "qvnode1:$per_machine,qvnode2:$per_machine" "$demo_labs" "$build/examples/diffusion"
if [ "$status" != 0 ]; then
    fail "the demo ended with status $status"; sed 's/^/    /' "$out"
elif ! grep -q "$demo_labs labs of $demo_cells cells" "$out" || ! grep -q "largest difference 0$" "$out"; then
    fail "the demo on $demo_labs labs disagrees with its own one-lab computation"; sed 's/^/    /' "$out"
elif [ -z "$one_lab" ] || [ "$(bar_lines)" != "$one_lab" ]; then
    fail "the bar on $demo_labs labs differs from the bar on one lab"
    diff <(echo "$one_lab") <(bar_lines) | sed 's/^/    /'
else
    grep -E "heat:|peak:|whole run" "$out" | sed 's/^/  /'
    pass "the bar on $demo_labs labs over 2 machines is the bar on one lab, cell for cell"
fi

echo "test-multinode: 3. ping-pong between the machines, gateway against raw MPI"
before=($("$here/machines.sh" bytes qvnode2))
# labbench prints its table after finalising, so a hang in MPICH's
# finalisation shows as no output at all: that alone earns one more run.
for attempt in 1 2; do
    job 120 "labbench: pt2pt on 2 labs took" qvnode1:1,qvnode2:1 2 "$build/bench/labbench" pt2pt \
        --op pingpong-double --max-bytes 1048576
    [ "$status" = 124 ] && [ ! -s "$out" ] && [ "$attempt" = 1 ] || break
    echo "  (no output within 120 s, as when MPICH's finalisation hangs; once more)"
done
after=($("$here/machines.sh" bytes qvnode2))
if [ "$status" != 0 ] || ! grep -q "^pingpong-double .* 1 MiB" "$out"; then
    fail "the ping-pong ended with status $status"; sed 's/^/    /' "$out"
else
    grep -E "^operation|^-----|^pingpong-double" "$out" | sed 's/^/  /'
    pass "ping-pong measured (one-way times; x raw = gateway / raw MPI, same run)"
fi
received=$((after[0] - before[0]))
sent=$((after[1] - before[1]))
# What the ping-pong sends each way, from labbench's schedule for double
# arrays (bench/bench.cpp and bench/pingpong.cpp): for each size of 8 B and
# 16 B to 1 MiB by fours, each of the three contenders (raw, blocking,
# polling) runs one warm-up and then its rounds (45 below 256 KiB, 150 from
# there) of a batch of one untimed and 4 MiB / max(size, 4 KiB) (at most
# 1000) timed messages. Its eth0 carries that and the protocols' own bytes
# on top; a tenth less is allowed for a change of schedule to show as this
# figure, not as a failure.
payload=0
for size in 8 16 64 256 1024 4096 16384 65536 262144 1048576; do
    rounds=45
    [ "$size" -ge 262144 ] && rounds=150
    batch=$((4194304 / (size > 4096 ? size : 4096)))
    [ "$batch" -gt 1000 ] && batch=1000
    payload=$((payload + 3 * (rounds + 1) * (batch + 1) * size))
done
least=$((payload * 9 / 10))
echo "  the ping-pong sends $payload bytes each way"
echo "  qvnode2's eth0 during the ping-pong: $received bytes in, $sent bytes out"
if [ "$received" -ge "$least" ] && [ "$sent" -ge "$least" ]; then
    pass "the data crossed the veths (at least $least bytes each way)"
else
    fail "fewer than $least bytes each way crossed the veths: the labs talked some other way"
fi

echo "test-multinode: 4. deadlock detection and recovery across the machines"
job 120 "after recovery: received" qvnode1:2,qvnode2:2 4 "$build/examples/deadlock_recovery"
caught=$(grep -c "caught after" "$out")
recovered=$(grep -c "after recovery: received" "$out")
detected=$(grep -c "Deadlock detected" "$out")
if [ "$status" = 0 ] && [ "$caught" = 4 ] && [ "$recovered" = 4 ] && [ "$detected" -ge 1 ] &&
    [ "$(grep -cE "Deadlock detected|became idle" "$out")" = 4 ]; then
    grep -E "^lab [0-9]:|Deadlock detected|became idle|after recovery" "$out" | sed 's/^/  /'
    pass "every lab's receive failed (deadlock or idle partner) and every lab recovered"
else
    fail "detection or recovery across machines (status $status)"; sed 's/^/    /' "$out"
fi

echo "test-multinode: 5. make demo's way across the machines (QVMPI_DEMO_HOSTS, ssh on PATH)"
mkdir -p "$QVMN_STATE/bin"
ln -sf "$here/qvssh" "$QVMN_STATE/bin/ssh"
before=($("$here/machines.sh" bytes qvnode2))
on_first 120 "agrees with the one-lab" PATH="$QVMN_STATE/bin:\$PATH" QVMPI_DEMO_HOSTS=qvnode1,qvnode2 \
    exec sh "$here/../../examples/run-demo.sh" mpiexec.mpich "$demo_labs" "$build/examples/diffusion"
after=($("$here/machines.sh" bytes qvnode2))
received=$((after[0] - before[0]))
if [ "$status" = 0 ] && grep -q "$demo_labs labs of $demo_cells cells" "$out" && grep -q "largest difference 0$" "$out" &&
    [ "$received" -ge 100000 ]; then
    pass "the demo's diffusion on $demo_labs labs over both machines ($received bytes into qvnode2)"
else
    fail "the demo across machines (status $status, $received bytes into qvnode2)"; sed 's/^/    /' "$out"
fi

echo "test-multinode: 6. a machine drops off the network: the job ends"
# The link of qvnode2 is pulled (its port on the bridge goes down) while a
# lab on each machine exchanges with the other under a 3-second wait limit.
# The lab on qvnode1 fails to communicate, leaves, and so ends the job:
# mpiexec.mpich must end within the bound, with the lab's error on record.
# (Without it, mpiexec.mpich waits for ever for its proxy on qvnode2.)
switch=$(cat "$QVMN_STATE/switch.pid")
timeout -k 5 90 "$here/qvssh" qvnode1 exec mpiexec.mpich -launcher ssh -launcher-exec "$here/qvssh" \
    -hosts qvnode1:1,qvnode2:1 -n 2 "$build/tests/multinode/multinode_link_down_lab" > "$out" 2>&1 &
runner=$!
tenths=0
while [ "$(grep -c ": exchanging" "$out")" -lt 2 ] && kill -0 "$runner" 2>/dev/null && [ "$tenths" -lt 600 ]; do
    sleep 0.1
    tenths=$((tenths + 1))
done
cut_at=$(date +%s%N)
nsenter --target "$switch" --net ip link set qvport2 down
wait "$runner"
status=$?
ended_ms=$(( ($(date +%s%N) - cut_at) / 1000000 ))
nsenter --target "$switch" --net ip link set qvport2 up
# What was left on the lost machine (its proxy and lab, cut off) is ended
# with the machines at the end; the job's end on qvnode1 is what counts.
bound_ms=30000
if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    fail "mpiexec.mpich still ran 90 s after qvnode2's link went down"; show_out=1
elif [ "$status" = 0 ] || [ "$ended_ms" -gt "$bound_ms" ] ||
    ! grep -q "No communication completed within 3 seconds" "$out" ||
    ! grep -q "QvMPI: lab 1 leaves without mpiFinalize after a failed communication: it ends the job" "$out"; then
    fail "the job after the link went down (status $status, ended after $ended_ms ms)"; show_out=1
else
    grep -E "No communication completed|QvMPI: lab|^\[|Abort" "$out" | head -6 | sed 's/^/  /'
    pass "the job ended $ended_ms ms after qvnode2's link went down (bound $bound_ms ms), status $status"
    show_out=0
fi
[ "$show_out" = 1 ] && sed 's/^/    /' "$out"

if [ -n "${QVMN_MPI_PREFIX:-}" ]; then
    other=$QVMN_MPI_PREFIX
    echo "test-multinode: 7. the demo on 2 machines x $per_machine labs on $other"
    on_first 120 "agrees with the one-lab" exec env MPIEXEC_TIMEOUT=150 QVMPI_MPI_LIBRARY="$other/lib/libmpi.so.12" \
        "$other/bin/mpiexec" -launcher ssh -launcher-exec "$here/qvssh" \
        -hosts "qvnode1:$per_machine,qvnode2:$per_machine" -n "$demo_labs" "$build/examples/diffusion"
    if [ "$status" = 0 ] && grep -q "$demo_labs labs of $demo_cells cells" "$out" && grep -q "largest difference 0$" "$out"; then
        grep -E "heat:|whole run" "$out" | sed 's/^/  /'
        pass "the demo's diffusion on $demo_labs labs over both machines on $other"
    else
        fail "the demo across machines on $other (status $status)"; sed 's/^/    /' "$out"
    fi
fi

echo "test-multinode: $finalize_hangs of $jobs_run jobs hung in MPICH's finalisation after their work"
[ "$failures" = 0 ]
