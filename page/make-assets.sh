#!/usr/bin/env bash
# Regenerates the page's images (ImageMagick) and copies its web fonts from the
# pinned npm packages of tests/page (run scripts/setup first). The outputs are
# committed; run this only to change them. Not part of the served page.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
img="$here/img"
fonts="$here/fonts"
npm_dir="$here/../tests/page/node_modules"
# Debian's ImageMagick 6 by its full path: a wrapper earlier on PATH may stand in for it.
im="${IM_CONVERT:-/usr/bin/convert}"
marcellus="$npm_dir/@fontsource/marcellus/files/marcellus-latin-400-normal.woff2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$img" "$fonts"

# Sky: a clear blue gradient with a soft sun glow, 500x500 JPEG (stretched to cover).
"$im" -size 500x500 gradient:'#5f9fdc-#e6f1fb' \
  \( -size 500x500 radial-gradient:'rgba(255,250,228,0.85)-rgba(255,250,228,0)' -geometry +170-170 \) \
  -compose screen -composite \
  \( -size 500x500 xc:none -fill 'rgba(255,255,255,0.35)' \
     -draw 'ellipse 90,470 240,60 0,360' -draw 'ellipse 400,490 220,70 0,360' -blur 0x28 \) \
  -compose over -composite -strip -quality 88 -sampling-factor 4:2:0 "$img/sky.jpg"

# A puffy cloud drawn at 2x, then blurred and shaded; $1 = output size, $2 = lobes.
cloud() {
  local out="$1" size="$2" lobes="$3"
  "$im" -size 512x512 xc:none -fill white -draw "$lobes" -blur 0x5 \
    \( +clone -alpha extract -blur 0x14 -level 40%,100% \) -alpha off -compose copy_opacity -composite \
    \( -size 512x512 gradient:'rgba(255,255,255,0)-rgba(170,192,222,0.55)' \) -compose atop -composite \
    -resize "$size"'!' "$out"
}
cloud "$work/cloud-1.png" 256x254 \
  "circle 150,300 150,210 circle 250,240 250,120 circle 360,290 360,200 circle 430,330 430,270 circle 90,340 90,290 roundrectangle 70,300 450,380 40,40"
cloud "$work/cloud-4.png" 256x256 \
  "circle 180,280 180,190 circle 300,230 300,130 circle 400,300 400,230 circle 110,330 110,280 roundrectangle 90,290 440,370 40,40"
"$im" "$work/cloud-1.png" -depth 8 -define png:color-type=6 -strip "$img/cloud-1.png"
# Palette PNG: the alpha is reduced to on/off, which the faint middle cloud hides well.
"$im" "$work/cloud-4.png" -channel A -threshold 35% +channel -colors 64 -strip PNG8:"$img/cloud-4.png"

# Word mark: "Brelix" in Marcellus, warm gold with a navy rim and a swash hanging
# below the letters, 800x239 RGBA. The page shifts it 5px down, so the letters sit
# high in the image.
letters=(-font "$marcellus" -pointsize 222 -gravity northwest -annotate +40-44 'Brelix')
swash='path "M 110,192 C 290,236 520,224 640,170 C 520,212 290,216 110,192 Z"'
"$im" -size 800x239 xc:none -fill '#0e1430' -stroke '#0e1430' -strokewidth 16 "${letters[@]}" \
  -draw "$swash" -blur 0x1.5 "$work/rim.png"
"$im" -size 800x239 xc:none -fill white "${letters[@]}" \
  -draw "$swash" -alpha extract "$work/letters-mask.png"
"$im" -size 800x239 gradient:'#fff3cf-#dc9b36' "$work/gold.png"
"$im" "$work/gold.png" "$work/letters-mask.png" -alpha off -compose copy_opacity -composite "$work/letters.png"
"$im" "$work/rim.png" "$work/letters.png" -compose over -composite \
  -fill '#fff6dc' -draw 'polygon 640,14 646,32 664,38 646,44 640,62 634,44 616,38 634,32' \
  -depth 8 -define png:color-type=6 -strip "$img/wordmark.png"

# Pelmo: a small round creature with a bobble antenna, drawn at 4x, 90x134 RGBA.
"$im" -size 360x536 xc:none -stroke '#13294b' -strokewidth 10 \
  -fill none -draw 'path "M 180,150 C 170,110 200,80 210,52"' \
  -fill '#f2c46d' -draw 'circle 214,46 214,20' \
  -fill '#7ec4b8' -draw 'ellipse 120,492 44,26 0,360' -draw 'ellipse 240,492 44,26 0,360' \
  -fill '#8fd3c7' -draw 'ellipse 180,330 150,172 0,360' \
  -stroke none -fill '#d8f2ec' -draw 'ellipse 180,380 92,96 0,360' \
  -fill white -stroke '#13294b' -strokewidth 8 \
  -draw 'ellipse 128,270 40,46 0,360' -draw 'ellipse 232,270 40,46 0,360' \
  -stroke none -fill '#13294b' -draw 'circle 136,280 136,256' -draw 'circle 240,280 240,256' \
  -fill white -draw 'circle 144,270 144,262' -draw 'circle 248,270 248,262' \
  -fill 'rgba(240,128,128,0.55)' -draw 'ellipse 86,330 22,13 0,360' -draw 'ellipse 274,330 22,13 0,360' \
  -fill none -stroke '#13294b' -strokewidth 9 -draw 'path "M 156,334 Q 180,360 204,334"' \
  -fill '#8fd3c7' -stroke '#13294b' -strokewidth 10 \
  -draw 'ellipse 36,370 26,40 0,360' -draw 'ellipse 324,370 26,40 0,360' \
  -resize 90x134'!' -depth 8 -define png:color-type=6 -strip "$img/pelmo.png"

# Fonts: the Latin, Latin-extended and Vietnamese subsets, and one licence notice.
cp "$npm_dir/@fontsource/marcellus/files/marcellus-latin-400-normal.woff2" "$fonts/marcellus-latin.woff2"
cp "$npm_dir/@fontsource/marcellus/files/marcellus-latin-ext-400-normal.woff2" "$fonts/marcellus-latin-ext.woff2"
for subset in latin latin-ext vietnamese; do
  cp "$npm_dir/@fontsource-variable/mulish/files/mulish-$subset-wght-normal.woff2" "$fonts/mulish-$subset.woff2"
done
{
  echo "Marcellus: $(head -n 1 "$npm_dir/@fontsource/marcellus/LICENSE")"
  echo "Mulish: $(head -n 1 "$npm_dir/@fontsource-variable/mulish/LICENSE")"
  tail -n +2 "$npm_dir/@fontsource/marcellus/LICENSE"
} > "$fonts/OFL.txt"
