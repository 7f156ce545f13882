#!/bin/sh
# Runs the gateway's launcher tests against other MPIs, each with its own
# launcher and loaded through QVMPI_MPI_LIBRARY.
#
#   tools/test-mpis.sh BUILD_DIR JOBS VERSION:DEVICE...    e.g. 4.2.1:ch4:ucx
#
# Each MPI is built once from Debian's source package into the cache
# (tools/build-mpi.sh) and reused afterwards. The build folder is configured
# with the MPIs (QVMPI_TEST_MPIS), which gives every launcher test an entry
# <test>@<mpi>; those run one MPI after the other. It fails when an MPI could
# not be built, when any of its entries fails, and when none of them passed
# (an MPI whose every test skipped was not tested).
set -eu

if [ $# -lt 3 ]; then
    echo "usage: $0 BUILD_DIR JOBS VERSION:DEVICE..." >&2
    exit 2
fi
build_dir=$1
jobs=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

mpis=""
names=""
for spec in "$@"; do
    version=${spec%%:*}
    device=${spec#*:}
    if [ "$version" = "$spec" ] || [ -z "$device" ]; then
        echo "$0: '$spec' is not VERSION:DEVICE (e.g. 4.2.1:ch4:ucx)" >&2
        exit 2
    fi
    prefix=$(sh "$here/build-mpi.sh" "$version" "$device")
    name="$version-$(echo "$device" | tr ':' '-')"
    echo "test-mpis: MPICH $version $device: $prefix ($(tr '\n' ' ' <"$prefix/installed"))"
    mpis="${mpis:+$mpis;}$name=$prefix"
    names="$names $name"
done

cmake -S "$here/.." -B "$build_dir" -DQVMPI_TEST_MPIS="$mpis" >/dev/null
cmake --build "$build_dir" -j "$jobs"

status=0
summary=""
for name in $names; do
    echo "test-mpis: the launcher tests on $name"
    log="$build_dir/test-mpis-$name.log"
    # The entries take the mpi_labs lock: they run one at a time whatever -j.
    if (cd "$build_dir" && ctest --output-on-failure -j "$jobs" --timeout 600 -L "^mpi@$name\$" -LE long) >"$log" 2>&1; then
        result=passed
    else
        result=FAILED
        status=1
    fi
    cat "$log"
    passed=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +' "$log" || true)
    skipped=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +\*\*\*Skipped +' "$log" || true)
    if [ "$passed" -eq 0 ]; then
        result="FAILED (no test passed)"
        status=1
    fi
    summary="$summary
  $name: $result, $passed passed, $skipped skipped (log: $log)"
done
echo "test-mpis:$summary"
exit $status
