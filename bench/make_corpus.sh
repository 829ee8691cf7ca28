#!/usr/bin/env bash
# Builds the benchmark's extra one-bit images from the repository's corpus
# (tests/data/corpus) with netpbm: halftones of the grey and colour photos
# by every dither pamditherbw knows and by a plain threshold, text pages
# with screened pictures and screened grey fills, and hatched line art.
#
# Usage: bench/make_corpus.sh [DIR]      (default: build/bench-images)
#
# Writes DIR/NAME.pbm and DIR/MANIFEST.tsv (the corpus manifest's columns;
# the kind column groups the images in bench/compare's summary rows). The
# images are made, not kept: nothing here is committed. Needs netpbm
# (./install-deps.sh installs it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
corpus="$here/../tests/data/corpus"
out=${1:-build/bench-images}
mkdir -p "$out"
out=$(cd "$out" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for tool in pamditherbw pgmtopbm pbmmake pnmtile pnmpaste pamscale pamcut ppmtopgm pgmmake pamtopnm \
            pamarith pnminvert pnmpad pamfile pbmtext pamenlarge; do
  command -v "$tool" >/dev/null || { echo "make_corpus.sh: $tool missing (netpbm; ./install-deps.sh)" >&2; exit 1; }
done

manifest="$out/MANIFEST.tsv"
printf 'name\twidth\theight\tbpp\tkind\tfile_bytes\traw_bytes\tsource_package\tsource_file\thow\n' >"$manifest"

# add NAME KIND SOURCE HOW: records $out/NAME (already written) in the manifest.
add() {
  local name=$1 kind=$2 source=$3 how=$4 f="$out/$1"
  local dims
  dims=$(head -c 64 "$f" | tr -s ' \n' '  ' | cut -d' ' -f2,3)
  local w=${dims% *} h=${dims#* }
  printf '%s\t%s\t%s\t1\t%s\t%s\t%s\t-\t%s\t%s\n' "$name" "$w" "$h" "$kind" "$(stat -c %s "$f")" \
    "$(( (w + 7) / 8 * h ))" "$source" "$how" >>"$manifest"
}

# Grey sources: the 8-bit photo and the colour photo made grey, at their
# own size and enlarged three times (a photo printed at 300 dpi).
pamtopnm "$corpus/mb-grey8-camera_512.pgm" >"$tmp/camera.pgm"
ppmtopgm "$corpus/mb-rgb24-astronaut_512.ppm" >"$tmp/astronaut.pgm"
for g in camera astronaut; do
  pamscale 3 "$tmp/$g.pgm" >"$tmp/${g}x3.pgm"
done
src_of() { case $1 in camera*) echo mb-grey8-camera_512.pgm ;; *) echo mb-rgb24-astronaut_512.ppm ;; esac; }

# Halftones: kind ht-<method>.
for method in cluster3 cluster4 cluster8 dither8 hilbert; do
  for g in camera astronaut camerax3 astronautx3; do
    name="ht-$method-$g.pbm"
    pamditherbw -$method "$tmp/$g.pgm" | pamtopnm >"$out/$name"
    scale=""; case $g in *x3) scale="pamscale 3 | " ;; esac
    add "$name" "ht-$method" "$(src_of $g)" "${scale}pamditherbw -$method"
  done
done
for g in camera astronaut camerax3 astronautx3; do
  name="ht-threshold-$g.pbm"
  pgmtopbm -threshold "$tmp/$g.pgm" >"$out/$name"
  scale=""; case $g in *x3) scale="pamscale 3 | " ;; esac
  add "$name" "ht-threshold" "$(src_of $g)" "${scale}pgmtopbm -threshold"
done

# Text pages with a screened picture pasted in (kind text-screen): the
# 300-dpi page and the two fax pages, each with one picture screen.
page_picture() {  # NAME PAGE PICTURE(pgm) METHOD X Y
  local name=$1 page=$2 pic=$3 method=$4 x=$5 y=$6
  pamditherbw -$method "$tmp/$pic.pgm" | pamtopnm >"$tmp/pic.pbm"
  pnmpaste -replace "$tmp/pic.pbm" "$x" "$y" "$corpus/$page" >"$out/$name"
  add "$name" text-screen "$page" "$pic: pamditherbw -$method | pnmpaste -replace at $x,$y"
}
pamscale 1.4 "$tmp/camera.pgm" >"$tmp/camerax14.pgm"
pamscale 0.9 "$tmp/astronaut.pgm" >"$tmp/astronautx09.pgm"
page_picture tscr-crc300-cluster4.pbm crc-p026_300dpi.pbm camerax14 cluster4 920 40
page_picture tscr-crc300-cluster8.pbm crc-p026_300dpi.pbm camerax14 cluster8 920 40
page_picture tscr-crc300-dither8.pbm crc-p026_300dpi.pbm camerax14 dither8 920 2540
page_picture tscr-fax-cluster3.pbm fax-crc-p010_fine.pbm astronautx09 cluster3 1200 40
page_picture tscr-fax-dither8.pbm fax-crc-p010_fine.pbm astronautx09 dither8 1200 1700
page_picture tscr-faxstd-cluster4.pbm fax-gnucobol-p060_std.pbm camera cluster4 1150 600

