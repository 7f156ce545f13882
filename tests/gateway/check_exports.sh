#!/bin/sh
# The gateway library exports exactly its public entry points and links no
# MPI: the re-exported MPI functions of the binding table (the 223 of the
# core and the extension), the built-in table queries, the lab-function
# registration, getWorldComm, the profiler counter classes, and the array
# collectives' table and the thread level request (documented extensions).
# usage: check_exports.sh libqvmpi.so mpi_functions.def mpi_function_names.txt
set -eu
library=$1
table=$2
core=$3
failed=0

names=$(mktemp)
trap 'rm -f "$names"' EXIT
sed -n 's/^QV_MPI_\(FUNCTION\|EXTENSION\)([^,]*, *\([A-Za-z0-9_]*\),.*/\2/p' "$table" | sort > "$names"
core_in_table=$(sed -n 's/^QV_MPI_FUNCTION([^,]*, *\([A-Za-z0-9_]*\),.*/\1/p' "$table")
if [ "$core_in_table" != "$(cat "$core")" ]; then
    echo "the table's core is not $core, in its order"; failed=1
fi

exported=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)

missing=$(printf '%s\n' "$exported" | grep '^MPI_' | comm -13 - "$names")
if [ -n "$missing" ]; then
    echo "MPI functions not exported:"; echo "$missing"; failed=1
fi
extra_mpi=$(printf '%s\n' "$exported" | grep '^MPI_' | comm -23 - "$names")
if [ -n "$extra_mpi" ]; then
    echo "MPI names exported beyond the list:"; echo "$extra_mpi"; failed=1
fi
for name in QueryZNFcns_libqvmpi QueryZNFcnTable_libqvmpi QueryCollectiveFcns_libqvmpi getWorldComm qvmpiSetThreadLevel _Z29qvmpiRegisterRealMpiFunctionsv; do
    printf '%s\n' "$exported" | grep -qx "$name" || { echo "not exported: $name"; failed=1; }
done
others=$(printf '%s\n' "$exported" | grep -v '^MPI_' |
    grep -vxE 'QueryZNFcns_libqvmpi|QueryZNFcnTable_libqvmpi|QueryCollectiveFcns_libqvmpi|getWorldComm|qvmpiSetThreadLevel|_Z29qvmpiRegisterRealMpiFunctionsv' |
    c++filt | grep -vE '^(typeinfo( name)? for |vtable for )?sv(Call|Hit|Point)Count(::|$)' || true)
if [ -n "$others" ]; then
    echo "internal symbols exported:"; echo "$others"; failed=1
fi
if readelf -d "$library" | grep NEEDED | grep -i mpi; then
    echo "the gateway must not link an MPI library"; failed=1
fi
[ "$failed" -eq 0 ] && echo "exports: $(printf '%s\n' "$exported" | wc -l) symbols, as expected"
exit $failed
