#!/bin/sh
# Installs what building and testing need, from Debian's packages; does
# nothing when everything is there already.
set -e
PACKAGES="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev bluez tshark clang libclang-rt-14-dev stress-ng"
# The man pages, made from each program's --help and checked by groff.
PACKAGES="$PACKAGES help2man groff-base"
# The README's pictures (scripts/plots.sh).
PACKAGES="$PACKAGES gnuplot-nox jq"
# The target build (Win32 cross compilers) and a second Win32 implementation
# to run its DLLs on: wine64, and wine32 (of the i386 architecture) for the
# target's own 32-bit DLL.
PACKAGES="$PACKAGES g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64 wine32:i386"
# The interop tests: BlueZ's emulator btvirt, OpenSSL for the AF_ALG
# stand-in preloaded into it, and node for the npm host stacks.
PACKAGES="$PACKAGES bluez-test-tools libssl-dev"
missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# A node that came from elsewhere (with its own npm) is kept.
command -v npm >/dev/null || missing="$missing nodejs npm"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
if [ -n "$missing" ]; then
    echo "installing:$missing"
    case "$missing" in
    *:i386*)
        dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386 ;;
    esac
    $SUDO apt-get update -qq
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
fi
# noble and bleno as the lockfile pins them, into the tree (their native
# parts load from the prebuilt binaries they ship; no install scripts
# run). Again only when the lockfile is newer than what is installed.
NODE_DIR="$(cd "$(dirname "$0")/.." && pwd)/tests/interop/node"
STAMP="$NODE_DIR/node_modules/.package-lock.json"
if [ ! -f "$STAMP" ] || [ "$NODE_DIR/package-lock.json" -nt "$STAMP" ]; then
    echo "installing the npm packages of $NODE_DIR"
    (cd "$NODE_DIR" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
