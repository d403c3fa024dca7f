#!/usr/bin/env bash
# Renders the application icon into PNGs and a multi-size Windows icon file, and the tray
# icon's three forms (the shield green with a tick: running; grey with a pause: stopped;
# red with an exclamation mark: a problem) as tarvik-FORM-SIZE.png and tarvik-FORM.ico.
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

# The tray's forms: the same drum, the shield's colour and mark tell the state.
tick='M155 174 L177 196 L215 152'
form_svg() { # form colour mark
  sed -e "s|fill=\"#177245\"|fill=\"$2\"|" -e "s|d=\"$tick\"|d=\"$3\"|" "$svg" >"$work/tarvik-$1.svg"
}
form_svg running '#177245' "$tick"
form_svg stopped '#6b7280' 'M168 158 V204 M200 158 V204'
form_svg problem '#b3261e' 'M184 148 V184 M184 214 V216'
for form in running stopped problem; do
  grep -q "d=\"$tick\"" "$svg" || { echo "$0: the shield's tick is not where the forms expect it" >&2; exit 1; }
  for size in 16 32 48 128; do
    rsvg-convert --width "$size" --height "$size" --keep-aspect-ratio \
      --format png --output "$work/tarvik-$form-$size.png" "$work/tarvik-$form.svg"
  done
  cp "$work/tarvik-$form-32.png" "$work/tarvik-$form-128.png" "$out/"
  icotool -c -o "$out/tarvik-$form.ico" \
    "$work/tarvik-$form-16.png" "$work/tarvik-$form-32.png" "$work/tarvik-$form-48.png"
done
