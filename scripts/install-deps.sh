#!/bin/sh
# Installs what building and testing need, from Debian's packages; does
# nothing when everything is there already.
set -e
PACKAGES="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev bluez tshark clang libclang-rt-14-dev stress-ng"
# The man pages, made from each program's --help and checked by groff.
PACKAGES="$PACKAGES help2man groff-base"
# The target build (Win32 cross compilers) and a second Win32 implementation
# to run its DLL on.
PACKAGES="$PACKAGES g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64"
missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
echo "installing:$missing"
$SUDO apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
