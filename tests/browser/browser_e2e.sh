#!/usr/bin/env bash
# The photo browser through the whole program under a virtual X server, on real sample photos
# from Debian packages: browser_e2e.sh EXE SOURCE_DIR CASE [SHOT_COPY]
#   grid:   the browser lists the folder and shows its thumbnails (the screenshot is kept when a
#           path to copy it to is given)
#   choose: two photos chosen with the keys end in the editor
#   click:  a double-click on a cell opens that photo
#   heic:   a HEIC picture gets its thumbnail from the engine and opens
set -euo pipefail
exe=$1
src=$2
case_name=$3
keep=${4:-}
py=$src/engine/.venv/bin/python
[[ -x $py ]] || bash "$src/tools/make_venv.sh" >/dev/null

work=$(mktemp -d /tmp/qm_browser_e2e_XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p data photos

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# Copies of real photos from Debian packages (tools/fetch_test_photos.sh installs them), the
# last one a camera's EXIF block without a picture; made ones when the packages are missing.
goexif=/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif
pixbuf=/usr/libexec/installed-tests/gdk-pixbuf
n=0
for f in "$goexif/sample1.jpg" "$pixbuf/bug725582-testrotate.jpg" "$pixbuf/issue70.jpg" \
    "$pixbuf/bug143608-comment.jpg" "$goexif/samples/has-lens-info.jpg" "$goexif/samples/f6-exif.jpg" \
    "$goexif/samples/f3-exif.jpg" "$goexif/samples/2004-01-11-22-45-15-sep-2004-01-11-22-45-15a.jpg"; do
    [[ -s $f ]] || continue
    cp "$f" "photos/$(printf 'p%02d' $n).jpg"
    n=$((n + 1))
done
while ((n < 3)); do
    "$py" - "photos/$(printf 'p%02d' $n).jpg" <<'PY'
import sys
import numpy as np
from PIL import Image
a = np.zeros((240, 320, 3), np.uint8)
a[:, :, 0] = np.linspace(40, 200, 320)[None, :]
a[:, :, 2] = np.linspace(200, 40, 240)[:, None]
Image.fromarray(a).save(sys.argv[1], quality=90)
PY
    n=$((n + 1))
done
mkdir -p photos/Holiday
printf '{\n  "folder": "%s"\n}' "$work/photos" >data/settings.json
printf '{\n  "terms": "1",\n  "privacy": "1",\n  "at": 1\n}' >data/agreed.json

# From the source folder, so the engine is found wherever the build folder is.
run_app() {
    (cd "$src" && TESSARY_DATA=$work/data TESSARY_SHOT=$work/shot.png TESSARY_SERVER=http://127.0.0.1:9 timeout 150 \
        xvfb-run -a -s "-screen 0 1920x1080x24" "$exe" "$@") || fail "Quillmoor ended with $?"
    [[ -s shot.png ]] || fail "no screenshot"
    if [[ -n $keep ]]; then cp shot.png "$keep"; fi
}

case $case_name in
grid)
    run_app
    ls data/thumbs/* >/dev/null 2>&1 || fail "no thumbnail was made"
    [[ ! -e data/session.json ]] || grep -q '"photos": \[\]' data/session.json || fail "a photo was opened"
    ;;
choose)
    # Home focuses the first photo, Shift+Right adds the second, Enter opens both.
    printf '3.0 key Home\n3.2 hold shift\n3.4 key ArrowRight\n3.6 hold none\n3.8 key Enter\n' >script.txt
    TESSARY_SCRIPT=$work/script.txt run_app
    grep -q "photos/p00.jpg" data/session.json || fail "the first photo was not opened"
    grep -q "photos/p01.jpg" data/session.json || fail "the second photo was not opened"
    grep -q "photos/p02.jpg" data/session.json && fail "a photo that was not chosen was opened"
    grep -q "\"$work/photos\"" data/settings.json || fail "the folder is not in the recent list"
    ;;
click)
    # A double-click on the second photo's cell opens that photo only.
    printf '3.0 move %s\n3.2 down\n3.25 up\n3.35 down\n3.4 up\n' "${CELL:-605 220}" >script.txt
    TESSARY_SCRIPT=$work/script.txt run_app
    grep -q "photos/p01.jpg" data/session.json || fail "the double-clicked photo was not opened"
    grep -q "photos/p00.jpg" data/session.json && fail "another photo was opened"
    ;;
heic)
    # A HEIC picture made from the first sample: the engine makes its grid thumbnail (kept in the
    # cache), and a double-click on it opens it in the editor, prepared by the engine.
    command -v heif-enc >/dev/null || { echo "no heif-enc (libheif-examples); skipped"; exit 0; }
    mkdir -p photos/Phone
    # Larger than the editor shows it, as a phone's picture is, and softened so that the
    # screenshot's patches compare with the picture's whatever the sampling.
    "$py" -c "from PIL import Image, ImageFilter; Image.open('photos/p00.jpg').convert('RGB').resize((1600, 1200)).filter(ImageFilter.GaussianBlur(8)).save('big.png')"
    heif-enc -q 90 -o photos/Phone/phone.heic big.png >/dev/null || fail "heif-enc made no HEIC"
    printf '{\n  "folder": "%s"\n}' "$work/photos/Phone" >data/settings.json
    # The engine's thumbnail run is not waited for by the screenshot, and closing the window ends
    # it: a late pointer move gives it time on a busy machine.
    printf '8.0 move 700 900\n' >script.txt
    TESSARY_SCRIPT=$work/script.txt run_app
    cp shot.png grid.png
    thumbs=(data/thumbs/*.jpg)
    [[ -s ${thumbs[0]} ]] || fail "the HEIC picture got no thumbnail"
    "$py" - "${thumbs[0]}" big.png <<'PY' || fail "the thumbnail is not the HEIC picture"
import sys
import numpy as np
from PIL import Image
thumb = Image.open(sys.argv[1]).convert("RGB")
assert thumb.size == (400, 300), thumb.size
want = Image.open(sys.argv[2]).convert("RGB").resize(thumb.size, Image.BOX)
d = np.abs(np.asarray(thumb, np.float32) - np.asarray(want, np.float32)).mean()
print("thumbnail: mean difference %.1f" % d)
sys.exit(0 if d < 8 else 1)
PY
    # A late pointer move keeps the screenshot back until the picture is drawn to its foot.
    printf '3.0 move %s\n3.2 down\n3.25 up\n3.35 down\n3.4 up\n8.0 move 700 900\n' "${CELL:-385 220}" >script.txt
    TESSARY_SCRIPT=$work/script.txt run_app
    if [[ -n $keep ]]; then cp grid.png "$(dirname "$keep")/heic_grid.png"; fi
    grep -q "photos/Phone/phone.heic" data/session.json || fail "the HEIC picture was not opened"
    [[ -s photos/Phone/.tessary/phone.heic/cam.bin ]] || fail "the engine did not prepare the HEIC picture"
    # The 4:3 picture fits the editor's central area: 1043 x 782 points from (208, 106).
    "$py" "$src/tests/support/shot_check.py" photo shot.png photos/Phone/.tessary/phone.heic/photo.jpg \
        208 106 1043 782 ||
        fail "the HEIC picture is not shown"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
echo "passed: $case_name"
