#!/bin/sh
# Installs the project with `cmake --install --prefix` into two folders, loads the backend from
# each and checks that it reads the configuration installed beside it (and $SANE_CONFIG_DIR before
# that); then stages a /usr install and checks that it takes the distribution's folders.
# Usage: install_test.sh BUILD_DIR PYTHON MULTIARCH
set -eu
build=$1 python=$2 arch=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TOVARIN_HOME="$work/home" XDG_RUNTIME_DIR="$work/run" TMPDIR="$work" TOVARIN_OBJECT_SCOPE="sane-install-$$"
export TOVARIN_DEVICE_DIR="$work/devices"
mkdir -p "$TOVARIN_HOME" "$XDG_RUNTIME_DIR" "$TOVARIN_DEVICE_DIR" "$work/env"
unset SANE_CONFIG_DIR

# Loads the backend, initialises and leaves it; what it says on stderr goes to stdout.
load() {
    env ${BACKEND_PRELOAD:+LD_PRELOAD="$BACKEND_PRELOAD" ASAN_OPTIONS=detect_leaks=0} "$python" - "$1" 2>&1 <<'PY'
import ctypes, sys
backend = ctypes.CDLL(sys.argv[1])
version = ctypes.c_int(0)
assert backend.sane_tovarin_init(ctypes.byref(version), None) == 0, "init failed"
backend.sane_tovarin_exit()
PY
}

fail() { echo "FAILED: $*"; exit 1; }

for name in one two; do
    prefix="$work/$name"
    cmake --install "$build" --prefix "$prefix" >/dev/null
    backend=$(find "$prefix" -path '*/sane/libsane-tovarin.so.1' | head -n 1)
    [ -n "$backend" ] || fail "$name: no backend below <libdir>/sane"
    conf="$prefix/etc/sane.d/tovarin.conf"
    [ -f "$conf" ] || fail "$name: no $conf"
    [ "$(cat "$prefix/etc/sane.d/dll.d/tovarin")" = "tovarin" ] || fail "$name: no dll.d line"
    # A line the backend reports as not understood shows which file it read.
    echo "marker-$name" >>"$conf"
    out=$(load "$backend")
    echo "$out" | grep -q "marker-$name" || fail "$name: installed configuration not read: $out"
    echo "marker-env" >"$work/env/tovarin.conf"
    out=$(SANE_CONFIG_DIR="$work/env" load "$backend")
    echo "$out" | grep -q "marker-env" || fail "$name: SANE_CONFIG_DIR not read first: $out"
    echo "$out" | grep -q "marker-$name" && fail "$name: installed configuration read before SANE_CONFIG_DIR"
    echo "$name: $backend reads $conf"
done

# A /usr install, staged: the distribution's folders, as its loader looks there.
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null
libdir="$work/stage/usr/lib${arch:+/$arch}"
[ -f "$libdir/sane/libsane-tovarin.so.1" ] || fail "/usr: backend not in $libdir/sane"
[ -f "$work/stage/etc/sane.d/tovarin.conf" ] || fail "/usr: configuration not in /etc/sane.d"
[ -f "$work/stage/etc/sane.d/dll.d/tovarin" ] || fail "/usr: no /etc/sane.d/dll.d/tovarin"
[ ! -e "$work/stage/usr/etc/sane.d" ] || fail "/usr: configuration under /usr/etc"
echo "/usr: backend in ${libdir#"$work/stage"}/sane, configuration in /etc/sane.d"
