#!/bin/bash
# The checks under Slurm, on a private one-node Slurm (cluster.sh):
#
#   tests/slurm/run-tests.sh BUILD_DIR
#
# 1. srun --mpi=pmi2 starts one job: the C++ demo on 4 labs gives the
#    one-lab result, and the array collectives' test passes on 3 labs;
# 2. salloc + mpiexec.mpich (Hydra uses Slurm's launcher by itself);
# 3. sbatch + qvmpirun with an Octave script;
# 4. scancel of a job blocked in a wait (detection off and on) and of a
#    computing one, all Octave labs started by srun --mpi=pmi2 directly: each
#    ends within seconds, with no process, /dev/shm entry or
#    octave-workspace file left;
# 5. the wrong launcher mode (plain srun) stopped with the hint, and more labs
#    than the allocation's tasks refused or warned about.
#
# Every job runs under a time limit. Without root or Slurm it prints one
# SKIPPED line with the reason and exits 0; any failed check exits 1.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

if [ "${1:-}" != "--inside" ]; then
    [ $# -eq 1 ] || { echo "usage: run-tests.sh BUILD_DIR" >&2; exit 2; }
    build=$(cd "$1" && pwd) || exit 2
    for program in examples/diffusion tests/methods/methods_array_collectives_test \
        tests/gateway/gateway_launch_warning_test qvmpirun octave/qvmpi/__qvmpi__.oct; do
        [ -e "$build/$program" ] || { echo "test-slurm: $build/$program is missing; build first" >&2; exit 1; }
    done
    "$here/cluster.sh" run "$here/run-tests.sh" --inside "$build"
    status=$?
    if [ "$status" = 77 ]; then
        echo "test-slurm: SKIPPED, Slurm cannot run here (the reason is above); nothing was tested"
        exit 0
    fi
    [ "$status" = 0 ] && echo "test-slurm: all checks passed" || echo "test-slurm: FAILED"
    exit "$status"
fi

build=$2
failures=0
pass() { echo "  ok: $*"; }
fail() { echo "  FAILED: $*"; failures=$((failures + 1)); }
work=$(mktemp -d /tmp/qvmpi-slurm-work.XXXXXX) || exit 1
trap 'rm -rf "$work"' EXIT
out=$work/out
octave_cli=${QVMPI_OCTAVE:-octave-cli}
module_dir=$build/octave/qvmpi
octave_tests=$source_dir/tests/octave

# run SECONDS COMMAND...: the command under a time limit; output in $out,
# exit status in $status.
run() {
    local seconds=$1
    shift
    timeout -k 5 "$seconds" "$@" > "$out" 2>&1
    status=$?
}
show() { sed 's/^/    /' "$out"; }

# The processes of Slurm job $1 (by the job id in their environment).
job_processes() { grep -lsz -- "^SLURM_JOB_ID=$1\$" /proc/[0-9]*/environ | cut -d/ -f3; }

# /dev/shm entries that no live process has mapped or open.
unused_shm_entries() {
    local entry name
    for entry in /dev/shm/*; do
        [ -e "$entry" ] || continue
        name=$(basename "$entry")
        grep -qsF -- "/dev/shm/$name" /proc/[0-9]*/maps && continue
        find /proc/[0-9]*/fd -maxdepth 1 -lname "/dev/shm/$name*" 2>/dev/null | grep -q . && continue
        echo "$name"
    done | sort
}

bar_lines() { grep -E '^  (heat|peak):|^ +[0-9]+-[0-9]+ ' "$out"; }

echo "test-slurm: a private Slurm, node $QVSL_NODE with $QVSL_CPUS CPUs ($(srun --version))"

echo "test-slurm: 1. srun --mpi=pmi2 starts one job"
run 120 "$build/examples/diffusion"
one_lab=$(bar_lines)
run 120 srun --mpi=pmi2 -n 4 "$build/examples/diffusion"
if [ "$status" = 0 ] && grep -q "4 labs of 120 cells" "$out" && grep -q "largest difference 0$" "$out" &&
    [ -n "$one_lab" ] && [ "$(bar_lines)" = "$one_lab" ]; then
    pass "the demo on 4 labs under srun --mpi=pmi2 is the bar on one lab, cell for cell"
else
    fail "the demo under srun --mpi=pmi2 (status $status)"; show
fi
run 180 srun --mpi=pmi2 -n 3 "$build/tests/methods/methods_array_collectives_test"
if [ "$status" = 0 ] && grep -q "PASSED" "$out" && ! grep -q "FAILED" "$out"; then
    pass "the array collectives' test passes on 3 labs under srun --mpi=pmi2"
else
    fail "the array collectives under srun --mpi=pmi2 (status $status)"; show
fi

echo "test-slurm: 2. salloc + mpiexec.mpich"
run 120 salloc -n 2 mpiexec.mpich -n 2 "$build/examples/diffusion"
if [ "$status" = 0 ] && grep -q "2 labs of 240 cells" "$out" && grep -q "largest difference 0$" "$out"; then
    pass "mpiexec.mpich -n 2 inside salloc -n 2 runs the demo as one job"
else
    fail "salloc + mpiexec.mpich (status $status)"; show
fi

echo "test-slurm: 3. sbatch + qvmpirun with an Octave script"
cat > "$work/ring.sh" <<EOF
#!/bin/sh
exec "$build/qvmpirun" -n \$SLURM_NTASKS "$source_dir/octave/examples/ring.m"
EOF
run 180 sbatch --wait -n 3 -D "$work" -o "$work/ring.out" "$work/ring.sh"
if [ "$status" = 0 ] && grep -q "the labs' indices add up to 6" "$work/ring.out" &&
    [ "$(grep -c "got a .* magic square" "$work/ring.out")" = 3 ]; then
    pass "qvmpirun -n \$SLURM_NTASKS inside sbatch -n 3 runs the Octave ring"
else
    fail "sbatch + qvmpirun (status $status)"; show; sed 's/^/    /' "$work/ring.out" 2>/dev/null
fi

echo "test-slurm: 4. scancel ends a job at once and leaves nothing"
# cancel_check WHAT EVAL: two Octave labs started by srun --mpi=pmi2 run
# EVAL, each touching ready<lab> in the job's folder before it blocks or
# computes; then scancel.
cancel_check() {
    local what=$1 eval=$2 job dir tenths shm_before shm_after left
    dir=$work/cancel-$RANDOM
    mkdir -p "$dir"
    cat > "$dir/job.sh" <<EOF
#!/bin/sh
export QVTEST_READY_DIR="$dir"
exec srun --mpi=pmi2 -n 2 "$octave_cli" --no-history --norc --no-gui --no-window-system \
    -p "$module_dir" -p "$octave_tests" --eval "$eval"
EOF
    shm_before=$(unused_shm_entries)
    job=$(sbatch --parsable -n 2 -t 2 -D "$dir" -o "$dir/job.out" "$dir/job.sh") || { fail "$what: sbatch"; return; }
    tenths=0
    while [ ! -e "$dir/ready1" ] || [ ! -e "$dir/ready2" ]; do
        if [ "$tenths" -ge 600 ]; then
            fail "$what: the labs did not start within 60 s"; sed 's/^/    /' "$dir/job.out"
            scancel "$job"
            return
        fi
        sleep 0.1
        tenths=$((tenths + 1))
    done
    sleep 1 # into the wait or the loop
    if [ -z "$(job_processes "$job")" ]; then
        fail "$what: the processes of job $job cannot be seen, so none can be missed"
        scancel "$job"
        return
    fi
    scancel "$job"
    tenths=0
    while [ -n "$(job_processes "$job")" ] && [ "$tenths" -lt 150 ]; do
        sleep 0.1
        tenths=$((tenths + 1))
    done
    left=$(job_processes "$job" | tr '\n' ' ')
    sleep 0.5
    shm_after=$(unused_shm_entries)
    local new_shm
    new_shm=$(comm -13 <(echo "$shm_before") <(echo "$shm_after") | tr '\n' ' ')
    if [ -n "$left" ]; then
        fail "$what: processes $left of job $job still ran 15 s after scancel"
        # shellcheck disable=SC2086
        ps -o pid,stat,cmd -p $left | sed 's/^/    /'
        # shellcheck disable=SC2086
        kill -KILL $left 2>/dev/null
    elif [ -e "$dir/octave-workspace" ]; then
        fail "$what: a lab wrote octave-workspace"
    elif [ -n "${new_shm// /}" ]; then
        fail "$what: /dev/shm entries left that no process uses: $new_shm"
    elif grep -q "the wait ended" "$dir/job.out"; then
        fail "$what: a wait returned instead of the lab ending"
    else
        pass "$what: every lab ended $((tenths * 100)) ms or less after scancel; no process, /dev/shm entry or workspace left"
    fi
}
cancel_check "blocked in a wait, detection off" "qvtest_wait_in_gateway ('dddoff')"
cancel_check "blocked in a wait, detection on" "qvtest_wait_in_gateway ('dddon')"
cancel_check "computing" "mpiInit (); fclose (fopen (fullfile (getenv ('QVTEST_READY_DIR'), sprintf ('ready%d', labindex ())), 'w')); x = 0; while true, x = x + 1; endwhile"

echo "test-slurm: 5. the wrong launcher mode and too many labs"
run 60 srun -n 2 "$build/tests/gateway/gateway_launch_warning_test"
if [ "$status" = 0 ] && [ "$(grep -c "lab 1 of 1" "$out")" = 2 ] &&
    [ "$(grep -c "SLURM_STEP_NUM_TASKS=2.*job of its own" "$out")" = 2 ] && grep -q "srun --mpi=pmi2" "$out"; then
    pass "plain srun: each of the 2 one-lab jobs warns once, naming srun --mpi=pmi2"
else
    fail "plain srun of a C++ lab (status $status)"; show
fi
cat > "$work/wrong.sh" <<EOF
#!/bin/sh
QVMPI_MPIEXEC=srun exec "$build/qvmpirun" -n 2 "$source_dir/octave/examples/ring.m"
EOF
run 120 sbatch --wait -n 2 -D "$work" -o "$work/wrong.out" "$work/wrong.sh"
if [ "$status" != 0 ] && grep -q "srun --mpi=pmi2" "$work/wrong.out" && ! grep -q "magic square" "$work/wrong.out"; then
    pass "QVMPI_MPIEXEC=srun without pmi2 is stopped before Octave starts, with the hint"
else
    fail "the wrong launcher mode (status $status)"; sed 's/^/    /' "$work/wrong.out" 2>/dev/null
fi
run 120 salloc -n 2 "$build/qvmpirun" -n 3 "$source_dir/octave/examples/ring.m"
if [ "$status" != 0 ] && grep -q "more labs than the 2 task(s) of Slurm job" "$out" && ! grep -q "magic square" "$out"; then
    pass "qvmpirun -n 3 inside salloc -n 2 is refused"
else
    fail "qvmpirun with more labs than tasks (status $status)"; show
fi
run 120 salloc -n 2 mpiexec.mpich -n 3 "$build/tests/gateway/gateway_launch_warning_test"
if [ "$status" = 0 ] && [ "$(grep -c "the job has 3 labs, more than the 2 tasks" "$out")" = 1 ]; then
    pass "mpiexec.mpich -n 3 inside salloc -n 2: the gateway warns once"
else
    fail "more labs than tasks under mpiexec.mpich (status $status)"; show
fi

[ "$failures" = 0 ]
