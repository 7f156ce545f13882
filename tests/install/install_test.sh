#!/bin/sh
# Installs the build into an unusual prefix, moves the installed tree, and
# builds and runs a host program against it twice: with pkg-config and with
# find_package(qvmpi). Both must find the headers and libraries of the moved
# tree, and the program must run on two labs. With the Octave part, the
# installed launcher runs the installed example on two labs, its module
# finding the installed gateway by a run path relative to itself.
#   install_test.sh CMAKE MPIEXEC BUILD_DIR SOURCE_DIR CXX
set -eu
cmake=$1 mpiexec=$2 build=$3 source=$4 cxx=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/qvmpi-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "install test: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$work/first/qv-0.1+odd" >/dev/null
mkdir -p "$work/moved"
mv "$work/first/qv-0.1+odd" "$work/moved/tree"
prefix=$work/moved/tree

pc=$(find "$prefix" -name qvmpi.pc)
[ -n "$pc" ] || fail "no qvmpi.pc installed"
export PKG_CONFIG_PATH="$(dirname "$pc")"
cflags=$(pkg-config --cflags qvmpi)
libs=$(pkg-config --libs qvmpi)
case "$cflags $libs" in
    *"$work/first"*|*/usr/local*) fail "pkg-config names the old prefix: $cflags $libs" ;;
esac
# shellcheck disable=SC2086
"$cxx" -std=c++17 $cflags -o "$work/hello_pc" "$source/examples/hello_labs.cpp" $libs \
    || fail "building with pkg-config's flags failed: $cflags $libs"

"$cmake" -S "$source/tests/install/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DQVMPI_EXAMPLE_SOURCE="$source/examples/hello_labs.cpp" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null \
    || fail "find_package(qvmpi) in the moved tree failed"
"$cmake" --build "$work/consumer" >/dev/null || fail "building with find_package(qvmpi) failed"

for program in "$work/hello_pc" "$work/consumer/hello_labs"; do
    out=$(timeout 60 "$mpiexec" -n 2 "$program" 2>&1) || fail "$program failed: $out"
    for lab in 1 2; do
        echo "$out" | grep -q "lab $lab of 2: MPI initialised" || fail "$program: lab $lab did not report: $out"
    done
    # The program loads the installed gateway, not the build tree's.
    lib=$(ldd "$program" | sed -n 's/.*libqvhost.so => \([^ ]*\).*/\1/p')
    case "$lib" in "$prefix"/*) ;; *) fail "$program links $lib, not the installed libqvhost.so" ;; esac
done

if [ -e "$prefix/bin/qvmpirun" ]; then
    module=$(find "$prefix" -name __qvmpi__.oct)
    runpath=$(readelf -d "$module" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    case "$runpath" in '$ORIGIN'*) ;; *) fail "the installed module's run path is '$runpath', not relative to \$ORIGIN" ;; esac
    out=$(cd "$work" && timeout 120 "$prefix/bin/qvmpirun" -n 2 "$prefix/share/qvmpi/examples/ring.m" 2>&1) \
        || fail "the installed qvmpirun failed: $out"
    echo "$out" | grep -q "^  1: the labs' indices add up to 3$" || fail "the installed example printed: $out"
fi
echo "install test: pkg-config and find_package build against the moved tree; its launcher runs Octave labs"
