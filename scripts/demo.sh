#!/usr/bin/env bash
# Builds everything, runs every lumofx operation on one image and writes demo-out/: one PNG per
# operation and a contact sheet, demo-out/index.html, with each result beside its command line.
#   scripts/demo.sh              on a sample scene that lumofx-scene draws
#   scripts/demo.sh photo.png    on your own image (PNG or BMP)
# An operation that the library refuses does not stop the demo: its message goes on the sheet.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
USER_IMAGE=""
if [[ $# -ge 1 ]]; then
    if [[ ! -f "$1" ]]; then
        echo "demo: $1: no such file" >&2
        exit 3
    fi
    USER_IMAGE="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
fi

cd "$ROOT"
"$ROOT/scripts/install-deps.sh"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"

OUT="$ROOT/demo-out"
rm -rf "$OUT"
mkdir -p "$OUT"
cd "$OUT"
LUMOFX="$ROOT/build/bin/lumofx"
# The clipboard step uses a clipboard of its own, so that the demo leaves the user's alone.
mkdir -m 700 "$OUT/.clipboard"
export LUMO_CLIPBOARD_DIR="$OUT/.clipboard"

if [[ -n "$USER_IMAGE" ]]; then
    if ! "$LUMOFX" copy "$USER_IMAGE" input.png; then
        echo "demo: $USER_IMAGE cannot be read; nothing to show" >&2
        exit 3
    fi
    SOURCE="$(basename "$USER_IMAGE")"
else
    "$ROOT/build/bin/lumofx-scene" input.png
    SOURCE="the sample scene drawn by lumofx-scene"
fi

html_escape() {
    sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g'
}

# shown: a command line as a user would type it (words with spaces in quotes).
shown() {
    local s="lumofx" a
    for a in "$@"; do
        if [[ "$a" == *" "* ]]; then
            s+=" \"$a\""
        else
            s+=" $a"
        fi
    done
    printf '%s' "$s"
}

CARDS=""
OK=0
REFUSED=0

# demo NAME TITLE ARGS...: runs lumofx ARGS (which write NAME.png) and adds a card to the sheet.
demo() {
    local name="$1" title="$2"
    shift 2
    local status=0 message
    message="$("$LUMOFX" --quiet "$@" 2>&1 >/dev/null)" || status=$?
    local cmd
    cmd="$(shown "$@")"
    local picture
    if [[ $status -eq 0 && -f "$name.png" ]]; then
        picture="<a href=\"$name.png\"><img src=\"$name.png\" alt=\"$name\"></a>"
        OK=$((OK + 1))
        printf '  done     %s\n' "$cmd"
    else
        picture="<div class=\"refused\">exit status $status</div>"
        REFUSED=$((REFUSED + 1))
        printf '  status %s %s\n           %s\n' "$status" "$cmd" "$message"
    fi
    local note=""
    if [[ -n "$message" ]]; then
        note="<pre>$(printf '%s' "$message" | html_escape)</pre>"
    fi
    CARDS+="<figure>$picture<figcaption><b>$(printf '%s' "$title" | html_escape)</b>"
    CARDS+="<code>$(printf '%s' "$cmd" | html_escape)</code>$note</figcaption></figure>"$'\n'
}

echo "demo: running every operation on $SOURCE"
# Inputs that some operations need: a grey map for the overlay, a small picture for add.
"$LUMOFX" --quiet gray input.png map.png 2>/dev/null || true
"$LUMOFX" --quiet run input.png "resize 30%" negate small.png 2>/dev/null || true

demo copy "The input (LumoCopy)" copy input.png copy.png
demo convert-8 "8 bits, colour cube, dithered" convert --bits 8 input.png convert-8.png
demo convert-8-adaptive "8 bits, median-cut palette" convert --bits 8 --adaptive input.png convert-8-adaptive.png
demo convert-4 "4 bits, 16 standard colours, dithered" convert --bits 4 input.png convert-4.png
demo convert-4-adaptive "4 bits, adaptive palette, no dithering" convert --bits 4 --adaptive --no-dither input.png convert-4-adaptive.png
demo convert-1 "1 bit, dithered" convert --bits 1 input.png convert-1.png
demo to8 "LumoBit24To8" to8 input.png to8.png
demo to4 "LumoBit8To4" to4 input.png to4.png
demo rotate-180 "Half turn" rotate 180 input.png rotate-180.png
demo rotate-ccw "Quarter turn counter-clockwise" rotate ccw input.png rotate-ccw.png
demo rotate-cw "Quarter turn clockwise" rotate cw input.png rotate-cw.png
demo flip-vertical "Top and bottom exchanged" rotate flip-vertical input.png flip-vertical.png
demo flip-horizontal "Left and right exchanged" rotate flip-horizontal input.png flip-horizontal.png
demo resize-half "Half the size" resize 50% input.png resize-half.png
demo resize-blocky "Down to 12% and up again" run input.png "resize 12%" "resize 800%" resize-blocky.png
demo resize-smooth "Down to 12% and up again, Lanczos3 (LumoResample)" run input.png "resize 12% --filter lanczos3" "resize 800% --filter lanczos3" resize-smooth.png
demo resize-cover "A 200 x 200 box covered and cropped centred" resize 200x200 --fit cover --filter mitchell input.png resize-cover.png
demo thumbnail "Thumbnail inside 160 x 160" thumbnail 160 input.png thumbnail.png
demo crop "A rectangle cut out (LumoCrop)" crop 200x120+40+30 input.png crop.png
demo rotate-angle "Turned 15 degrees clockwise (LumoRotateAngle)" rotate 15 --background 40,40,40 --filter catmull-rom input.png rotate-angle.png
demo negate "Negative" negate input.png negate.png
demo bright-up "Brighter" bright 0.6 input.png bright-up.png
demo bright-down "Darker" bright -0.6 input.png bright-down.png
demo rgb "Warmer: red up, blue down" rgb 60 0 -60 input.png rgb.png
demo gray "Greyscale" gray input.png gray.png
demo overlay "Grey-map overlay (the greyscale as map)" overlay input.png map.png overlay.png
demo mosaic "Mosaic of 12-pixel blocks" mosaic 12 input.png mosaic.png
demo emboss "Emboss of the greyscale" run input.png gray emboss emboss.png
demo blur "Blur" filter blur input.png blur.png
demo blur-horizontal "Horizontal blur" filter blur-horizontal input.png blur-horizontal.png
demo blur-vertical "Vertical blur" filter blur-vertical input.png blur-vertical.png
demo edge "Edges (Roberts cross)" filter edge input.png edge.png
demo laplacian "Laplacian" filter laplacian input.png laplacian.png
demo gaussian "Gaussian blur, sigma 3 (LumoGaussianBlur)" blur --sigma 3 input.png gaussian.png
demo sharpen "Unsharp mask (LumoSharpen)" sharpen --sigma 1.5 --amount 200 --threshold 2 input.png sharpen.png
demo levels "Levels 30 ... 220, gamma 1.4 (LumoLevels)" levels 30 220 1.4 input.png levels.png
demo add "A second image placed on the first" add input.png small.png 24 24 --background 30,30,60 add.png
demo clipboard "Through the clipboard and back" run input.png "clipboard put" negate "clipboard get" clipboard.png
demo chain "A chain in memory" run input.png "rotate cw" gray "resize 50%" chain.png

INFO="$("$LUMOFX" info input.png 2>&1 || true)"

cat >index.html <<EOF
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>lumofx demo</title>
<style>
body { font-family: system-ui, sans-serif; margin: 2em; background: #f4f4f2; color: #222; }
h1 { margin-bottom: 0.2em; }
.grid { display: grid; grid-template-columns: repeat(auto-fill, minmax(300px, 1fr)); gap: 1.2em; }
figure { margin: 0; background: #fff; border: 1px solid #ddd; border-radius: 6px; padding: 0.7em; }
figure img { width: 100%; image-rendering: pixelated; background: #ccc; }
figcaption { margin-top: 0.5em; font-size: 0.9em; }
figcaption b { display: block; margin-bottom: 0.3em; }
code { display: block; background: #f0f0f0; padding: 0.3em; word-break: break-all; }
pre { white-space: pre-wrap; color: #a33; font-size: 0.85em; margin: 0.4em 0 0; }
.refused { height: 120px; display: flex; align-items: center; justify-content: center;
           background: #f7e4e4; color: #a33; font-weight: bold; }
</style>
</head>
<body>
<h1>lumofx demo</h1>
<p>Every operation of the LumoFx library, run by the <code style="display:inline">lumofx</code>
command on $(printf '%s' "$SOURCE" | html_escape). $OK done, $REFUSED refused or failed (their
message is shown).</p>
<pre style="color:#222">$(printf '%s' "$INFO" | html_escape)</pre>
<div class="grid">
$CARDS
</div>
</body>
</html>
EOF

echo "demo: $OK operations done, $REFUSED refused; open demo-out/index.html"