# Text pages with screened grey fills under the text (kind text-fill):
# table and formula shading, a flat grey screened and combined with the
# page (black wins).
page_fills() {  # NAME PAGE METHOD GREY "X Y W H" ...
  local name=$1 page=$2 method=$3 grey=$4
  shift 4
  cp "$corpus/$page" "$tmp/page.pbm"
  local how="pgmmake $grey | pamditherbw -$method | pnmpaste -and at"
  for box in "$@"; do
    set -- $box
    pgmmake "$grey" "$3" "$4" | pamditherbw -$method | pamtopnm >"$tmp/fill.pbm"
    pnmpaste -and "$tmp/fill.pbm" "$1" "$2" "$tmp/page.pbm" >"$tmp/page2.pbm"
    mv "$tmp/page2.pbm" "$tmp/page.pbm"
    how="$how $1,$2 ${3}x$4;"
  done
  mv "$tmp/page.pbm" "$out/$name"
  add "$name" text-fill "$page" "$how"
}
page_fills tfill-crc300-cluster4.pbm crc-p026_300dpi.pbm cluster4 0.85 \
  "640 800 1270 70" "640 1170 1270 70" "640 1850 1270 260"
page_fills tfill-crc300-dither8.pbm crc-p026_300dpi.pbm dither8 0.9 \
  "640 800 1270 300" "640 1170 1270 250"
page_fills tfill-fax-cluster3.pbm fax-crc-p010_fine.pbm cluster3 0.85 \
  "300 200 1130 240" "300 1150 1130 260" "300 1700 1130 200"
page_fills tfill-fax-cluster4.pbm fax-crc-p010_fine.pbm cluster4 0.8 \
  "300 200 1130 240" "300 1150 1130 260"
page_fills tfill-faxstd-dither8.pbm fax-gnucobol-p060_std.pbm dither8 0.88 \
  "200 150 1300 200" "200 700 1300 150"

