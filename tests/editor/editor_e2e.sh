#!/usr/bin/env bash
# Places a Candle through the editor under a virtual X server: "+ Add light", "Candle", then a
# click on the photo; checks the saved edit.json and that the screenshot shows the light's handle.
# editor_e2e.sh QUILLMOOR EDITOR_PROBE SOURCE_DIR
set -euo pipefail
exe=$1
probe=$2
src=$3
py=$src/engine/.venv/bin/python
[[ -x $py ]] || bash "$src/tools/make_venv.sh" >/dev/null
work=$(mktemp -d /tmp/qm_editor_e2e_XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
mkdir -p "$work/data" "$work/photos"
photo=$work/photos/room.jpg
"$py" - "$photo" <<'PY'
import sys
import numpy as np
from PIL import Image
h, w = 480, 640
y, x = np.mgrid[0:h, 0:w]
a = np.zeros((h, w, 3), np.uint8)
a[..., 0] = 60 + (x * 120 // w)
a[..., 1] = 70 + (y * 100 // h)
a[..., 2] = 90
a[h // 2:, :, :] //= 2  # a darker floor
Image.fromarray(a).save(sys.argv[1], quality=92)
PY
wd=$work/photos/.tessary/room.jpg
(cd "$work" && env -u TESSARY_SERVER -u TESSARY_KEY "$py" "$src/engine/engine.py" prepare "$photo" "$wd" >/dev/null)
(cd "$work" && env -u TESSARY_SERVER -u TESSARY_KEY "$py" "$src/engine/engine.py" maps "$photo" "$wd" >/dev/null)
[[ -f $wd/maps.bin ]] || fail "the development engine made no maps"
printf '{\n  "terms": "1",\n  "privacy": "1",\n  "at": 1\n}' >"$work/data/agreed.json"

# The 1600 x 960 window: the right column starts at 1270; its "+ Add light" button sits under
# the "Photo" section and the lights header, and the menu drops down under it.
cat >"$work/script.txt" <<'STEPS'
0.5 move 1434 180
0.7 down
0.9 up
1.4 move 1434 242
1.6 down
1.8 up
2.3 move 700 500
2.5 down
2.7 up
STEPS
run_app() {
    (
        cd "$src"
        TESSARY_DATA=$work/data TESSARY_SHOT=$work/shot.png TESSARY_SERVER=http://127.0.0.1:9 \
            timeout 150 xvfb-run -a -s "-screen 0 1920x1080x24" "$exe" "$photo"
    ) || fail "Quillmoor did not end by itself"
    [[ -s $work/shot.png ]] || fail "no screenshot"
}
# First the photo as it is, for comparing the place of the handle; that run saves no light.
run_app
mv "$work/shot.png" "$work/before.png"
rm -f "$wd/edit.json"
TESSARY_SCRIPT=$work/script.txt run_app
[[ -f $wd/edit.json ]] || fail "no edit.json was saved"

read -r kind name x y z < <(python3 - "$wd/edit.json" <<'PY'
import json, sys
e = json.load(open(sys.argv[1]))
assert len(e["lights"]) == 1, e["lights"]
l = e["lights"][0]
assert e["tree"] == [{"Light": l["id"]}], e["tree"]
print(l["kind"].replace(" ", "_"), l["name"].replace(" ", "_"), l["x"], l["y"], l["z"])
PY
) || fail "edit.json does not hold one light"
[[ $kind == Candle && $name == Candle ]] || fail "the light is a $kind named $name"
read -r surface offset < <("$probe" "$wd" "$x" "$y" Candle) || fail "the probe could not read the working copy"
python3 - "$x" "$y" "$z" "$surface" "$offset" <<'PY' || fail "the light is not where it was clicked"
import sys
x, y, z, surface, offset = map(float, sys.argv[1:])
# The picture (4:3) fits the central area: 1043 x 782 points from (208, 106).
assert abs(x - (700 - 208) / 1043) < 0.02, x
assert abs(y - (500 - 106) / 782) < 0.02, y
want = round(max(surface - offset, 0.1), 2)
assert abs(z - want) < 0.006, (z, want)
PY
# The handle is drawn where the light stands, and the photo alone has nothing like it there.
read -r hx hy < <(python3 -c "import sys; x, y = map(float, sys.argv[1:]); print(208 + x * 1043, 106 + y * 782)" "$x" "$y") ||
    fail "no place for the handle"
"$py" "$src/tests/support/shot_check.py" handle "$work/shot.png" "$hx" "$hy" "$work/before.png" ||
    fail "the screenshot does not show the Candle's handle at ($hx, $hy)"
if [[ -n ${QM_KEEP_SHOT:-} ]]; then cp "$work/shot.png" "$QM_KEEP_SHOT"; fi
echo "editor end-to-end: Candle at ($x, $y), $z m"

# Renaming the Candle early after the photo opens, while it is still being lit: a double-click
# on its row, "abc" typed at once, then Enter, or a click on the photo, confirms it.
cp "$wd/edit.json" "$work/candle.json"
for confirm in "key Enter" "move 700 150
0.95 down
1.0 up"; do
    cp "$work/candle.json" "$wd/edit.json"
    printf '0.3 move 1340 209\n0.5 down\n0.5 up\n0.5 down\n0.5 up\n0.6 text abc\n0.9 %s\n' "$confirm" >"$work/rename.txt"
    TESSARY_SCRIPT=$work/rename.txt run_app
    name=$(python3 -c "import json, sys; print(json.load(open(sys.argv[1]))['lights'][0]['name'])" "$wd/edit.json")
    [[ $name == abc ]] || fail "the rename confirmed by '${confirm%%$'\n'*}' left the name $name"
done
echo "editor end-to-end: renamed early, by Enter and by a click elsewhere"
