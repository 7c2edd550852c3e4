#!/bin/bash
# Several programs on one virtual scanner, started at random offsets, for a number of rounds that
# alternate between two and four programs: tvscan feeder batches, a Scan press that tvbuttond turns
# into btnmon's scan-to-application action, a frontend of the scanner access backend (Debian's
# Python binding), and fwloader --yes. The feeder holds image documents (race_pages.py) that say
# in every pixel which side of the stack they are.
#
# Every page of every program must equal a window of its document side; each program's pages must
# be consecutive whole sheets of the stack (no sheet taken by another program); the sheets the
# programs took and those a last scan finds still in the feeder must be the whole stack, each once
# (no sheet lost); every refusal must be a clean "busy" (an empty feeder is clean when the others
# took every sheet); fwloader either refuses as busy or updates without breaking anyone; the press
# starts btnmon once; the scanner is free at the end of each round.
#
#   race_test.sh BINDIR LIBDIR ROUNDS [SEED]
# Environment: SANE_BACKEND (libsane-tovarin.so.1), SANE_BINDING (the unpacked binding's
# dist-packages folder), SANE_PYTHON (the interpreter it was built for), SANE_PRELOAD (optional:
# libraries the interpreter needs preloaded for a sanitized backend). RACE_KEEP=1 keeps the folder.
set -u
bin=$(realpath "$1") lib=$(realpath "$2") rounds=${3:-20} seed=${4:-${RACE_SEED:-$(( $(date +%s) % 32768 ))}}
here=$(dirname "$(realpath "$0")")
for v in SANE_BACKEND SANE_BINDING SANE_PYTHON; do
    [ -e "${!v:-/nonexistent}" ] || { echo "$v is not set to an existing path (${!v:-})"; exit 1; }
done
echo "race seed $seed (RACE_SEED=$seed repeats the programs' start offsets)"
RANDOM=$seed
work=$(mktemp -d "${TMPDIR:-/tmp}/tvscan-race-XXXXXX") && [ -d "$work" ] || { echo "cannot make a work folder"; exit 1; }
emu= watcher=
trap 'for p in $watcher $emu; do kill $p 2>/dev/null; done; wait 2>/dev/null; [ -n "${RACE_KEEP:-}" ] || rm -rf "$work"' EXIT
export HOME=$work/home XDG_RUNTIME_DIR=$work/run TMPDIR=$work/tmp TOVARIN_HOME=$work/home/tovarin
export TOVARIN_DEVICE_DIR=$work/dev TOVARIN_SYSTEM_DIR=$lib TOVARIN_OS_VERSION=xp LANG=C LC_ALL=C
export QT_QPA_PLATFORM=offscreen TOVARIN_BTNMON_MESSAGES=log
unset DISPLAY WAYLAND_DISPLAY SANE_CONFIG_DIR
mkdir -p "$HOME" "$TOVARIN_HOME" "$XDG_RUNTIME_DIR" "$TMPDIR" "$TOVARIN_DEVICE_DIR" "$work/sanelib" "$work/saneconf"
chmod 700 "$XDG_RUNTIME_DIR"
failures=0
fail() { echo "round $round ($names): $*"; failures=$((failures + 1)); }
# The round's shared objects (/dev/shm/tovarin-<uid>-<kind>-<hex of scope/name>) once its
# programs have ended: the driver leaves them for the next program of the same scope.
drop_objects() {
    rm -f /dev/shm/tovarin-"$(id -u)"-*-"$(printf %s "$TOVARIN_OBJECT_SCOPE/" | od -An -tx1 | tr -d ' \n')"*
}

# One program's pages, as the side numbers race_pages.py found: each equal to its document, and
# together consecutive whole sheets of the stack, front first (with "fronts": btnmon feeds the
# sheets one side each, their rear sides unread). Their sheets join the sides taken.
check_batch() {
    local who=$1 step=1 expect= s
    [ "${3:-}" = fronts ] && step=2
    for s in $2; do
        case $s in
        none*) fail "$who: a page equals no document side: $2"; return;;
        esac
        if [ -z "$expect" ]; then
            [ $((s % 2)) -eq 0 ] || fail "$who starts with the rear side $s"
            expect=$s
        fi
        [ "$s" -eq "$expect" ] || fail "$who: side $s where side $expect of the stack belongs"
        expect=$((s + step))
        taken+=("$s")
        [ $step -eq 1 ] || taken+=("$((s + 1))")
    done
    [ $((expect % 2)) -eq 0 ] || fail "$who ends with the front side $((expect - 1)) alone"
}

# The window every program scans at 75 dpi (the backend's least): 1.5 x 2 inches centred across
# the feeder, where btnmon's "1.5x2" scan size puts it; tvscan and the backend get it in mm.
area=(88.9 0 38.1 50.8)
tvscan_scan=(--source duplex -m colour -r 75 -g "${area[2]}x${area[3]}+${area[0]}+${area[1]}" -f pnm --no-progress)

