#!/bin/sh
# Fetches Debian's Python binding of the scanner access interface and unpacks it into $1, without
# installing it: installing would pull in the standard's libraries and their many backends.
# Fails loudly when the package cannot be had, so the tests that need it cannot pass without it.
# PACKAGE and the file it must hold can be given for another test client fetched the same way.
set -eu
dest=${1:?usage: fetch_python_binding.sh DEST [PACKAGE FILE]}
package=${2:-python3-sane}
holds=${3:-usr/lib/python3/dist-packages/sane.py}
if [ -f "$dest/$holds" ]; then
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
if ! apt-get download "$package" >download.log 2>&1; then
    # A fresh machine may not have the package lists yet.
    if [ "$(id -u)" = 0 ]; then
        apt-get update >>download.log 2>&1 || true
    fi
    apt-get download "$package" >>download.log 2>&1 || {
        cat download.log >&2
        echo "fetch_python_binding: cannot download $package" >&2
        exit 1
    }
fi
mkdir -p "$dest"
dpkg-deb -x "$package"_*.deb "$dest"
test -f "$dest/$holds" || {
    echo "fetch_python_binding: $package holds no $holds" >&2
    exit 1
}
