#!/bin/sh
# Runs one MPI program under the launcher. It passes when every rank exits
# with 0, the output holds the pass text (by default " No Errors",
# as the conformance programs print it) and nothing matches the forbidden
# pattern.
# usage: run_conformance.sh [--preload "LIB..."] [--pass TEXT] [--forbid REGEX]
#                           MPIEXEC LABS PROGRAM [ARGUMENTS...]
# --preload loads the libraries into every rank ahead of the program's own,
# so that a program built against MPICH calls the gateway's exports.
set -u
preload=""
pass=" No Errors"
forbid=""
while [ $# -gt 0 ]; do
    case $1 in
        --preload) preload=$2; shift 2 ;;
        --pass) pass=$2; shift 2 ;;
        --forbid) forbid=$2; shift 2 ;;
        *) break ;;
    esac
done
mpiexec=$1
labs=$2
shift 2
if [ -n "$preload" ]; then
    output=$("$mpiexec" -n "$labs" -genv LD_PRELOAD "$preload" "$@" 2>&1)
else
    output=$("$mpiexec" -n "$labs" "$@" 2>&1)
fi
status=$?
printf '%s\n' "$output"
[ "$status" -eq 0 ] || { echo "exit status $status"; exit 1; }
printf '%s\n' "$output" | grep -qF "$pass" || { echo "no \"$pass\" in the output"; exit 1; }
if [ -n "$forbid" ] && printf '%s\n' "$output" | grep -qE "$forbid"; then
    echo "output matches \"$forbid\""; exit 1
fi
exit 0