# btnmon's Scan action: 24-bit BMP pages into the round's export folder, a recording editor.
"$bin/tvbuttond" --provision > /dev/null || { echo "tvbuttond --provision failed"; exit 1; }
key='Software\Scanner\Keyrelay\Scan'
for setting in "Scan Size:9" "Image Type:4" "Resolution:75" "Image Format:0"; do
    "$bin/tvreg" set "$key" "${setting%:*}" dword "${setting#*:}" > /dev/null || { echo "tvreg set $setting failed"; exit 1; }
done
cat > "$work/editor" << 'EOF'
#!/bin/sh
echo "$@" >> "$RACE_ROUND/editor"
EOF
# tvbuttond starts this for a press: btnmon with the watcher's arguments, its exit status kept.
cat > "$work/btnmon" << EOF
#!/bin/sh
echo "\$@" >> "\$RACE_ROUND/b.starts"
"$bin/btnmon" "\$@" > "\$RACE_ROUND/b.out" 2> "\$RACE_ROUND/b.err"
echo \$? > "\$RACE_ROUND/b.rc"
EOF
chmod +x "$work/editor" "$work/btnmon"
"$bin/tvreg" set "$key" "AP FileName" sz "$work/editor" > /dev/null || exit 1

# The backend as the binding loads it.
ln -s "$(realpath "$SANE_BACKEND")" "$work/sanelib/libsane.so.1"
: > "$work/saneconf/tovarin.conf"

# The pair of each two-program round, in turn; four-program rounds run one of each.
pairs=("tvscan btnmon" "tvscan sane" "tvscan fwloader" "btnmon sane" "btnmon fwloader" "sane fwloader"
       "tvscan tvscan")
