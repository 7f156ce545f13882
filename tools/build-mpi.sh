#!/bin/sh
# Builds one MPICH from Debian's source package into a cache outside the
# source tree and prints its install prefix; a build already in the cache is
# reused.
#
#   tools/build-mpi.sh VERSION DEVICE      e.g. 4.2.1 ch3:nemesis
#
# VERSION is an upstream MPICH version listed below; DEVICE is MPICH's
# --with-device value (ch3:nemesis, ch4:ucx, ch4:ofi). The cache is
# ${QVMPI_MPI_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qvmpi/mpi}/VERSION-DEVICE;
# a build counts as installed only once its marker file "installed" exists,
# which is written after a complete install. QVMPI_MPI_BUILD_JOBS sets the
# parallel build jobs (6 by default).
#
# The source comes through apt with a private configuration (deb-src entries
# for bookworm and trixie, its own package lists), so the machine's apt setup
# is left as it is and apt verifies what it downloads: the archive's signed
# Release files against Debian's keyring, then the hashes of every source
# file against the signed index. Nothing downloaded runs before that.
set -eu

if [ $# -ne 2 ]; then
    echo "usage: $0 VERSION DEVICE   (e.g. 4.2.1 ch3:nemesis)" >&2
    exit 2
fi
version=$1
device=$2

# Upstream version -> Debian source version (Debian's 4.3.0+really4.2.1 is
# MPICH 4.2.1: the 4.3.0 upload was reverted).
case "$version" in
    4.0.2) debian_version=4.0.2-3 ;;
    4.2.1) debian_version=4.3.0+really4.2.1-1 ;;
    *) echo "$0: no Debian source known for MPICH $version (known: 4.0.2 4.2.1)" >&2; exit 2 ;;
esac

device_options=""
build_packages="build-essential"
case "$device" in
    ch3:nemesis) ;;
    ch4:ucx) device_options="--with-ucx=/usr"; build_packages="$build_packages libucx-dev" ;;
    ch4:ofi) device_options="--with-libfabric=/usr"
             build_packages="$build_packages libfabric-dev librdmacm-dev libpsm2-dev" ;;
    *) echo "$0: unknown device '$device' (known: ch3:nemesis ch4:ucx ch4:ofi)" >&2; exit 2 ;;
esac

cache_root=${QVMPI_MPI_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qvmpi/mpi}
name="$version-$(echo "$device" | tr ':' '-')"
prefix="$cache_root/$name"
if [ -f "$prefix/installed" ]; then
    echo "$prefix"
    exit 0
fi

log() { echo "build-mpi: $*" >&2; }

here=$(cd "$(dirname "$0")" && pwd)
sh "$here/install-deps.sh" $build_packages dpkg-dev >&2

mkdir -p "$cache_root"
# One build of a given MPI at a time; a second caller waits and then reuses it.
exec 9>"$cache_root/.$name.lock"
if command -v flock >/dev/null 2>&1; then flock 9; fi
if [ -f "$prefix/installed" ]; then
    echo "$prefix"
    exit 0
fi

work="$cache_root/.work-$name"
rm -rf "$work" "$prefix"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" \
    "$work/apt/sources.list.d" "$work/apt/preferences.d" "$work/src"

cat >"$work/apt/sources.list.d/debian-src.sources" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
: >"$work/apt/sources.list"

apt_private() {
    apt-get -q \
        -o Dir::Etc::SourceList="$work/apt/sources.list" \
        -o Dir::Etc::SourceParts="$work/apt/sources.list.d" \
        -o Dir::Etc::Preferences="$work/apt/preferences" \
        -o Dir::Etc::PreferencesParts="$work/apt/preferences.d" \
        -o Dir::State::Lists="$work/apt/lists" \
        -o Dir::Cache="$work/apt/cache" \
        -o Debug::NoLocking=1 \
        -o APT::Sandbox::User="$(id -un)" \
        "$@"
}

started=$(date +%s)
log "fetching the source of mpich=$debian_version (apt verifies signatures and hashes)"
apt_private update >&2
(cd "$work/src" && apt_private source --download-only "mpich=$debian_version" >&2)
dsc=$(ls "$work/src"/mpich_*.dsc)
# dpkg-source checks the files against the hashes in the .dsc apt verified
# (it also checks the .dsc signature when a Debian keyring is installed).
(cd "$work/src" && dpkg-source -x "$dsc" mpich >&2)

log "configuring MPICH $version with $device into $prefix"
mkdir -p "$work/build"
cd "$work/build"
configured=$(date +%s)
# shellcheck disable=SC2086
"$work/src/mpich/configure" --prefix="$prefix" --with-device="$device" $device_options \
    --disable-fortran --disable-cxx --disable-doc --enable-shared --disable-static \
    >"$work/configure.log" 2>&1 || { log "configure failed; see $work/configure.log"; tail -20 "$work/configure.log" >&2; exit 1; }
configure_seconds=$(( $(date +%s) - configured ))
built=$(date +%s)
make -j "${QVMPI_MPI_BUILD_JOBS:-6}" >"$work/make.log" 2>&1 \
    || { log "build failed; see $work/make.log"; tail -30 "$work/make.log" >&2; exit 1; }
make install >"$work/install.log" 2>&1 \
    || { log "install failed; see $work/install.log"; tail -20 "$work/install.log" >&2; exit 1; }
build_seconds=$(( $(date +%s) - built ))

if [ ! -e "$prefix/lib/libmpi.so.12" ] || [ ! -x "$prefix/bin/mpiexec" ]; then
    log "install in $prefix lacks lib/libmpi.so.12 or bin/mpiexec"
    exit 1
fi
# Debian names the library libmpich.so.12: programs linked against Debian's
# MPICH then load this build when its lib folder is on the search path.
ln -sf libmpi.so.12 "$prefix/lib/libmpich.so.12"
total_seconds=$(( $(date +%s) - started ))
{
    echo "version=$version"
    echo "device=$device"
    echo "debian_source=mpich_$debian_version"
    echo "configure_seconds=$configure_seconds"
    echo "build_install_seconds=$build_seconds"
    echo "total_seconds=$total_seconds"
    echo "jobs=${QVMPI_MPI_BUILD_JOBS:-6}"
} >"$prefix/installed.tmp"
mv "$prefix/installed.tmp" "$prefix/installed"
cd /
rm -rf "$work"
log "MPICH $version $device installed in $prefix (configure ${configure_seconds}s, build and install ${build_seconds}s)"
echo "$prefix"
