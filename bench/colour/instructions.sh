#!/usr/bin/env bash
# Instructions a pixel of each conversion path, colorfit against Little CMS, counted by callgrind in the
# conversion call alone (table builds left out). Optional: needs valgrind.
#   bench/colour/instructions.sh [build/default/bin/colour_bench] [pixels]
set -euo pipefail
bench=${1:-build/default/bin/colour_bench}
pixels=${2:-400000}
if ! command -v valgrind > /dev/null; then
  echo "valgrind is not installed; nothing counted" >&2
  exit 0
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
count() { # who bits kind function
  valgrind --tool=callgrind --callgrind-out-file="$out/cg" --collect-atstart=no --toggle-collect="$4" \
    "$bench" --path "$1" "$2" "$3" "$pixels" > "$out/log" 2> /dev/null
  local n ir
  n=$(awk '{print $1}' "$out/log")
  ir=$(awk '/^(summary|totals):/ {print $2; exit}' "$out/cg")
  echo "$ir $n" | awk '{printf "%.1f", $1 / $2}'
}
# "ours" is what TV_Icc_Convert2 runs; the pixel paths are counted on engines of their own, so a path this
# processor cannot run shows as 0.
paths="ours portable avx2"
printf '%-18s %-10s %10s %12s %14s %8s %10s\n' "instructions/pixel" path colorfit "lcms cache" "lcms nocache" \
  "x cache" "x nocache"
for bits in 8 16; do
  for kind in random gradient; do
    cached=$(count lcms "$bits" "$kind" 'cmsDoTransform')
    plain=$(count lcms-nocache "$bits" "$kind" 'cmsDoTransform')
    for path in $paths; do
      if [ "$path" = ours ]; then fn='TV_Icc_Convert2'; else fn='*CIccEngineS::Convert(*'; fi
      ours=$(count "$path" "$bits" "$kind" "$fn" || echo 0)
      echo "$bits $kind $path $ours $cached $plain" | awk '{r1 = $4 > 0 ? $5 / $4 : 0; r2 = $4 > 0 ? $6 / $4 : 0
        printf "%-18s %-10s %10.1f %12.1f %14.1f %8.2f %10.2f\n", $1 "-bit " $2, $3, $4, $5, $6, r1, r2}'
    done
  done
done
