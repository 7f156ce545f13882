#!/bin/sh
# Both packages installed as users install them, used, and removed again.
#   package_test.sh BUILD_DIR
#
# The Debian package is installed with apt-get inside a mount namespace of
# its own whose /usr, /etc and /var are overlays, so the machine and every
# other process see nothing of it; removing it must leave none of its files.
# Where that is impossible it is installed on the machine itself, only in
# CI (which runs as root on a machine of its own), and removed afterwards.
# The Octave package is installed with pkg install into a temporary home:
# as root with -local and removed with -local, as root for every user with
# -global and removed with a plain pkg uninstall (only inside the overlay
# namespace, since it writes the machine's global folder), and as a user who is not root
# (nobody, when the test runs as root) with plain pkg install and pkg
# uninstall; pkg list must be empty afterwards.
set -eu
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
self=$here/$(basename "$0")
source=$(cd "$here/../.." && pwd)
deb=$(ls "$build"/qvmpi_*_amd64.deb | tail -1)
octpkg=$(ls "$build"/qvmpi-*.tar.gz | tail -1)
work=$(mktemp -d "${TMPDIR:-/tmp}/qvmpi-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

# octave_package_checks WHO INSTALL UNINSTALL: installs with the pkg command
# INSTALL, uses it, removes it with UNINSTALL and checks that pkg list is
# empty afterwards (the commands a user and root are told to run).
octave_package_checks() {
    who=$1 install=$2 uninstall=$3
    octave-cli --no-history --norc --eval "$install '$octpkg'" >"$HOME/pkg.log" 2>&1 \
        || { cat "$HOME/pkg.log"; fail "$who: $install failed"; }
    octave-cli --no-history --norc --eval "pkg load qvmpi; assert (exist ('labSend') > 0); assert (ischar (kelmor.mpiLibConf ())); mpiInit (); assert (numlabs (), 1); assert (any (strcmp (lookfor ('gather'), 'labGather'))); assert (exist (fullfile (fileparts (which ('labSend')), 'doc.info'), 'file') == 2)" \
        >"$HOME/load.log" 2>&1 || { cat "$HOME/load.log"; fail "$who: pkg load qvmpi does not give the functions, lookfor and doc"; }
    packdir=$(octave-cli --no-history --norc --eval "l = pkg ('list'); disp (l{1}.dir)")
    # The module lies in the package's architecture folder, which for a
    # global install is not below its folder.
    module=$(octave-cli --no-history --norc --eval "pkg load qvmpi; disp (which ('labSend'))")
    [ -f "$(dirname "$module")/libqvmpi.so" ] || fail "$who: the gateway is not next to the installed module"
    readelf -d "$module" | grep -q 'RUNPATH.*\[\$ORIGIN' || fail "$who: the installed module's run path is not \$ORIGIN"
    out=$(timeout 120 "$packdir/bin/qvmpirun" -n 2 "$here/job.m" 2>&1) || fail "$who: the package's qvmpirun failed: $out"
    echo "$out" | grep -q "^  2: lab 2 of 2 got 10 help 1 demo 1$" || fail "$who: the package's qvmpirun printed: $out"
    octave-cli --no-history --norc --eval "$uninstall qvmpi" >"$HOME/pkg.log" 2>&1 \
        || { cat "$HOME/pkg.log"; fail "$who: $uninstall qvmpi failed"; }
    left=$(octave-cli --no-history --norc --eval "l = pkg ('list'); printf ('%d', numel (l))" 2>&1)
    [ "$left" = 0 ] || fail "$who: pkg list still lists $left package(s) after $uninstall qvmpi"
    [ -e "$packdir" ] && fail "$who: $uninstall left $packdir"
    echo "package test: $who: $install, pkg load, lookfor, doc, 2 labs through its qvmpirun, $uninstall: pkg list is empty"
}

# The Octave package as a user who is not root (root starts this stage).
if [ "${QVMPI_PACKAGE_TEST_STAGE-}" = "user" ]; then
    cd "$work"
    octave_package_checks "a user" "pkg install" "pkg uninstall"
    exit 0
fi

# --- the Debian package: lintian reports no error, the doc folder ---
if [ "${QVMPI_PACKAGE_TEST_STAGE-}" != "namespace" ]; then
    lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1
    grep -q "^E: " "$work/lintian.log" && { cat "$work/lintian.log"; fail "lintian reports errors"; }
    dpkg -c "$deb" >"$work/contents"
    for file in README.md copyright changelog.gz; do
        grep -q " ./usr/share/doc/qvmpi/$file\$" "$work/contents" || fail "the package has no /usr/share/doc/qvmpi/$file"
    done
    dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/qvmpi/copyright | grep -q "^License: BSD-3-clause" \
        || fail "the package's copyright file names no BSD-3-clause licence"
    echo "package test: lintian reports no error; README, copyright and changelog are in /usr/share/doc/qvmpi"
fi

# --- the Debian package, inside the namespace (or on the machine in CI) ---
deb_checks() {
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install failed"; }
    dpkg -L qvmpi > "$work/files"
    cd "$work"
    # The demo on 4 labs, or on 2 on a machine with fewer than 4 cores (labs
    # that outnumber the cores busy-poll in turns: minutes instead of a second).
    labs=4
    [ "$(nproc)" -ge 4 ] || labs=2
    out=$(timeout 120 mpiexec.mpich -n "$labs" qvmpi-demo 2>&1) || fail "the demo failed: $out"
    echo "$out" | grep -q "lab" || fail "the demo printed: $out"
    # An Octave script with no path option, then the launcher, from the installed files.
    out=$(timeout 120 mpiexec.mpich -n 2 octave-cli --no-history "$here/job.m" 2>&1) || fail "the Octave script failed: $out"
    echo "$out" | grep -q "^lab 1 of 2 got 20 help 1 demo 1$" || fail "the Octave script printed: $out"
    out=$(timeout 120 qvmpirun -n 4 /usr/share/qvmpi/examples/ring.m 2>&1) || fail "qvmpirun failed: $out"
    echo "$out" | grep -q "^  1: the labs' indices add up to 10$" || fail "qvmpirun printed: $out"
    # C++ programs against the installed package.
    c++ -std=c++17 -o hello_pc "$source/examples/hello_labs.cpp" $(pkg-config --cflags --libs qvmpi) || fail "pkg-config build failed"
    cmake -S "$source/tests/install/consumer" -B consumer -DQVMPI_EXAMPLE_SOURCE="$source/examples/hello_labs.cpp" >/dev/null \
        && cmake --build consumer >/dev/null || fail "find_package(qvmpi) build failed"
    for program in ./hello_pc ./consumer/hello_labs; do
        out=$(timeout 60 mpiexec.mpich -n 2 "$program" 2>&1) || fail "$program failed: $out"
        echo "$out" | grep -q "lab 2 of 2" || fail "$program printed: $out"
    done
    apt-get remove -y qvmpi >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get remove failed"; }
    left=""
    while read -r path; do
        [ "$path" = "/." ] && continue
        [ -e "$path" ] || continue
        # Folders the package shares with others stay.
        [ -d "$path" ] && { [ -n "$(ls -A "$path")" ] || dpkg -S "$path" >/dev/null 2>&1; } && continue
        left="$left $path"
    done < "$work/files"
    for folder in /usr/share/octave/site/m/qvmpi /usr/include/qvmpi-sdk /usr/lib/cmake/qvmpi /usr/share/qvmpi; do
        [ -e "$folder" ] && left="$left $folder"
    done
    [ -z "$left" ] || fail "apt-get remove left:$left"
    echo "package test: the Debian package installs, runs the demo, Octave and C++ programs, and is removed whole"
}

if [ "${QVMPI_PACKAGE_TEST_STAGE-}" = "namespace" ]; then
    deb_checks
    # Root installing the Octave package for every user writes the machine's
    # global package list: only where /usr is this namespace's overlay.
    if [ "${QVMPI_PACKAGE_TEST_ISOLATED-}" = 1 ]; then
        export HOME="$work/global-home"
        mkdir -p "$HOME"
        cd "$work"
        octave_package_checks "root, for every user" "pkg install -global" "pkg uninstall"
    fi
    exit 0
fi

isolated=0
mkdir -p "$work/overlay"
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 \
   && unshare -m true 2>/dev/null; then
    isolated=1
fi
if [ "$isolated" = 1 ]; then
    script=$(readlink -f "$0")
    mounts=""
    for dir in usr etc var; do
        mkdir -p "$work/overlay/$dir/upper" "$work/overlay/$dir/work"
        mounts="$mounts mount -t overlay overlay -o lowerdir=/$dir,upperdir=$work/overlay/$dir/upper,workdir=$work/overlay/$dir/work /$dir &&"
    done
    QVMPI_PACKAGE_TEST_STAGE=namespace QVMPI_PACKAGE_TEST_ISOLATED=1 unshare -m sh -c "mount --make-rprivate / && $mounts sh '$script' '$build'" \
        || fail "the Debian package checks failed"
elif [ "${CI-}" = "true" ] && [ "$(id -u)" -eq 0 ]; then
    dpkg -s qvmpi >/dev/null 2>&1 && fail "qvmpi is installed already; not touching it"
    QVMPI_PACKAGE_TEST_STAGE=namespace sh "$0" "$build" || { apt-get remove -y qvmpi >/dev/null 2>&1; exit 1; }
else
    echo "package test: the Debian package needs root and mount namespaces (or CI); not installed"
fi

# --- the Octave package, in a temporary home ---
# COPYING is the project's LICENSE.
tar -xzOf "$octpkg" "$(basename "$octpkg" .tar.gz)/COPYING" | cmp -s - "$source/LICENSE" \
    || fail "the Octave package's COPYING is not the LICENSE"

export HOME="$work/home"
mkdir -p "$HOME"
cd "$work"
if [ "$(id -u)" -eq 0 ]; then
    # Root installs for one user with -local, and removes it with -local.
    octave_package_checks "root" "pkg install -local" "pkg uninstall -local"
    # A user who is not root, as nobody, in a home of its own.
    user_home="$work/user"
    mkdir -p "$user_home"
    chown nobody "$user_home"
    chmod 755 "$work"
    QVMPI_PACKAGE_TEST_STAGE=user HOME="$user_home" TMPDIR="$user_home" \
        setpriv --reuid=nobody --regid=nogroup --clear-groups sh "$self" "$build" \
        || fail "the Octave package checks as a user failed"
else
    octave_package_checks "a user" "pkg install" "pkg uninstall"
fi
