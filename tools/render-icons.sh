#!/usr/bin/env bash
# Renders the committed icons in app/icons/ from their SVG sources:
# icon.png (1024 px), icon.icns (PNG entries 128 to 1024 px) and the 44 px
# status-bar image.
# Needs rsvg-convert (librsvg2-bin) and python3.
set -euo pipefail
cd "$(dirname "$0")/../app/icons"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

rsvg-convert -w 1024 -h 1024 mark.svg -o icon.png
rsvg-convert -w 44 -h 44 status.svg -o status.png
for size in 128 256 512; do
    rsvg-convert -w $size -h $size mark.svg -o "$tmp/$size.png"
done
cp icon.png "$tmp/1024.png"

# icns: "icns" + total length, then one (type, length, PNG) entry per size.
python3 - "$tmp" <<'PY'
import struct, sys
folder = sys.argv[1]
entries = b""
for kind, size in ((b"ic07", 128), (b"ic08", 256), (b"ic09", 512), (b"ic10", 1024)):
    data = open(f"{folder}/{size}.png", "rb").read()
    entries += kind + struct.pack(">I", 8 + len(data)) + data
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", 8 + len(entries)) + entries)
PY
