#!/bin/sh
# The join example as the README starts it: a serving job, then a joining job
# that reads the port name the first one wrote. Passes when both runs end with
# 0 and the serving job reports the joined sum; skipped (77) when the MPI has
# no ports.
#
# usage: run-join-jobs.sh MPIEXEC PROGRAM [SERVING_LABS JOINING_LABS]
set -u
mpiexec=$1 program=$2 serving=${3:-2} joining=${4:-3}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
port="$dir/port"

timeout -k 10 120 "$mpiexec" -n "$serving" "$program" serve "$port" >"$dir/serving.log" 2>&1 &
server=$!
# The joining job starts once the port is open (or the serving job has ended).
while [ ! -s "$port" ] && kill -0 "$server" 2>/dev/null; do sleep 0.2; done
if [ -s "$port" ]; then
    timeout -k 10 120 "$mpiexec" -n "$joining" "$program" join "$port"
    joined=$?
else
    joined=-1
fi
wait "$server"
served=$?
echo "--- serving job, exit $served"; cat "$dir/serving.log"
if [ "$joined" -eq -1 ] && grep -q "not supported" "$dir/serving.log"; then
    echo "SKIPPED: this MPI has no ports"; exit 77
fi
[ "$served" -eq 0 ] && [ "$joined" -eq 0 ] &&
    grep -q "joined world: $((serving + joining)) labs ($serving from the serving job, $joining from the joining one)" "$dir/serving.log"
