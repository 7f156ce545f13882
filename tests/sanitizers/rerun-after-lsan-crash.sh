#!/bin/sh
# Runs a test command (in the sanitizer build: the launcher and its
# arguments) and runs it once more when, and only when, LeakSanitizer itself
# crashed at exit.
#
# LeakSanitizer stops every thread and scans the process from a tracer
# thread. Now and then, in the multi-lab tests that load MPICH and UCX, that
# tracer faults while scanning (reported as "Tracer caught signal 11" in
# __lsan::ScanRangeForPointers) and the process exits with LeakSanitizer's
# "fatal error" instead of a verdict. The test never ran its leak check, so
# the run tells nothing either way. A run that reports leaks, memory errors,
# undefined behaviour or a failing test is never repeated.
set -u
log=$(mktemp)
trap 'rm -f "$log"' EXIT

run() {
    "$@" >"$log" 2>&1
    status=$?
    cat "$log"
    return $status
}

run "$@" && exit 0
status=$?
if grep -q "LeakSanitizer has encountered a fatal error" "$log" &&
   ! grep -q -e "ERROR: LeakSanitizer: detected memory leaks" -e "ERROR: AddressSanitizer" \
            -e "runtime error:" -e "\[  FAILED  \]" "$log"; then
    echo "rerun-after-lsan-crash: LeakSanitizer's tracer crashed before its leak check; running the test once more"
    run "$@"
    exit $?
fi
exit $status
