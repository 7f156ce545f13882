#!/bin/sh
# Makes the Octave package qvmpi-VERSION.tar.gz in OUT_DIR: DESCRIPTION,
# COPYING (the LICENSE), an INDEX of the functions, the PKG_ADD that
# autoloads them from the module, inst/ (the +kelmor functions, the demo
# files, lookfor's index and doc's manual), post_install.m, bin/ (the
# launcher in its package form) and src/ (the sources and the Makefile that
# builds the gateway and the module with CMake).
#   make_octave_package.sh SOURCE_DIR OUT_DIR VERSION LAUNCHER
set -eu
source=$1 out=$2 version=$3 launcher=$4
name=qvmpi-$version
work=$(mktemp -d "${TMPDIR:-/tmp}/qvmpi-octave-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
top=$work/$name
package=$source/octave/package
mkdir -p "$top/inst" "$top/bin/launcher" "$top/src/qvmpi"

sed -e "s/@PROJECT_VERSION@/$version/" -e "s/@QVMPI_PACKAGE_DATE@/$(date -u +%Y-%m-%d)/" \
    "$package/DESCRIPTION.in" > "$top/DESCRIPTION"
cp "$source/LICENSE" "$top/COPYING"
cp "$source/octave/PKG_ADD" "$top/PKG_ADD"

# INDEX: every function the module autoloads, and the package function.
functions=$(grep -o '"[A-Za-z][A-Za-z0-9_]*"' "$source/octave/PKG_ADD" | tr -d '"')
{
    echo "qvmpi >> Message passing between Octave labs"
    echo "Lab functions"
    for f in $functions; do echo "  $f"; done
    echo "Configuration"
    echo "  kelmor.mpiLibConf"
} > "$top/INDEX"

cp -R "$source/octave/+kelmor" "$top/inst/"
# lookfor's index and doc's manual, made from the help texts by the build.
cp "$out/octave/qvmpi/doc-cache" "$out/octave/qvmpi/doc.info" "$top/inst/"
cp "$out/octave/qvmpi/doc.info" "$top/inst/+kelmor/"
cp "$package/post_install.m" "$top/post_install.m"
if [ -d "$source/octave/demos" ]; then
    cp "$source/octave/demos/"*.cc-tst "$top/inst/"
fi
cp "$launcher" "$top/bin/qvmpirun"
chmod 755 "$top/bin/qvmpirun"
cp "$source/octave/launcher/PKG_ADD" "$top/bin/launcher/PKG_ADD"

cp "$package/src/Makefile" "$package/src/FILES" "$top/src/"
# The sources: everything but the tests, benchmarks, examples, tools and
# build folders, which the package does not build.
for part in "$source"/*; do
    case ${part##*/} in
        build*|tests|bench|examples|tools|Makefile|*.md) ;;
        *) cp -R "$part" "$top/src/qvmpi/" ;;
    esac
done
rm -rf "$top/src/qvmpi/octave/package"

mkdir -p "$out"
tar -C "$work" -czf "$out/$name.tar.gz" "$name"
echo "Octave package: $out/$name.tar.gz"
