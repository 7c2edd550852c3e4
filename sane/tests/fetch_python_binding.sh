#!/bin/sh
# Fetches Debian's Python binding of the scanner access interface and unpacks it into $1, without
# installing it: installing would pull in the standard's libraries and their many backends.
# Fails loudly when the package cannot be had, so the tests that need it cannot pass without it.
set -eu
dest=${1:?usage: fetch_python_binding.sh DEST}
if [ -f "$dest/usr/lib/python3/dist-packages/sane.py" ]; then
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
if ! apt-get download python3-sane >download.log 2>&1; then
    # A fresh machine may not have the package lists yet.
    if [ "$(id -u)" = 0 ]; then
        apt-get update >>download.log 2>&1 || true
    fi
    apt-get download python3-sane >>download.log 2>&1 || {
        cat download.log >&2
        echo "fetch_python_binding: cannot download python3-sane" >&2
        exit 1
    }
fi
mkdir -p "$dest"
dpkg-deb -x python3-sane_*.deb "$dest"
test -f "$dest/usr/lib/python3/dist-packages/sane.py" || {
    echo "fetch_python_binding: the package holds no sane.py" >&2
    exit 1
}