# Hatched line art (kind lineart-hatch). A pattern tile is written as a
# plain PBM from a rule on (x, y), tiled with pnmtile and pasted into a
# page: into the schematic's boxes (black wins), and into a drawn page of
# framed hatched areas.
tile() {  # FILE W H AWK-CONDITION-ON-x-y
  awk -v w="$2" -v h="$3" "BEGIN { print \"P1\"; print w, h;
    for (y = 0; y < h; y++) { s = \"\"; for (x = 0; x < w; x++) s = s ((($4)) ? \"1 \" : \"0 \"); print s } }" >"$1"
}
tile "$tmp/diag8.pbm" 8 8 '(x + y) % 8 == 0'
tile "$tmp/anti6.pbm" 6 6 '(x - y + 60) % 6 == 0 || (x - y + 61) % 6 == 0'
tile "$tmp/cross10.pbm" 10 10 '(x + y) % 10 == 0 || (x - y + 100) % 10 == 0'
tile "$tmp/dots6.pbm" 6 6 'x % 6 < 2 && y % 6 < 2'
tile "$tmp/slope12.pbm" 12 6 '(x + 2 * y) % 12 < 2'
tile "$tmp/brick16.pbm" 16 8 'y % 8 == 0 || (y < 4 && x == 0) || (y >= 4 && x == 8)'
tile "$tmp/steep24.pbm" 24 24 '(3 * x + y) % 24 < 3'
tile "$tmp/hlines4.pbm" 4 4 'y % 4 == 0'
hatch() {  # PATTERN W H OUT
  pnmtile "$2" "$3" "$tmp/$1.pbm" >"$4"
}

cp "$corpus/la-ps-schematic_300dpi.pbm" "$tmp/page.pbm"
how="pnmtile into boxes, pnmpaste -and:"
for box in "diag8 900 92 360 300" "cross10 900 800 360 300" "slope12 270 1400 420 300" \
           "dots6 140 830 500 480" "brick16 2380 780 300 500"; do
  set -- $box
  hatch "$1" "$4" "$5" "$tmp/fill.pbm"
  pnmpaste -and "$tmp/fill.pbm" "$2" "$3" "$tmp/page.pbm" >"$tmp/page2.pbm"
  mv "$tmp/page2.pbm" "$tmp/page.pbm"
  how="$how $1 $2,$3 ${4}x$5;"
done
mv "$tmp/page.pbm" "$out/lah-schematic-hatched.pbm"
add lah-schematic-hatched.pbm lineart-hatch la-ps-schematic_300dpi.pbm "$how"

# A drawn page: a grid of framed areas, each filled with one pattern, at
# 300 dpi (A4) and at 200 dpi (1728 wide).
hatched_page() {  # NAME W H CELLW CELLH PATTERN...
  local name=$1 w=$2 h=$3 cw=$4 ch=$5
  shift 5
  pbmmake -white "$w" "$h" >"$tmp/page.pbm"
  local x=60 y=60 how="pbmmake -white ${w}x$h; framed labelled ${cw}x$ch areas:"
  for p in "$@"; do
    pbmmake -black "$cw" "$ch" >"$tmp/frame.pbm"
    hatch "$p" $((cw - 12)) $((ch - 12)) "$tmp/fill.pbm"
    pnmpaste -replace "$tmp/fill.pbm" 6 6 "$tmp/frame.pbm" >"$tmp/cell.pbm"
    # A label on a white ground, as a map or drawing names its areas.
    pbmtext "Area $x,$y $p" | pamenlarge 3 >"$tmp/label.pbm"
    pnmpaste -replace "$tmp/label.pbm" 40 40 "$tmp/cell.pbm" >"$tmp/cell2.pbm"
    mv "$tmp/cell2.pbm" "$tmp/cell.pbm"
    pnmpaste -replace "$tmp/cell.pbm" "$x" "$y" "$tmp/page.pbm" >"$tmp/page2.pbm"
    mv "$tmp/page2.pbm" "$tmp/page.pbm"
    how="$how $p"
    x=$((x + cw + 60))
    if [ $((x + cw)) -gt "$w" ]; then x=60; y=$((y + ch + 60)); fi
  done
  mv "$tmp/page.pbm" "$out/$name"
  add "$name" lineart-hatch - "$how"
}
hatched_page lah-grid300.pbm 2480 3508 1100 760 diag8 anti6 cross10 dots6 slope12 brick16 steep24 hlines4
hatched_page lah-grid200.pbm 1728 2200 780 480 steep24 cross10 slope12 diag8 brick16 anti6 dots6

# Thematic maps (kind lineart-hatch): the grey photo enlarged four times
# and cut into grey bands, each band's region filled with its own pattern,
# with the band edges drawn as outlines. netpbm's PBM arithmetic works on
# samples (black 0): -or keeps black where both are black, -and where
# either is.
thematic_map() {  # NAME GREY(pgm) PATTERN...
  local name=$1 grey=$2
  shift 2
  pamscale 4 "$tmp/$grey.pgm" >"$tmp/big.pgm"
  local w h
  read -r w h < <(pamfile -size "$tmp/big.pgm")
  pbmmake -white "$w" "$h" >"$tmp/map.pbm"
  local lo=0 k=0 how="pamscale 4; bands of 1/$# of the grey range, patterns:"
  for p in "$@"; do
    k=$((k + 1))
    local hi
    hi=$(awk -v k=$k -v n=$# 'BEGIN { printf "%.3f", k / n }')
    # Band: darker than hi and not darker than lo.
    pgmtopbm -threshold -value "$hi" "$tmp/big.pgm" >"$tmp/below_hi.pbm"
    if [ "$k" -eq 1 ]; then cp "$tmp/below_hi.pbm" "$tmp/band.pbm"; else
      pnminvert "$tmp/below_lo.pbm" >"$tmp/not_lo.pbm"
      pamarith -or "$tmp/below_hi.pbm" "$tmp/not_lo.pbm" | pamtopnm >"$tmp/band.pbm"
    fi
    if [ "$p" != white ]; then
      hatch "$p" "$w" "$h" "$tmp/fill.pbm"
      pamarith -or "$tmp/band.pbm" "$tmp/fill.pbm" | pamtopnm >"$tmp/part.pbm"
      pamarith -and "$tmp/map.pbm" "$tmp/part.pbm" | pamtopnm >"$tmp/map2.pbm"
      mv "$tmp/map2.pbm" "$tmp/map.pbm"
    fi
    # Outline: where the band's mask differs from itself moved one pixel
    # right or down.
    pnmpad -left 1 "$tmp/below_hi.pbm" | pamcut -left 0 -width "$w" >"$tmp/sx.pbm"
    pnmpad -top 1 "$tmp/below_hi.pbm" | pamcut -top 0 -height "$h" >"$tmp/sy.pbm"
    pamarith -xor "$tmp/below_hi.pbm" "$tmp/sx.pbm" | pamtopnm | pnminvert >"$tmp/ex.pbm"
    pamarith -xor "$tmp/below_hi.pbm" "$tmp/sy.pbm" | pamtopnm | pnminvert >"$tmp/ey.pbm"
    for e in ex ey; do
      pamarith -and "$tmp/map.pbm" "$tmp/$e.pbm" | pamtopnm >"$tmp/map2.pbm"
      mv "$tmp/map2.pbm" "$tmp/map.pbm"
    done
    mv "$tmp/below_hi.pbm" "$tmp/below_lo.pbm"
    how="$how $p"
  done
  mv "$tmp/map.pbm" "$out/$name"
  add "$name" lineart-hatch "$(src_of $grey)" "$how"
}
thematic_map lah-map-camera.pbm camera cross10 diag8 slope12 dots6 white brick16
thematic_map lah-map-astronaut.pbm astronaut steep24 anti6 white diag8 cross10 white

echo "make_corpus.sh: $(($(wc -l <"$manifest") - 1)) images in $out"
