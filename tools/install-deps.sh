#!/bin/sh
# Installs the Debian packages the build needs when any is missing. As root it
# runs apt-get; otherwise it prints the exact command and fails.
set -eu

packages="g++ cmake ninja-build make pkg-config libgtest-dev mpich libmpich-dev"
for extra in "$@"; do packages="$packages $extra"; done

missing=""
for package in $packages; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $package"
    fi
done
[ -z "$missing" ] && exit 0

command="apt-get install -y --no-install-recommends$missing"
if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages:$missing" >&2
    echo "Install them with:  sudo apt-get update && sudo $command" >&2
    exit 1
fi
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
$command
