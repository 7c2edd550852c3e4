#!/bin/sh
# Validates the desktop entries and the systemd user unit; any complaint fails the check.
# Usage: check_desktop_files.sh DIR (the folder with the build-tree copies)
set -u
dir=$1
status=0
for f in "$dir/tvbuttond.desktop" "$dir/btnmon-settings.desktop"; do
  out=$(desktop-file-validate "$f" 2>&1) || status=1
  [ -z "$out" ] || { echo "$f: $out"; status=1; }
done
runtime=$(mktemp -d)
# systemd-analyze exits 0 even with warnings: its standard error must stay empty.
err=$(XDG_RUNTIME_DIR=$runtime systemd-analyze verify --man=no --user "$dir/tvbuttond.service" 2>&1 >/dev/null) || status=1
[ -z "$err" ] || { echo "tvbuttond.service: $err"; status=1; }
grep -q '^WantedBy=graphical-session.target$' "$dir/tvbuttond.service" || { echo "unit not wanted by the graphical session"; status=1; }
rm -rf "$runtime"
exit $status