start_ms=$(date +%s%3N)
for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
        names=${pairs[$(( (round / 2) % ${#pairs[@]} ))]}
    else
        names="tvscan btnmon sane fwloader"
    fi
    # Sheets: two for each tvscan and the backend; btnmon takes the rest and one more is left for
    # the last scan to find (two with btnmon, which may come first).
    sheets=1
    for n in $names; do
        case $n in tvscan | sane) sheets=$((sheets + 2));; btnmon) sheets=$((sheets + 1));; esac
    done
    docs=$work/docs$sheets
    if [ ! -d "$docs" ]; then
        mkdir -p "$docs" && python3 "$here/race_pages.py" documents "$docs" $((2 * sheets)) || exit 1
    fi
    export TOVARIN_OBJECT_SCOPE=race-$$-$round RACE_ROUND=$work/r$round
    dir=$RACE_ROUND
    mkdir -p "$dir/b" "$dir/drain"
    "$bin/tvemu" --device "2=TR5200D:dpi=75,images=$docs" --ready-file "$dir/ready" > "$dir/emu.out" 2>&1 &
    emu=$!
    for _ in $(seq 200); do [ -e "$dir/ready" ] && break; sleep 0.05; done
    [ -e "$dir/ready" ] || { fail "tvemu did not start: $(cat "$dir/emu.out")"; kill $emu; wait $emu; emu=; continue; }
    if [[ " $names " == *" btnmon "* ]]; then
        "$bin/tvreg" set 'Software\Scanner\Keyrelay' "Export Path" sz "$dir/b" > /dev/null
        "$bin/tvbuttond" --btnmon "$work/btnmon" --driver "$lib/libscanlink32.so" --interval 50 \
            > "$dir/tvbuttond.out" 2>&1 &
        watcher=$!
    fi
    # Starts within 0.3 s in half the rounds (all at the scanner at once), else within 1.5 s
    # (batches after one another, the updater between them).
    spread=$((round % 4 < 2 ? 300 : 1500))
    pids=() offsets=() i=0
    for n in $names; do
        i=$((i + 1))
        offset=$((RANDOM % spread))
        offsets+=("$n+${offset}ms")
        delay=$((offset / 1000)).$(printf %03d $((offset % 1000)))
        p=$n$i
        case $n in
        tvscan)
            (sleep "$delay"; mkdir -p "$dir/$p"
             "$bin/tvscan" "${tvscan_scan[@]}" -n 4 -o "$dir/$p/p%03d-%s" > "$dir/$p.out" 2> "$dir/$p.err"
             echo $? > "$dir/$p.rc") &;;
        btnmon) # the Scan button: tvemu presses button 1 on SIGUSR1
            (sleep "$delay"; kill -USR1 $emu) &;;
        sane)
            (sleep "$delay"; mkdir -p "$dir/$p"
             env PYTHONPATH="$SANE_BINDING" LD_LIBRARY_PATH="$work/sanelib" SANE_CONFIG_DIR="$work/saneconf" \
                 LD_PRELOAD="${SANE_PRELOAD:-}" "$SANE_PYTHON" "$here/race_sane_client.py" tovarin:scsi:2 "$dir/$p" 4 \
                 "${area[@]}" > "$dir/$p.out" 2> "$dir/$p.err"
             echo $? > "$dir/$p.rc") &;;
        fwloader)
            (sleep "$delay"; (cd "$bin" && ./fwloader --yes --force) > "$dir/$p.out" 2> "$dir/$p.err"
             echo $? > "$dir/$p.rc") &;;
        esac
        pids+=($!)
    done
    wait "${pids[@]}"
    if [ -n "$watcher" ]; then
        for _ in $(seq 1200); do [ -e "$dir/b.rc" ] && break; sleep 0.05; done
        sleep 0.2 # a second start of btnmon for the same press would show by now
        kill "$watcher"; wait "$watcher"; watcher=
        [ -e "$dir/b.rc" ] || fail "the press did not start btnmon within a minute: $(tail -3 "$dir/tvbuttond.out")"
        [ "$(wc -l < "$dir/b.starts" 2> /dev/null)" = 1 ] || [ ! -e "$dir/b.rc" ] ||
            fail "the press started btnmon $(wc -l < "$dir/b.starts") times"
    fi

    # Each program: a clean outcome, and its pages as side numbers of the stack.
    summary=() taken=()
    i=0
    for n in $names; do
        i=$((i + 1)) p=$n$i
        if [ "$n" = btnmon ]; then
            rc=$(cat "$dir/b.rc" 2> /dev/null || echo none) out=$dir/b.err
            pages=$(find "$dir/b" -name '*.bmp' | sort)
        else
            rc=$(cat "$dir/$p.rc") out=$dir/$p.err
            pages=$(ls "$dir/$p"/* 2> /dev/null | sort)
        fi
        count=$(echo -n "$pages" | grep -c .)
        busy=no
        grep -q -i -E "busy|in use by another program" "$out" 2> /dev/null && busy=yes
        empty=no
        grep -q -i -E "no paper|out of documents|has no paper" "$out" 2> /dev/null && empty=yes
        case $n:$rc in
        tvscan:0 | sane:0) [ "$count" -eq 4 ] || fail "$p wrote $count pages";;
        btnmon:0)
            if [ "$count" -gt 0 ]; then
                [ $busy = no ] && [ $empty = no ] || fail "btnmon: $count pages, and: $(cat "$out")"
            else
                [ $busy = yes ] || [ $empty = yes ] || fail "btnmon: no page: $(cat "$out")"
            fi;;
        tvscan:5 | sane:5 | fwloader:5)
            [ "$count" -eq 0 ] && [ $busy = yes ] || fail "$p busy but unclean ($count pages): $(cat "$out")";;
        tvscan:6 | sane:6) [ "$count" -eq 0 ] && [ $empty = yes ] || fail "$p: exit $rc: $(tail -2 "$out")";;
        fwloader:0) ;;
        *) fail "$p exit $rc: $(tail -3 "$out")";;
        esac
        if [ "$n" = btnmon ] && [ "$count" -gt 0 ]; then
            first=$(echo "$pages" | head -1)
            [ "$(cat "$dir/editor" 2> /dev/null)" = "$first" ] ||
                fail "btnmon started the editor with '$(cat "$dir/editor" 2> /dev/null)', not its first page $first"
        fi
        sides=
        if [ "$count" -gt 0 ]; then
            sides=$(python3 "$here/race_pages.py" identify $pages | tr '\n' ' ')
            check_batch "$p" "$sides" "$([ "$n" = btnmon ] && echo fronts)"
        fi
        summary+=("$p $rc${sides:+ (sides ${sides% })}")
    done

    # The scanner is free: a listing gets it at once, and the rest of the stack is still there.
    t0=$(date +%s%3N)
    "$bin/tvscan" -L > /dev/null 2> "$dir/list.err" || fail "the scanner is not free at the end: $(cat "$dir/list.err")"
    [ $(( $(date +%s%3N) - t0 )) -lt 3000 ] || fail "the listing had to wait for the scanner"
    "$bin/tvscan" "${tvscan_scan[@]}" -o "$dir/drain/p%03d-%s" > /dev/null 2> "$dir/drain.err"
    rc=$?
    [ $rc -eq 0 ] || { [ $rc -eq 6 ] && grep -q "no paper" "$dir/drain.err"; } ||
        fail "the last scan: exit $rc: $(cat "$dir/drain.err")"
    rest=$(ls "$dir/drain"/* 2> /dev/null | sort)
    left=
    [ -z "$rest" ] || left=$(python3 "$here/race_pages.py" identify $rest | tr '\n' ' ')
    [ -z "$left" ] || check_batch "the feeder's rest" "$left"
    all=$(for s in "${taken[@]}"; do echo "$s"; done | sort -n | tr '\n' ' ')
    [ "$all" = "$(seq 0 $((2 * sheets - 1)) | tr '\n' ' ')" ] ||
        fail "the stack's sides 0-$((2 * sheets - 1)) and the sides scanned differ: $all"
    kill "$emu"; wait "$emu" 2> /dev/null; emu=
    drop_objects
    echo "round $round: ${offsets[*]} -> ${summary[*]}; left in the feeder: ${left:-none}"
done
echo "$failures failures in $rounds rounds of 2 and 4 programs, $(( ($(date +%s%3N) - start_ms) / 1000 )) s"
[ "$failures" -eq 0 ]
