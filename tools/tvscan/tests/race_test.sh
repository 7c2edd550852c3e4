#!/bin/bash
# Several programs on one virtual scanner, started at random offsets, for a number of rounds:
# tvscan feeder batches (duplex colour) beside each other and beside fwloader --yes. Every page
# of every batch must equal a page of the reference run, each batch must hold consecutive whole
# sheets (no sheet taken by another program), every sheet must be scanned exactly once, every
# refusal must be a clean "busy", and the scanner must be free at the end of each round.
#
#   race_test.sh BINDIR LIBDIR ROUNDS
set -u
bin=$(realpath "$1") lib=$(realpath "$2") rounds=${3:-20}
work=$(mktemp -d "${TMPDIR:-/tmp}/tvscan-race-XXXXXX")
trap 'kill $emu 2>/dev/null; wait 2>/dev/null; [ -n "${RACE_KEEP:-}" ] || rm -rf "$work"' EXIT
emu=
export HOME=$work/home XDG_RUNTIME_DIR=$work/run TMPDIR=$work/tmp TOVARIN_HOME=$work/home
export TOVARIN_DEVICE_DIR=$work/dev TOVARIN_SYSTEM_DIR=$lib TOVARIN_OS_VERSION=xp
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR" "$TOVARIN_DEVICE_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
scan=(--source duplex -r 50 --no-progress)
pages=4 # two sheets a batch
failures=0
fail() { echo "round $round ($programs programs): $*"; failures=$((failures + 1)); }

# The reference: every sheet of the stack scanned by one program alone.
reference() {
    local sheets=$1
    mkdir -p "$work/ref$sheets"
    TOVARIN_OBJECT_SCOPE=race-ref-$$ "$bin/tvscan" --virtual "TR5200D:sheets=$sheets" "${scan[@]}" \
        -o "$work/ref$sheets/p%03d-%s.png" > /dev/null || { echo "reference run failed"; exit 1; }
    (cd "$work/ref$sheets" && md5sum p*.png | awk '{print $1}') > "$work/ref$sheets.sums"
    if [ "$(sort -u "$work/ref$sheets.sums" | wc -l)" -ne "$((2 * sheets))" ]; then
        echo "the reference pages are not all different"; exit 1
    fi
}

for programs in 2 4; do
    scanners=$((programs == 2 ? 2 : 3))
    sheets=$((scanners * pages / 2))
    reference $sheets
    for round in $(seq 1 "$rounds"); do
        export TOVARIN_OBJECT_SCOPE=race-$$-$programs-$round
        dir=$work/r$programs-$round
        mkdir -p "$dir"
        "$bin/tvemu" --device "2=TR5200D:sheets=$sheets" --ready-file "$dir/ready" > "$dir/emu.out" 2>&1 &
        emu=$!
        for _ in $(seq 100); do [ -e "$dir/ready" ] && break; sleep 0.05; done
        pids=()
        for s in $(seq "$scanners"); do
            (sleep "0.$((RANDOM % 10))"; "$bin/tvscan" "${scan[@]}" -n $pages -o "$dir/s$s-p%03d-%s.png" \
                > "$dir/s$s.out" 2> "$dir/s$s.err"; echo $? > "$dir/s$s.rc") &
            pids+=($!)
        done
        if [ "$programs" -eq 4 ]; then
            (sleep "0.$((RANDOM % 10))"; (cd "$bin" && ./fwloader --yes --force) > "$dir/fw.out" 2> "$dir/fw.err"
             echo $? > "$dir/fw.rc") &
            pids+=($!)
        fi
        wait "${pids[@]}"

        # The batches: each exits 0 with its pages, or is a clean busy / empty feeder with none.
        : > "$dir/all.sums"
        for s in $(seq "$scanners"); do
            rc=$(cat "$dir/s$s.rc")
            count=$(ls "$dir"/s$s-p*.png 2> /dev/null | wc -l)
            case $rc in
            0) [ "$count" -eq $pages ] || fail "tvscan $s wrote $count pages";;
            5) [ "$count" -eq 0 ] && grep -q busy "$dir/s$s.err" || fail "tvscan $s busy but unclean: $(cat "$dir/s$s.err")";;
            *) fail "tvscan $s exit $rc: $(tail -2 "$dir/s$s.err")"; continue;;
            esac
            [ "$count" -eq 0 ] && continue
            # Consecutive whole sheets of the stack, front first.
            first=
            for f in $(ls "$dir"/s$s-p*.png); do
                sum=$(md5sum < "$f" | awk '{print $1}')
                echo "$sum" >> "$dir/all.sums"
                at=$(grep -n -x "$sum" "$work/ref$sheets.sums" | cut -d: -f1)
                if [ -z "$at" ]; then fail "tvscan $s: $(basename "$f") equals no document page"; break; fi
                if [ -z "$first" ]; then
                    first=$at
                    [ $((first % 2)) -eq 1 ] || fail "tvscan $s starts with a rear side"
                    expect=$at
                fi
                [ "$at" -eq "$expect" ] || fail "tvscan $s: $(basename "$f") is page $at of the stack, not $expect"
                expect=$((expect + 1))
            done
        done
        # No sheet lost, none scanned twice.
        if ! diff <(sort "$dir/all.sums") <(sort "$work/ref$sheets.sums") > /dev/null; then
            fail "the stack's pages and the batches' pages differ ($(wc -l < "$dir/all.sums") scanned)"
        fi
        if [ "$programs" -eq 4 ]; then
            rc=$(cat "$dir/fw.rc")
            case $rc in
            0) ;;
            5) grep -q "Scanner Busy" "$dir/fw.err" || fail "fwloader busy but unclean: $(cat "$dir/fw.err")";;
            *) fail "fwloader exit $rc: $(cat "$dir/fw.err")";;
            esac
            echo "round $round: fwloader $rc, tvscan $(cat "$dir"/s*.rc | tr '\n' ' ')"
        fi
        # The lock is free: a listing gets the scanner at once.
        start=$(date +%s%N)
        "$bin/tvscan" -L > /dev/null 2> "$dir/list.err" || fail "the scanner is not free at the end: $(cat "$dir/list.err")"
        [ $(( ($(date +%s%N) - start) / 1000000 )) -lt 3000 ] || fail "the listing had to wait for the lock"
        kill "$emu"; wait "$emu" 2> /dev/null; emu=
    done
done
echo "$failures failures in $rounds rounds of 2 and 4 programs"
[ "$failures" -eq 0 ]
