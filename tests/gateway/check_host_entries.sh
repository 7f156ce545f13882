#!/bin/sh
# Every function of the gateway's list is one the Octave module defines and
# its PKG_ADD autoloads, and the module defines no function beyond the list
# but its own (mpiprofile, qvmpiFeature).
# usage: check_host_entries.sh lab_functions.def module.cpp PKG_ADD
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed -n 's/^QVMPI_LAB_FUNCTION(\([A-Za-z0-9_]*\),.*/\1/p' "$1" > "$work/list"
[ -s "$work/list" ] || { echo "no functions in $1"; exit 1; }
printf 'mpiprofile\nqvmpiFeature\n' | cat "$work/list" - | sort > "$work/expected"
sed -n 's/^DEFMETHOD_DLD(\([A-Za-z0-9_]*\),.*/\1/p; s/^DEFUN_DLD(\([A-Za-z0-9_]*\),.*/\1/p' "$2" | sort > "$work/defined"
grep -o '"[A-Za-z][A-Za-z0-9_]*"' "$3" | tr -d '"' | sort > "$work/autoloaded"
failed=0
if ! diff "$work/expected" "$work/defined" > "$work/diff"; then
    echo "the Octave module's functions differ from the list's (< list, > module):"; cat "$work/diff"; failed=1
fi
if ! diff "$work/expected" "$work/autoloaded" > "$work/diff"; then
    echo "PKG_ADD autoloads other functions than the list's (< list, > PKG_ADD):"; cat "$work/diff"; failed=1
fi
[ "$failed" = 1 ] || echo "$(wc -l < "$work/list") functions: the Octave module defines and autoloads each"
exit "$failed"
