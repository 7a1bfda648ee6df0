#!/usr/bin/env bash
# Draws the tool icons into res/icons with ImageMagick: for each tool a plain form (dark glyph on a clear
# ground, holes white) and its highlighted "1" form (white glyph on a blue tile), 48 px; and the two 96 px
# pictures of the auto-focus and cleaning windows. Run it again after changing a glyph and commit the PNGs.
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/res/icons"
mkdir -p "$out"

INK='#37474f'
TILE='#1e88e5'
PALE='#e3f2fd'

# Points of a gear outline around (cx, cy): n teeth between radii r1 and r2.
gear() {
    awk -v cx="$1" -v cy="$2" -v r1="$3" -v r2="$4" -v n="$5" 'BEGIN {
        pi = atan2(0, -1); w = pi / n; s = ""
        for (i = 0; i < n; i++) {
            a = 2 * pi * i / n
            s = s sprintf("%.1f,%.1f %.1f,%.1f %.1f,%.1f %.1f,%.1f ",
                          cx + r1 * cos(a - 0.6 * w), cy + r1 * sin(a - 0.6 * w),
                          cx + r2 * cos(a - 0.35 * w), cy + r2 * sin(a - 0.35 * w),
                          cx + r2 * cos(a + 0.35 * w), cy + r2 * sin(a + 0.35 * w),
                          cx + r1 * cos(a + 0.6 * w), cy + r1 * sin(a + 0.6 * w))
        }
        print s }'
}

# Sets G to the drawing arguments of glyph $1 in colour $2 over a ground of colour $3 (drawn on 48 x 48).
glyph() {
    local ink=$2 ground=$3
    case $1 in
    focus) # a cross-hair in a ring
        G=(-fill none -stroke "$ink" -strokewidth 4 -draw 'circle 24,24 24,10'
           -strokewidth 3 -draw 'line 24,3 24,16' -draw 'line 24,32 24,45'
           -draw 'line 3,24 16,24' -draw 'line 32,24 45,24'
           -fill "$ink" -stroke none -draw 'circle 24,24 24,21') ;;
    water) # a drop with a highlight
        G=(-fill "$ink" -stroke none
           -draw 'path "M 24,4 C 20,10 10,21 10,30 A 14,14 0 0 0 38,30 C 38,21 28,10 24,4 Z"'
           -fill none -stroke "$ground" -strokewidth 2.5 -draw 'path "M 17,30 A 7,7 0 0 0 24,37"') ;;
    play) # a triangle in a ring
        G=(-fill none -stroke "$ink" -strokewidth 4 -draw 'circle 24,24 24,5'
           -fill "$ink" -stroke none -draw 'polygon 19,14 35,24 19,34') ;;
    settings) # a gear with a hole
        G=(-fill "$ink" -stroke none -draw "polygon $(gear 24 24 13 20 8)" -draw 'circle 24,24 24,10'
           -fill "$ground" -draw 'circle 24,24 24,18') ;;
    esac
}

tool() { # tool NAME: writes NAME.png and NAME1.png
    glyph "$1" "$INK" white
    convert -size 48x48 xc:none "${G[@]}" PNG32:"$out/$1.png"
    glyph "$1" white "$TILE"
    convert -size 48x48 xc:none -fill "$TILE" -stroke none -draw 'roundrectangle 1,1 46,46 8,8' "${G[@]}" \
        PNG32:"$out/${1}1.png"
}

large() { # large GLYPH FILE: the glyph on a pale tile, 96 px
    glyph "$1" "$TILE" "$PALE"
    convert -size 48x48 xc:none -fill "$PALE" -stroke none -draw 'roundrectangle 0,0 47,47 8,8' "${G[@]}" \
        -resize 96x96 PNG32:"$out/$2.png"
}

for name in focus water play settings; do tool "$name"; done
large focus autofocusL
large water cleanL
echo "icons written to $out"
