#!/usr/bin/env bash
# Renders the application icon into PNGs and a multi-size Windows icon file.
# Usage: icons/render.sh OUTPUT_FOLDER
# Needs rsvg-convert (librsvg2-bin) and icotool (icoutils).
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTPUT_FOLDER" >&2
  exit 2
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
svg="$here/tarvik.svg"
out=$1
mkdir -p "$out"

for tool in rsvg-convert icotool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$0: $tool is missing (apt-get install librsvg2-bin icoutils)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for size in 16 32 48 128 256; do
  rsvg-convert --width "$size" --height "$size" --keep-aspect-ratio \
    --format png --output "$work/tarvik-$size.png" "$svg"
done

for size in 32 128 256; do
  cp "$work/tarvik-$size.png" "$out/tarvik-$size.png"
done

# The 256 image is stored as PNG inside the .ico, as Windows expects for that size.
icotool -c -o "$out/tarvik.ico" \
  "$work/tarvik-16.png" "$work/tarvik-32.png" "$work/tarvik-48.png" \
  "$work/tarvik-128.png" -r "$work/tarvik-256.png"
