#!/usr/bin/env bash
# Draws the updater's own images (icon set, .ico, tana_32.png, banner bitmap) with ImageMagick.
# The results are committed under update/updater/res; rerun only to change the artwork.
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/update/updater/res"
mkdir -p "$out"
master=$(mktemp --suffix=.png)
trap 'rm -f "$master"' EXIT
# A blue rounded square with a white downward arrow over a tray.
convert -size 256x256 xc:none \
  -fill '#1f6fd1' -draw 'roundrectangle 8,8 248,248 48,48' \
  -fill white -draw 'polygon 104,40 152,40 152,120 196,120 128,188 60,120 104,120' \
  -fill white -draw 'rectangle 52,204 204,220' "$master"
for s in 16 20 24 32 48 64 128 256; do
  convert "$master" -resize ${s}x${s} "$out/KelvraReaderUpgrade-${s}x${s}.png"
done
convert "$out"/KelvraReaderUpgrade-{16x16,24x24,32x32,48x48,64x64,128x128,256x256}.png "$out/KelvraReaderUpgrade.ico"
convert -size 32x32 xc:none -fill '#e8a317' -draw 'circle 16,16 16,3' -fill white \
  -draw 'rectangle 14,8 18,19' -draw 'rectangle 14,22 18,25' "$out/tana_32.png"
convert -size 604x60 gradient:'#1f6fd1-#6fa8ef' -fill white -pointsize 22 \
  -gravity west -annotate +16+0 'Kelvra Reader' BMP3:"$out/updatebaner_de_de.bmp"
