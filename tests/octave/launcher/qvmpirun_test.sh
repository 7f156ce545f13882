#!/bin/sh
# The launcher as users run it: whole lines with the lab in front of each,
# arguments through argv(), a failing lab fails the job, a foreign launcher
# stopped at once with a message naming mpiexec.mpich (and srun --mpi=pmi2
# under Slurm), more labs than a Slurm allocation's tasks refused, and its help.
#   qvmpirun_test.sh QVMPIRUN
set -u
qvmpirun=$1
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

# Whole lines, each lab's own prefix, arguments passed, stderr kept apart.
"$qvmpirun" -n 3 "$here/launcher_lines.m" one "two words" >"$out/stdout" 2>"$out/stderr"
status=$?
[ "$status" -eq 0 ] || fail "3-lab run ended with $status: $(cat "$out/stderr")"
for lab in 1 2 3; do
    count=$(grep -c "^  $lab: lab $lab line [0-9]*\$" "$out/stdout")
    [ "$count" -eq 200 ] || fail "lab $lab: $count of 200 whole lines"
    grep -qx "  $lab: args one two words" "$out/stdout" || fail "lab $lab: arguments not in argv()"
    grep -qx "  $lab: lab $lab to stderr" "$out/stderr" || fail "lab $lab: no prefixed line on stderr"
done
other=$(grep -vc '^  [123]: \(lab [123] line [0-9]*\|args one two words\)$' "$out/stdout")
[ "$other" -eq 0 ] || fail "$other lines mixed or without their lab: $(grep -v '^  [123]: ' "$out/stdout" | head -3)"
ls "$out" | grep -q octave-workspace && fail "a workspace dump was written"

# A lab's error fails the job.
(cd "$out" && "$qvmpirun" -n 2 "$here/launcher_lines.m" fail >/dev/null 2>"$out/stderr")
[ $? -ne 0 ] || fail "a failing lab left the launcher's status 0"
grep -q "lab 2 fails on purpose" "$out/stderr" || fail "the lab's error was not shown"
[ -e "$out/octave-workspace" ] && fail "the failing lab dumped its workspace"

# Under a foreign launcher every lab stops before Octave starts.
QVMPI_MPIEXEC="$here/foreign_launcher.sh" "$qvmpirun" -n 2 "$here/launcher_lines.m" >"$out/stdout" 2>"$out/stderr"
status=$?
[ "$status" -ne 0 ] || fail "a foreign launcher's job ended with status 0"
grep -q "not started by mpiexec.mpich" "$out/stderr" || fail "no message naming mpiexec.mpich: $(cat "$out/stderr")"
grep -q "line" "$out/stdout" && fail "the script ran under a foreign launcher"

# The message log's lines carry their lab index once.
"$qvmpirun" -n 2 "$here/launcher_lines.m" log >"$out/stdout" 2>"$out/stderr" || fail "the logging run failed: $(cat "$out/stderr")"
grep -q "^  1: Send - dest: 2, tag: 7" "$out/stdout" || fail "no send record of lab 1: $(cat "$out/stdout")"
grep -q "^  2: Receive - src: 1, tag: 7" "$out/stdout" || fail "no receive record of lab 2: $(cat "$out/stdout")"
grep -q "^ *[12]: *[12]: " "$out/stdout" && fail "a log line has its lab index twice: $(grep "^ *[12]: *[12]: " "$out/stdout" | head -2)"

# A launcher with arguments of its own: split into words, never run by a shell.
QVMPI_MPIEXEC="mpiexec.mpich -genv QVTEST_LAUNCHER_WORD given" "$qvmpirun" -n 2 "$here/launcher_lines.m" env \
    >"$out/stdout" 2>"$out/stderr" || fail "a launcher with arguments failed: $(cat "$out/stderr")"
for lab in 1 2; do
    grep -qx "  $lab: env given" "$out/stdout" || fail "lab $lab did not get the launcher's -genv: $(head -3 "$out/stdout")"
done
QVMPI_MPIEXEC="mpiexec.mpich \$(touch $out/ran) ;touch $out/ran2" timeout 60 "$qvmpirun" -n 1 "$here/launcher_lines.m" \
    >/dev/null 2>&1
[ -e "$out/ran" ] || [ -e "$out/ran2" ] && fail "QVMPI_MPIEXEC went through a shell"
QVMPI_MPIEXEC="no-such-launcher --flag" "$qvmpirun" -n 2 "$here/launcher_lines.m" >/dev/null 2>"$out/stderr" \
    && fail "a missing launcher was accepted"
grep -q "the launcher 'no-such-launcher' is not installed" "$out/stderr" || fail "missing launcher: $(cat "$out/stderr")"

# Under Slurm the stop names srun --mpi=pmi2, and more labs than the
# allocation's tasks are refused before anything starts.
SLURM_JOB_ID=5 SLURM_NTASKS=2 QVMPI_MPIEXEC="$here/foreign_launcher.sh" "$qvmpirun" -n 2 "$here/launcher_lines.m" \
    >"$out/stdout" 2>"$out/stderr"
[ $? -ne 0 ] && grep -q "srun --mpi=pmi2" "$out/stderr" ||
    fail "under Slurm a split start was not stopped naming srun --mpi=pmi2: $(cat "$out/stderr")"
SLURM_JOB_ID=5 SLURM_NTASKS=2 QVMPI_MPIEXEC="$here/foreign_launcher.sh" "$qvmpirun" -n 3 "$here/launcher_lines.m" \
    >"$out/stdout" 2>"$out/stderr"
[ $? -eq 2 ] && grep -q "more labs than the 2 task(s) of Slurm job 5" "$out/stderr" && [ ! -s "$out/stdout" ] ||
    fail "-n 3 in a 2-task allocation was not refused: $(cat "$out/stderr")"

# Bad command lines are refused before anything starts; --help documents it.
for args in "" "-n" "-n 0 x.m" "-n two x.m" "-n 2" "-n 2 no-such-script.m" "--bogus -n 2 x.m"; do
    # shellcheck disable=SC2086
    if "$qvmpirun" $args >/dev/null 2>"$out/stderr"; then
        fail "qvmpirun $args was accepted"
    elif ! grep -q "^qvmpirun: " "$out/stderr"; then
        fail "qvmpirun $args: no message"
    fi
done
"$qvmpirun" --help >"$out/help" || fail "--help ended with an error"
for word in "-n N" "-hosts" "-f FILE" "mpiexec.mpich" "QVMPI_MPIEXEC"; do
    grep -q -- "$word" "$out/help" || fail "--help does not mention $word"
done

[ "$failures" -eq 0 ] && echo "qvmpirun: all cases passed"
exit "$failures"
