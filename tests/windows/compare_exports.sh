#!/bin/sh
# The Windows gateway exports exactly what the Linux library exports and
# imports nothing but Windows' own DLLs (no host, no MPI library, no MinGW
# runtime DLL); each further DLL given imports no MinGW runtime DLL either.
# usage: compare_exports.sh libqvmpi.dll libqvmpi.so [other.dll ...]
# (OBJDUMP names the cross objdump; x86_64-w64-mingw32-objdump by default)
set -eu
dll=$1
so=$2
shift 2
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
failed=0

if [ ! -f "$so" ]; then
    echo "the Linux library $so is missing: build it first (make build)"; exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Demangled, with the one type whose spelling differs: the counters'
# std::uint64_t is unsigned long on Linux and unsigned long long on Win64.
normalise() {
    c++filt | sed -e 's/unsigned long long/std::uint64_t/g' -e 's/unsigned long/std::uint64_t/g' | LC_ALL=C sort
}

# The names of the export table: the lines after its heading, to the blank line.
"$objdump" -p "$dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed 1d |
    awk 'NF { print $NF }' | normalise >"$work/windows"
nm -D --defined-only "$so" | awk '{ print $3 }' | normalise >"$work/linux"

if ! cmp -s "$work/windows" "$work/linux"; then
    echo "exports differ (< Windows only, > Linux only):"
    diff "$work/windows" "$work/linux" | grep '^[<>]' || true
    failed=1
fi
if [ "$(grep -c '^MPI_' "$work/windows")" -eq 0 ]; then
    echo "no MPI functions exported"; failed=1
fi

imports() { "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'; }
# Windows' own DLLs: the gateway finds its host's functions and its MPI at
# run time.
system_dlls='^(kernel32|msvcrt|ntdll|advapi32|user32|ws2_32|ucrtbase|api-ms-win-.*)\.dll$'
if imports "$dll" | grep -viE "$system_dlls"; then
    echo "the gateway must import only system DLLs"; failed=1
fi
for library in "$dll" "$@"; do
    if imports "$library" | grep -iE '^(libstdc\+\+|libgcc|libwinpthread)'; then
        echo "$library needs a MinGW runtime DLL"; failed=1
    fi
done

[ "$failed" -eq 0 ] && echo "exports: $(wc -l <"$work/windows") symbols, the same as the Linux library's"
exit $failed
