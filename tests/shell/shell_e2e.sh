#!/usr/bin/env bash
# End-to-end runs of Quillmoor under a virtual X server, each with a fresh data folder and a
# screenshot path (test mode): shell_e2e.sh EXE SOURCE_DIR CASE [X_WINDOW]
set -euo pipefail
exe=$1
src=$2
case_name=$3
x_window=${4:-}
py=$src/engine/.venv/bin/python
[[ -x $py ]] || bash "$src/tools/make_venv.sh" >/dev/null
shot_check=$src/tests/support/shot_check.py

work=$(mktemp -d /tmp/qm_e2e_XXXXXX)
svc_pid=""
xvfb_pid=""
cleanup() {
    if [[ -n $svc_pid ]]; then kill "$svc_pid" 2>/dev/null || true; fi
    if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir -p data photos

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

make_photo() {
    "$py" - "$1" <<'EOF'
import sys
import numpy as np
from PIL import Image
a = np.zeros((240, 320, 3), np.uint8)
a[:, :, 0] = np.linspace(40, 200, 320)[None, :]
a[:, :, 1] = 90
a[:, :, 2] = np.linspace(200, 40, 240)[:, None]
Image.fromarray(a).save(sys.argv[1], quality=90)
EOF
}

# The development service with one account whose key is known, so the engine can make maps.
start_service() {
    local digest
    digest=$(python3 -c "import hashlib;print(hashlib.sha256(b'e2e-key-0123456789').hexdigest())")
    cat >state.json <<EOF
{"accounts": {"e2e@example.com": {"email": "e2e@example.com", "tokens": 50, "free_translucency": 1,
  "agreed": {"terms": "1", "privacy": "1"}, "agree": []}}, "keys": {"$digest": "e2e@example.com"}}
EOF
    python3 "$src/tools/dev_service.py" --port 0 --state state.json >svc.out 2>svc.err &
    svc_pid=$!
    for _ in $(seq 50); do
        grep -q PORT svc.out 2>/dev/null && break
        sleep 0.1
    done
    port=$(awk '/PORT/{print $2}' svc.out)
    [[ -n $port ]] || fail "the development service did not start"
    export TESSARY_SERVER=http://127.0.0.1:$port
}

# A photo prepared by the development engine, with its maps, ready to be shown at once.
# A photo prepared and mapped by the development engine: the small test picture, or with a size
# (WxH) ImageMagick's rose at that size.
prepared_photo() {
    local w=photos/.tessary/$1.jpg
    if [[ -n ${2:-} ]]; then
        convert rose: -resize "$2!" -quality 92 photos/$1.jpg || fail "no $2 photo"
    else
        make_photo photos/$1.jpg
    fi
    mkdir -p "$w"
    "$py" "$src/engine/engine.py" prepare photos/$1.jpg "$w" >/dev/null
    TESSARY_KEY=e2e-key-0123456789 "$py" "$src/engine/engine.py" maps photos/$1.jpg "$w" | grep -q '^DONE' ||
        fail "the engine made no maps for $1.jpg"
}

# An X server of the test's own, so that x_window reaches the program's window.
start_x() {
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>dpy.txt 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 50); do [[ -s dpy.txt ]] && break; sleep 0.1; done
    [[ -s dpy.txt ]] || fail "no X server"
    export DISPLAY=:$(cat dpy.txt)
}

alive() {  # a process that exists and is not a zombie
    local state
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
    [[ -n $state && $state != Z && $state != X ]]
}

# Every process noted in pids/ has ended, allowing 2 s for it.
nothing_left() {
    local left=""
    for _ in $(seq 40); do
        left=""
        for f in pids/*; do
            if alive "$(cat "$f")"; then left+=" $(basename "$f")"; fi
        done
        [[ -z $left ]] && return 0
        sleep 0.05
    done
    fail "still running 2 s after the program ended:$left"
}

agree() { printf '{\n  "terms": "1",\n  "privacy": "1",\n  "at": 1\n}' >data/agreed.json; }

# From the source folder, so the engine is found wherever the build folder is.
run_app() {
    (cd "$src" && TESSARY_DATA=$work/data TESSARY_SHOT=$work/shot.png timeout "${app_timeout:-120}" \
        xvfb-run -a -s "-screen 0 1920x1080x24" "$exe" "$@") || fail "Quillmoor ended with $?"
    [[ -s shot.png ]] || fail "no screenshot"
    if [[ -n ${QM_KEEP_SHOT:-} ]]; then cp shot.png "$QM_KEEP_SHOT"; fi
}

# The same run in the background, for cases where the test plays the web browser meanwhile.
run_app_bg() {
    (cd "$src" && TESSARY_DATA=$work/data TESSARY_SHOT=$work/shot.png exec timeout 120 \
        xvfb-run -a -s "-screen 0 1920x1080x24" "$exe" "$@") &
    app_pid=$!
}
wait_app() {
    wait "$app_pid" || fail "Quillmoor ended with $?"
    [[ -s shot.png ]] || fail "no screenshot"
    if [[ -n ${QM_KEEP_SHOT:-} ]]; then cp shot.png "$QM_KEEP_SHOT"; fi
}

# The next address the app opened that starts with $1, waiting for it up to 10 s.
opened_url() {
    local url=""
    for _ in $(seq 100); do
        url=$(grep -m1 "^$TESSARY_SERVER$1" data/opened.txt 2>/dev/null || true)
        [[ -n $url ]] && break
        sleep 0.1
    done
    [[ -n $url ]] || fail "the app opened no $1 page"
    echo "$url"
}

# What the user does in the browser: sends the sign-in form for the app's /connect address, and
# follows the redirect to the app's loopback port, where the app answers with its own page.
sign_in_as_browser() {
    local url query port challenge
    url=$(opened_url /connect)
    query=${url#*\?}
    port=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' <<<"$query")
    challenge=$(sed -n 's/.*challenge=\([A-Za-z0-9_-]*\).*/\1/p' <<<"$query")
    [[ -n $port && ${#challenge} -eq 43 ]] || fail "the sign-in address is not as expected: $url"
    curl -sS --noproxy '*' -L --max-time 20 -o signed.html \
        --data "port=$port&challenge=$challenge&name=e2e&email=e2e@example.com" "$TESSARY_SERVER/connect" ||
        fail "the sign-in form could not be sent"
    grep -q "You are signed in." signed.html || fail "the app did not accept the code: $(cat signed.html)"
}

# The service gave out a key and the app read the balance with it.
signed_in_checks() {
    curl -sS --noproxy '*' "$TESSARY_SERVER/_dev/state" >dev_state.json || fail "no service state"
    "$py" - dev_state.json <<'EOF_PY' || fail "the app did not read the balance after signing in"
import json, sys
s = json.load(open(sys.argv[1]))
paths = [r.get("path") for r in s["requests"]]
assert "/api/connect/token" in paths, paths
assert "/api/me" in paths[paths.index("/api/connect/token"):], paths
EOF_PY
}

# A display of the test's own with nothing scripted: the program runs as on a plain desktop, with
# none of the test variables, and the pointer rests in a corner of the screen, outside the window.
plain_x() {
    start_x
    xdotool mousemove 1900 1060
}
start_plain_app() {
    (cd "$src" && TESSARY_DATA=$work/data exec "$exe" "$@") &
    app_pid=$!
    trap 'stop_plain_app; cleanup' EXIT
}
stop_plain_app() {
    if [[ -n ${app_pid:-} ]]; then
        kill "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
    fi
    app_pid=""
}
# Waits up to $3 seconds (60 by default) until the screen shows TEXT in the region X0 Y0 X1 Y1
# (better than the rivals), keeping the last picture in screen.png.
# The window closed a second time: the program is gone within 2 s.
close_again_quits() {
    local closed
    closed=$(date +%s%3N)
    "$x_window" close Quillmoor || fail "no window to close a second time"
    for _ in $(seq 40); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.05; done
    kill -0 "$app_pid" 2>/dev/null && fail "Quillmoor was still running 2 s after the second close"
    wait "$app_pid" || fail "Quillmoor ended with $?"
    app_pid=""
    echo "the program ended $(($(date +%s%3N) - closed)) ms after the second close"
}

# No process of the program's copy is left (such as the one that read an engine's output in its
# place once it had ended).
none_of_ours_left() {
    local ours
    for _ in $(seq 40); do
        ours=""
        for d in /proc/[0-9]*; do
            [[ $(readlink "$d/exe" 2>/dev/null) == "$work/app/bin/Quillmoor" ]] && ours+=" ${d#/proc/}"
        done
        [[ -z $ours ]] && return 0
        sleep 0.05
    done
    fail "a process of the program was still running:$ours"
}

# A copy of the program whose engine, for one kind of job (KIND), notes its pid, leaves a grandchild
# that ignores SIGTERM, says one progress line (LINE) and waits for the file "go" before it runs the
# development engine.
held_engine() {
    mkdir -p app/bin app/engine pids
    cp "$exe" app/bin/Quillmoor
    ln -s "$src/engine/.venv" app/engine/.venv
    cat >app/engine/engine.py <<EOF_ENGINE
import os, subprocess, sys, time
if sys.argv[1:2] == ["$1"]:
    open("$work/pids/engine-%d" % os.getpid(), "w").write(str(os.getpid()))
    code = "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\ntime.sleep(600)\n"
    p = subprocess.Popen([sys.executable, "-c", code], start_new_session=True)
    open("$work/pids/grandchild-%d" % p.pid, "w").write(str(p.pid))
    print("PROGRESS $2", flush=True)
    while not os.path.exists("$work/go"):
        time.sleep(0.05)
os.execv(sys.executable, [sys.executable, "$src/engine/engine.py"] + sys.argv[1:])
EOF_ENGINE
}

wait_text() {
    local region=$1 text=$2 limit=${3:-60}
    shift 3 || shift $#
    local end=$(($(date +%s) + limit))
    while (($(date +%s) < end)); do
        import -window root screen.png 2>/dev/null || true
        # shellcheck disable=SC2086
        "$py" "$shot_check" text screen.png $region "$text" "$@" >/dev/null 2>&1 && return 0
        sleep 0.2
    done
    return 1
}

case $case_name in
export)
    # A prepared photo with a light and a raised exposure is exported once before the screenshot,
    # through a copy of the program whose engine notes its arguments and runs the development one.
    start_service
    agree
    prepared_photo room
    w=photos/.tessary/room.jpg
    cat >"$w/edit.json" <<'EDIT'
{"stops": 0.5, "lights": [{"id": 1, "name": "Lamp", "x": 0.5, "y": 0.5, "z": 1.5, "strength": 60}],
 "tree": [{"Light": 1}]}
EDIT
    mkdir -p app/bin app/engine
    cp "$exe" app/bin/Quillmoor
    ln -s "$src/engine/.venv" app/engine/.venv
    cat >app/engine/engine.py <<EOF_ENGINE
import json, os, sys
with open("$work/engine_args.txt", "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\n")
os.execv(sys.executable, [sys.executable, "$src/engine/engine.py"] + sys.argv[1:])
EOF_ENGINE
    exe=$work/app/bin/Quillmoor
    before=$(date +%s%3N)
    TESSARY_EXPORT=1 run_app "$work/photos/room.jpg"
    after=$(date +%s%3N)
    [[ -s photos/Relit/room_relit.jpg ]] || fail "no exported file"
    ls "$w"/layers_*.bin >/dev/null 2>&1 && fail "a layers file was left behind"
    grep -q "\"$work/photos/room.jpg\"" data/session.json || fail "session.json lacks the photo"
    "$py" - engine_args.txt "$work" "$before" "$after" photos/room.jpg photos/Relit/room_relit.jpg <<'EOF_PY' ||
import json, re, sys
import numpy as np
from PIL import Image
runs = [json.loads(line) for line in open(sys.argv[1])]
d, before, after = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
exports = [r for r in runs if r[0] == "export"]
assert len(exports) == 1, runs
job, photo, work, layers, out, exposure, white = exports[0]
assert photo == d + "/photos/room.jpg", photo
assert work == d + "/photos/.tessary/room.jpg", work
m = re.fullmatch(re.escape(work) + r"/layers_(\d+)\.bin", layers)
assert m and before <= int(m.group(1)) <= after, (layers, before, after)
assert out == d + "/photos/Relit/room_relit.jpg", out
assert (exposure, white) == ("--exposure=0.50", "--white=1,1,1"), (exposure, white)
# The engine read the photo, the exposure and the light: the export is the photo, brighter
# overall and more so where the light stands than in the corners.
a = np.asarray(Image.open(sys.argv[5]).convert("RGB"), np.float32)
b = np.asarray(Image.open(sys.argv[6]).convert("RGB"), np.float32)
assert a.shape == b.shape, (a.shape, b.shape)
h, w = a.shape[:2]
def gain(y0, y1, x0, x1):
    return float(b[y0:y1, x0:x1].mean() / a[y0:y1, x0:x1].mean())
centre, corner = gain(h * 2 // 5, h * 3 // 5, w * 2 // 5, w * 3 // 5), gain(0, h // 8, 0, w // 8)
print("export: gain %.2f at the centre, %.2f in the corner" % (centre, corner))
assert corner > 1.1 and centre > corner + 0.1, (centre, corner)
EOF_PY
        fail "the engine was not asked for this export: $(cat engine_args.txt)"
    ;;
raw)
    # The Canon CR2 sample: the app has the engine prepare it and read its as-shot white, and
    # shows it upright as the engine's preview draws it; with one light it exports a DNG that
    # exiftool reads.
    cr2=/usr/share/doc/rawtran/IMG_5952.CR2
    [[ -f $cr2 ]] || { echo "no CR2 sample installed (rawtran-doc); skipped"; exit 0; }
    start_service
    agree
    cp "$cr2" photos/IMG_5952.CR2
    # An 8-megapixel photo: its export render takes well over a minute on lavapipe.
    app_timeout=300
    w=photos/.tessary/IMG_5952
    # A late pointer move keeps the screenshot back until the large photo is drawn to its foot.
    printf '8.0 move 700 900\n' >script.txt
    TESSARY_SCRIPT=$work/script.txt run_app "$work/photos/IMG_5952.CR2"
    for f in photo.jpg cam.bin meta.json; do
        [[ -s $w/$f ]] || fail "the engine did not write $f"
    done
    grep -q '"neutral"' "$w/meta.json" || fail "the app did not have the as-shot white read"
    grep -q '"finished": false' "$w/meta.json" || fail "the photo was not taken for a RAW"
    # The 3:2 picture fits the central area of the 1600 x 960 window: 1043 x 695 points from (208, 150).
    "$py" "$shot_check" photo shot.png "$w/photo.jpg" 208 150 1043 695 || fail "the photo is not shown upright"
    # The temperature slider starts at the camera's as-shot white (McCamy's formula on the same
    # white gives 5695 K too), not at the 5500 K of a RAW without one.
    "$py" "$shot_check" text shot.png 1400 86 1520 116 "5695" "5500" ||
        fail "the temperature does not start at the as-shot white"
    cp shot.png shot_open.png
    TESSARY_KEY=e2e-key-0123456789 "$py" "$src/engine/engine.py" maps photos/IMG_5952.CR2 "$w" | grep -q '^DONE' ||
        fail "the engine made no maps for the CR2"
    cat >"$w/edit.json" <<'EDIT'
{"lights": [{"id": 1, "name": "Lamp", "x": 0.5, "y": 0.5, "z": 1.5, "strength": 60}],
 "tree": [{"Light": 1}]}
EDIT
    rm -f shot.png
    TESSARY_EXPORT=1 run_app "$work/photos/IMG_5952.CR2"
    [[ -s photos/Relit/IMG_5952_relit.dng ]] || fail "no DNG was exported: $(ls photos/Relit 2>&1)"
    model=$(exiftool -s3 -Model photos/Relit/IMG_5952_relit.dng)
    [[ $model == "Canon EOS 30D" ]] || fail "exiftool reads the model \"$model\""
    ls "$w"/layers_*.bin >/dev/null 2>&1 && fail "a layers file was left behind"
    if [[ -n ${QM_KEEP_SHOT:-} ]]; then cp shot_open.png "$(dirname "$QM_KEEP_SHOT")/raw_open.png"; fi
    ;;
export_frames | export_frames_window)
    # The same export twice, rendered beside the window (as on this processor-run device) and by
    # the blocking loop (TESSARY_EXPORT=whole): the window keeps drawing through the first, shows
    # its export box halfway, and both give the engine the same layers bytes. Beside the window
    # means on a device and thread of its own, or for export_frames_window across the window's
    # frames on its own device (TESSARY_EXPORT=frames), as when no second device can be made.
    beside=1
    [[ $case_name == export_frames_window ]] && beside=frames
    start_service
    agree
    prepared_photo room
    w=photos/.tessary/room.jpg
    cat >"$w/edit.json" <<'EDIT'
{"lights": [{"id": 1, "name": "Lamp", "x": 0.4, "y": 0.5, "z": 1.5, "strength": 60},
            {"id": 2, "name": "Spot", "x": 0.7, "y": 0.3, "z": 2.0, "strength": 40, "open": 60}],
 "tree": [{"Light": 1}, {"Light": 2}]}
EDIT
    mkdir -p app/bin app/engine
    cp "$exe" app/bin/Quillmoor
    ln -s "$src/engine/.venv" app/engine/.venv
    # The engine keeps a copy of each layers file it is given (it deletes the file itself).
    cat >app/engine/engine.py <<EOF_ENGINE
import os, shutil, sys
if sys.argv[1:2] == ["export"]:
    shutil.copy(sys.argv[4], os.environ["QM_LAYERS_COPY"])
os.execv(sys.executable, [sys.executable, "$src/engine/engine.py"] + sys.argv[1:])
EOF_ENGINE
    exe=$work/app/bin/Quillmoor
    # Two exports of a minute or so each on a busy machine.
    app_timeout=240
    export TESSARY_EXPORT_LOG=$work/export_log.txt
    # The first lights from zero (TESSARY_EXPORT_FRESH), the second goes on from the sums the
    # window holds once its lighting has finished: the same bytes both ways.
    QM_LAYERS_COPY=$work/across.bin TESSARY_EXPORT=$beside TESSARY_EXPORT_FRESH=1 TESSARY_EXPORT_SHOT=$work/exporting.png \
        run_app "$work/photos/room.jpg"
    mv shot.png after_across.png
    rm -f photos/Relit/room_relit.jpg
    QM_LAYERS_COPY=$work/whole.bin TESSARY_EXPORT=whole run_app "$work/photos/room.jpg"
    [[ -s across.bin && -s whole.bin ]] || fail "the engine was not given both layers files"
    [[ -s photos/Relit/room_relit.jpg ]] || fail "no exported file"
    cmp across.bin whole.bin || fail "the export across frames gave other layers bytes than the blocking loop"
    [[ -s exporting.png ]] || fail "no screenshot during the export"
    if [[ -n ${QM_KEEP_SHOT:-} ]]; then cp exporting.png "$(dirname "$QM_KEEP_SHOT")/exporting.png"; fi
    # The box names the photo and fills its bar as far as the render has come (halfway).
    "$py" "$shot_check" text exporting.png 500 380 1100 580 "Exporting room.jpg" "Exporting…" "Importing room.jpg" ||
        fail 'the window does not say "Exporting room.jpg" during the export'
    "$py" - exporting.png <<'EOF_PY' || fail "the export box's bar does not show the share done"
import sys
import numpy as np
from PIL import Image
a = np.asarray(Image.open(sys.argv[1]).convert("RGB"), np.int32)[380:580, 500:1100]
filled = (a[:, :, 0] > 180) & (a[:, :, 1] > 130) & (a[:, :, 2] < 60)
y = int(filled.sum(axis=1).argmax())
xs = np.flatnonzero(filled[y])
assert xs.size > 0, "no bar"
# The bar's empty part: the dark track that runs on from the filled part. The filled part's end
# falls between pixels at most shares, and the toolkit blends that pixel (and the next) with the
# track: neither colour, but still the bar.
x = xs.max() + 1
edge = 0
while x < a.shape[1] and edge < 2 and not np.abs(a[y, x] - 22).max() <= 3:
    x += 1
    edge += 1
while x < a.shape[1] and (filled[y, x] or np.abs(a[y, x] - 22).max() <= 3):
    x += 1
share = xs.size / (x - xs.min())
print("export box: the bar is %.2f filled" % share)
assert 0.4 <= share <= 0.7, share
EOF_PY
    "$py" - export_log.txt "$beside" <<'EOF_PY' || fail "the window did not keep drawing during the export: $(cat export_log.txt)"
import json, sys
across, whole = [json.loads(line) for line in open(sys.argv[1])]
assert across["across_frames"] and not whole["across_frames"], (across, whole)
assert across["on_worker"] == (sys.argv[2] != "frames") and not whole["on_worker"], (across, whole)
# Figures only (not judged here): frames a second while exporting, and the time against the
# blocking loop's.
print("export beside the window (%s): %.2f s, %d frames (%.1f a second, longest %.3f s), %d steps; "
      "blocking loop: %.2f s (x%.2f)"
      % ("its own device" if across["on_worker"] else "the window's device", across["seconds"],
         across["frames"], across["frames"] / across["seconds"], across["longest_frame"],
         across["steps"], whole["seconds"], across["seconds"] / whole["seconds"]))
# The window kept drawing all along (the blocking loop draws no frame meanwhile, and its one
# frame lasts the whole export).
assert across["steps"] >= 48, across
assert across["frames"] >= 10 and across["longest_frame"] < 2.0, across
EOF_PY
    ;;
prepare)
    # A new photo is prepared by the engine, shown, and its session saved; a script closes it.
    start_service
    agree
    make_photo photos/a.jpg
    make_photo photos/b.jpg
    printf '0.5 key ctrl+a\n' >script.txt
    TESSARY_SCRIPT=$work/script.txt run_app "$work/photos"
    [[ -s photos/.tessary/a.jpg/cam.bin && -s photos/.tessary/b.jpg/cam.bin ]] || fail "the photos were not prepared"
    grep -q '"current": "'"$work"'/photos/a.jpg"' data/session.json || fail "the first photo is not current"
    grep -q "b.jpg" data/session.json || fail "session.json lacks the second photo"
    ;;
one_photo)
    # One JPEG file on the command line: the engine prepares it, it is shown, and session.json
    # names it as the current photo.
    start_service
    agree
    make_photo photos/one.jpg
    run_app "$work/photos/one.jpg"
    for f in photo.jpg cam.bin meta.json; do
        [[ -s photos/.tessary/one.jpg/$f ]] || fail "the engine did not write $f"
    done
    grep -q '"current": "'"$work"'/photos/one.jpg"' data/session.json || fail "session.json does not name the photo"
    # The 4:3 picture fits the central area of the 1600 x 960 window: 1043 x 782 points from (208, 106).
    "$py" "$shot_check" photo shot.png photos/one.jpg 208 106 1043 782 || fail "the photo is not shown"
    ;;
terms)
    # Nothing agreed yet: the terms screen is all there is, and nothing is agreed by itself.
    start_service
    run_app
    [[ ! -e data/agreed.json ]] || fail "agreed.json was written without agreeing"
    ;;
click)
    # A scripted click on the second tile of the strip makes that photo current.
    start_service
    agree
    for n in a b; do prepared_photo $n; done
    printf '0.5 move 90 300\n0.7 down\n0.8 up\n' >script.txt
    TESSARY_SCRIPT=$work/script.txt run_app "$work/photos/a.jpg" "$work/photos/b.jpg"
    grep -q '"current": "'"$work"'/photos/b.jpg"' data/session.json || fail "the clicked photo is not current"
    ;;
menu)
    # The second tile's context menu closes that photo; the first stays current.
    start_service
    agree
    for n in a b; do prepared_photo $n; done
    printf '0.5 move 90 300\n0.7 rdown\n0.8 rup\n1.2 move 113 409\n1.4 down\n1.5 up\n' >script.txt
    TESSARY_SCRIPT=$work/script.txt run_app "$work/photos/a.jpg" "$work/photos/b.jpg"
    grep -q '"current": "'"$work"'/photos/a.jpg"' data/session.json || fail "the first photo is not current"
    grep -q 'b.jpg' data/session.json && fail "the closed photo is still in the session"
    ;;
undo)
    # Closing the second photo from its menu and pressing Ctrl+Z brings it back and makes it current.
    start_service
    agree
    for n in a b; do prepared_photo $n; done
    printf '0.5 move 90 300\n0.7 rdown\n0.8 rup\n1.2 move 113 409\n1.4 down\n1.5 up\n2.5 key ctrl+z\n' >script.txt
    TESSARY_SCRIPT=$work/script.txt run_app "$work/photos/a.jpg" "$work/photos/b.jpg"
    grep -q '"current": "'"$work"'/photos/b.jpg"' data/session.json || fail "the reopened photo is not current"
    ;;
browser)
    # Nothing to open and nothing saved: the browser takes the window, and the screenshot follows.
    start_service
    agree
    make_photo photos/d.jpg
    printf '{\n  "folder": "%s"\n}' "$work/photos" >data/settings.json
    run_app
    [[ ! -e photos/.tessary ]] || fail "a photo was opened without being chosen"
    ;;
setup)
    # A copy with no engine folder anywhere above it opens the setup window, which in test mode
    # installs at once and writes its failure (no server here) to setup-problem.txt.
    mkdir -p bin
    cp "$exe" bin/Quillmoor
    TESSARY_DATA=$work/data TESSARY_SHOT=$work/shot.png TESSARY_INSTALL_DIR=$work/inst \
        TESSARY_SERVER=http://127.0.0.1:9 timeout 120 xvfb-run -a -s "-screen 0 1920x1080x24" bin/Quillmoor ||
        fail "Quillmoor ended with $?"
    [[ -s data/setup-problem.txt ]] || fail "the setup window did not run"
    [[ ! -e data/session.json ]] || fail "the main window ran"
    ;;
restore)
    # The last session's photo comes back without anything on the command line.
    start_service
    agree
    make_photo photos/c.jpg
    printf '{\n  "photos": [\n    "%s"\n  ],\n  "current": null\n}' "$work/photos/c.jpg" >data/session.json
    run_app
    [[ -s photos/.tessary/c.jpg/cam.bin ]] || fail "the restored photo was not prepared"
    grep -q '"current": "'"$work"'/photos/c.jpg"' data/session.json || fail "the restored photo is not current"
    ;;
agree)
    # The terms screen ticked and agreed by the script: agreed.json names both versions and the time.
    start_service
    # The consent box and "Agree and continue" at the foot of the 1600 x 960 window.
    printf '0.5 move 17 856\n0.7 down\n0.8 up\n1.2 move 107 897\n1.4 down\n1.5 up\n' >script.txt
    before=$(date +%s)
    TESSARY_SCRIPT=$work/script.txt run_app
    after=$(date +%s)
    [[ -f data/agreed.json ]] || fail "agreed.json was not written"
    at=$(sed -n 's/^  "at": \([0-9]*\)$/\1/p' data/agreed.json)
    [[ -n $at ]] || fail "agreed.json has no time: $(cat data/agreed.json)"
    ((before <= at && at <= after)) || fail "the time $at is not between $before and $after"
    printf '{\n  "terms": "1",\n  "privacy": "1",\n  "at": %s\n}' "$at" >want.json
    cmp data/agreed.json want.json || fail "agreed.json is not as expected: $(cat data/agreed.json)"
    ;;
views)
    # One run per view mode on a photo with maps; the lit photo, depth and direction must look
    # different where the picture is.
    start_service
    agree
    prepared_photo room
    for m in 0 1 2 3 4 5 6 7; do
        rm -f shot.png
        TESSARY_VIEW=$m run_app "$work/photos/room.jpg"
        mv shot.png view$m.png
    done
    if [[ -n ${QM_KEEP_SHOT:-} ]]; then cp view*.png "$(dirname "$QM_KEEP_SHOT")"; fi
    "$py" - view*.png <<'EOF_PY' || fail "the view modes do not differ"
import sys
import numpy as np
from PIL import Image
# The central area where the picture is drawn in the 1600 x 960 window.
shots = {p: np.asarray(Image.open(p).convert("RGB"), np.float32)[150:850, 260:1200] for p in sys.argv[1:]}
def differ(a, b):
    d = np.abs(shots[a] - shots[b]).mean()
    print(a, b, round(float(d), 1))
    return d > 4
# Without lights the lit photo is the original, so those two are not compared.
pairs = [("view0.png", "view3.png"), ("view0.png", "view4.png"), ("view3.png", "view4.png"),
         ("view0.png", "view2.png")]
sys.exit(0 if all([differ(a, b) for a, b in pairs]) else 1)
EOF_PY
    ;;
paste)
    # A Candle placed on the first photo, copied, and pasted onto the second after a click on its
    # tile: the second photo's edit.json holds the pasted light, settled against its own depth.
    start_service
    agree
    prepared_photo a
    prepared_photo b
    # "+ Add light", "Candle", a click on the picture; copy; the second tile; paste.
    cat >script.txt <<'STEPS'
0.5 move 1434 180
0.7 down
0.9 up
1.4 move 1434 242
1.6 down
1.8 up
2.3 move 700 500
2.5 down
2.7 up
3.2 copy
3.6 move 90 300
3.8 down
3.9 up
5.0 paste
STEPS
    TESSARY_SCRIPT=$work/script.txt run_app "$work/photos/a.jpg" "$work/photos/b.jpg"
    for n in a b; do
        [[ -f photos/.tessary/$n.jpg/edit.json ]] || fail "$n.jpg has no edit.json"
    done
    python3 - photos/.tessary/a.jpg/edit.json photos/.tessary/b.jpg/edit.json <<'EOF_PY' || fail "the light was not pasted"
import json, sys
a, b = (json.load(open(p)) for p in sys.argv[1:])
assert len(a["lights"]) == 1, a["lights"]
assert len(b["lights"]) == 1, b["lights"]
la, lb = a["lights"][0], b["lights"][0]
assert lb["kind"] == la["kind"] == "Candle", (la, lb)
assert (lb["x"], lb["y"]) == (la["x"], la["y"]), (la, lb)
assert lb["in_front"] is None, lb  # settled: written as null
# The two photos are alike, so their depth maps are too: the light stands where it stood.
assert abs(lb["z"] - la["z"]) < 0.011, (la["z"], lb["z"])
assert b["tree"] == [{"Light": lb["id"]}], b["tree"]
EOF_PY
    ;;
close3)
    # Ctrl+A selects the three photos (the toolkit wants Ctrl held, not only on the key press) and
    # the first tile's menu closes them; a second run adds Ctrl+Z, which brings all three back.
    start_service
    agree
    for n in a b c; do prepared_photo $n; done
    # "Close 3 photos" is the last item of the menu that opens under the pointer.
    close='0.5 hold ctrl\n0.6 key ctrl+a\n0.7 hold\n1.0 move 90 150\n1.2 rdown\n1.3 rup\n1.8 move 113 230\n2.0 down\n2.1 up\n'
    printf "$close" >script.txt
    TESSARY_SCRIPT=$work/script.txt run_app "$work/photos/a.jpg" "$work/photos/b.jpg" "$work/photos/c.jpg"
    for n in a b c; do
        grep -q "$n.jpg" data/session.json && fail "$n.jpg was not closed: $(cat data/session.json)"
    done
    printf "${close}3.0 key ctrl+z\n" >script.txt
    TESSARY_SCRIPT=$work/script.txt run_app "$work/photos/a.jpg" "$work/photos/b.jpg" "$work/photos/c.jpg"
    "$py" - data/session.json "$work/photos" <<'EOF_PY' || fail "the closed photos did not come back: $(cat data/session.json)"
import json, sys
s = json.load(open(sys.argv[1]))
d = sys.argv[2]
assert s["photos"] == [d + "/a.jpg", d + "/b.jpg", d + "/c.jpg"], s
assert s["current"] in s["photos"], s
EOF_PY
    ;;
signin)
    # The test plays the browser: "Sign in" in the top bar, "Sign in with your browser", then the
    # service's sign-in form is sent for the /connect address the app opened, and its redirect
    # brings the code to the app's loopback port. A late step keeps the run going meanwhile.
    start_service
    agree
    prepared_photo a
    printf '0.5 move 1457 17\n0.7 down\n0.8 up\n1.3 move 557 503\n1.5 down\n1.6 up\n8.0 move 800 880\n' >script.txt
    TESSARY_SCRIPT=$work/script.txt run_app_bg "$work/photos/a.jpg"
    sign_in_as_browser
    wait_app
    [[ -s data/account.bin ]] || fail "account.bin was not saved"
    signed_in_checks
    ;;
purchase)
    # Signed in as in "signin", the first pack's card opens its purchase page; the test pays on
    # that page (the service's pretend payment), and the app's polling sees the new balance, says
    # so in the top bar and closes the window.
    start_service
    agree
    prepared_photo a
    printf '0.5 move 1457 17\n0.7 down\n0.8 up\n1.3 move 557 503\n1.5 down\n1.6 up\n4.0 move 526 491\n4.2 down\n4.3 up\n14.0 move 800 880\n' >script.txt
    TESSARY_SCRIPT=$work/script.txt run_app_bg "$work/photos/a.jpg"
    sign_in_as_browser
    url=$(opened_url /buy)
    [[ $url == "$TESSARY_SERVER/buy?pack=small" ]] || fail "the purchase page is $url"
    before=$(curl -sS --noproxy '*' "$TESSARY_SERVER/_dev/state" | "$py" -c 'import json,sys;print(json.load(sys.stdin)["accounts"]["e2e@example.com"]["tokens"])')
    curl -sS --noproxy '*' --max-time 20 -o bought.html --data "pack=small&email=e2e@example.com" "$TESSARY_SERVER/buy" ||
        fail "the purchase form could not be sent"
    grep -q "25 tokens were added" bought.html || fail "the pretend payment failed: $(cat bought.html)"
    wait_app
    signed_in_checks
    "$py" - dev_state.json "$before" shot.png <<'EOF_PY' || fail "the purchase did not come through"
import json, sys
from PIL import Image
s = json.load(open(sys.argv[1]))
assert s["accounts"]["e2e@example.com"]["tokens"] == int(sys.argv[2]) + 25, s["accounts"]
# The app asked for the balance again after the payment.
paths = [r.get("path") for r in s["requests"]]
assert "/api/me" in paths[paths.index("/buy"):], paths
# Seeing the increase closes the window: the picture's corner is no longer dimmed by it.
r, g, b = Image.open(sys.argv[3]).convert("RGB").getpixel((230, 120))
assert b > 150, (r, g, b)
EOF_PY
    # The top bar says how many tokens came, counted against the balance before the payment: the
    # text must read better as "25 tokens added" than as any other count.
    mapfile -t rivals < <(for n in $(seq 1 99); do [[ $n == 25 ]] || echo "$n tokens added"; done)
    "$py" "$shot_check" text shot.png 1000 0 1600 36 "25 tokens added" "${rivals[@]}" ||
        fail 'the top bar does not say "25 tokens added"'
    ;;
desktop)
    # As on an ordinary desktop: a display of its own and none of the test variables, so frames
    # come only when something asks for them; pictures are taken from outside the program and
    # the clicks come through the X server. A photo opened with no input must become whole on
    # screen after it is prepared and again after its maps arrive, and lit from its edit file;
    # once the picture is still, the window must use no processor. Each time is printed.
    start_service
    agree
    make_photo photos/room.jpg
    w=photos/.tessary/room.jpg
    # The web browser the program opens pages with writes their addresses down.
    mkdir -p bin
    printf '#!/bin/sh\necho "$1" >>"%s/data/opened.txt"\n' "$work" >bin/xdg-open
    chmod +x bin/xdg-open
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>dpy.txt 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 50); do [[ -s dpy.txt ]] && break; sleep 0.1; done
    [[ -s dpy.txt ]] || fail "no X server"
    export DISPLAY=:$(cat dpy.txt)
    # The pointer rests in a corner of the screen, outside the window.
    xdotool mousemove 1900 1060
    start_desktop_app() {
        (cd "$src" && PATH=$work/bin:$PATH TESSARY_DATA=$work/data exec "$exe" "$work/photos/room.jpg") &
        app_pid=$!
    }
    stop_desktop_app() {
        kill "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
    }
    trap 'stop_desktop_app; cleanup' EXIT
    # Pictures of the screen until the photo is whole in the window's central area (maps: and its
    # tile says it has maps; lit: brighter about the light in its middle), for at most 60 s;
    # prints the seconds from $t0. The window lies at the screen's top-left corner (there is no
    # window manager); the 4:3 picture fits its central area: 1043 x 782 points from (208, 106).
    cat >wait_whole.py <<'EOF_PY'
import contextlib, io, os, subprocess, sys, time
import numpy as np
from PIL import Image
sys.path.insert(0, os.path.dirname(sys.argv[1]))
import shot_check
_, _, what, kind, photo, t0, pid = sys.argv
t0, pid = float(t0), int(pid)
ref = np.asarray(Image.open(photo).convert("RGB").resize((1043, 782)), np.float32)[341:441, 471:571]
said = ""
while time.time() < t0 + 60:
    os.kill(pid, 0)
    subprocess.run(["import", "-window", "root", "screen.png"], check=True, stderr=subprocess.DEVNULL)
    took = time.time() - t0
    if kind == "lit":
        # Every row drawn (none of the view's background in it, none black), the corners as in
        # the photo, and the middle lit.
        got = np.asarray(Image.open("screen.png").convert("RGB"), np.float32)[108:886, 210:1249]
        empty = (np.abs(got - 24).max(axis=2) <= 3).mean(axis=1)
        bad = int(((empty > 0.02) | (got.mean(axis=(1, 2)) <= 8)).sum())
        want = np.asarray(Image.open(photo).convert("RGB").resize((1039, 778)), np.float32)
        corners = max(float(np.abs(got[r:r + 40, c:c + 40].mean(axis=(0, 1)) - want[r:r + 40, c:c + 40].mean(axis=(0, 1))).max())
                      for r in (20, 718) for c in (20, 979))
        mid = got[339:439, 469:569].mean()
        ok = bad == 0 and corners <= 24 and mid > 1.1 * ref.mean()
        said = "%d rows not drawn, corners off by %.1f, the middle %.1f against %.1f in the photo" % (
            bad, corners, mid, ref.mean())
    else:
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            ok = shot_check.check_rows("screen.png", photo, 208, 106, 1043, 782, False)
            # With maps: the side panel offers to add a light, so the maps have reached the program.
            if ok and kind == "maps":
                ok = shot_check.check_text("screen.png", 1280, 165, 1590, 195, "+ Add light", ["Make maps (5 tokens)"])
        said = " ".join(out.getvalue().split())
    if ok:
        print("desktop: %s picture whole after %.2f s (%s)" % (what, took, said))
        sys.exit(0)
    time.sleep(0.05)
print("the %s picture never became whole: %s" % (what, said))
sys.exit(1)
EOF_PY
    wait_whole() {
        "$py" wait_whole.py "$shot_check" "$1" "$2" photos/room.jpg "$t0" "$app_pid" ||
            { cp screen.png "${QM_KEEP_SHOT:-/dev/null}" 2>/dev/null || true; fail "no whole $1 picture"; }
    }
    t0=$(date +%s.%N)
    start_desktop_app
    wait_whole prepared photo
    # "Sign in": its box must show without another event (the toolkit hides a new window in its
    # first frame).
    xdotool mousemove 1457 17 click 1
    sleep 1.5
    import -window root screen.png
    "$py" "$shot_check" text screen.png 420 440 1000 475 "Making maps takes tokens" "Buy tokens" ||
        fail "the sign-in box did not show by itself"
    # "Sign in with your browser", the browser's part, "Close" on the buy window that follows,
    # then "Make maps (5 tokens)".
    xdotool mousemove 557 505 click 1
    sign_in_as_browser
    sleep 1.5
    xdotool mousemove 1138 333 click 1
    sleep 0.5
    xdotool mousemove 1342 286 click 1
    for _ in $(seq 600); do
        [[ -s $w/maps.bin ]] && break
        sleep 0.1
    done
    [[ -s $w/maps.bin ]] || fail "the engine made no maps"
    t0=$(date +%s.%N)
    wait_whole "with maps" maps
    stop_desktop_app
    cat >"$w/edit.json" <<'EDIT'
{"lights": [{"id": 1, "name": "Lamp", "x": 0.5, "y": 0.5, "z": 1.5, "strength": 60}],
 "tree": [{"Light": 1}]}
EDIT
    t0=$(date +%s.%N)
    start_desktop_app
    wait_whole lit lit
    # Once the lighting has converged the picture stays as it is and the window uses no
    # processor: 3 s in which the picture does not change, its processor time (from
    # /proc/PID/stat) below 1 % of a core. A window still lighting (slowly, on a busy machine)
    # changes its picture meanwhile, and is measured again.
    ticks() { awk '{print $14 + $15}' "/proc/$app_pid/stat"; }
    hz=$(getconf CLK_TCK)
    still=""
    for _ in $(seq 40); do
        import -window root -depth 8 rgb:a.rgb
        c0=$(ticks)
        sleep 3
        c1=$(ticks)
        import -window root -depth 8 rgb:b.rgb
        cmp -s a.rgb b.rgb || continue
        still=$(python3 -c "import sys; print('%.2f' % (100.0 * (int(sys.argv[2]) - int(sys.argv[1])) / int(sys.argv[3]) / 3))" "$c0" "$c1" "$hz")
        python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) < 1 else 1)" "$still" && break
    done
    python3 -c "import sys, time; print('desktop: still after %.2f s, %s %% of a core' % (time.time() - float(sys.argv[1]), sys.argv[2]))" "$t0" "${still:-?}"
    [[ -n $still ]] || fail "the lit picture never became still"
    python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) < 1 else 1)" "$still" ||
        fail "the still window keeps using the processor: $still % of a core"
    ;;
agree_click)
    # A new user ticks the consent box and clicks "Agree and continue" with the mouse, then leaves
    # it still: the terms screen must give way to the photo by itself.
    start_service
    prepared_photo room
    plain_x
    start_plain_app "$work/photos/room.jpg"
    wait_text "20 845 400 870" "I am 18 or older" 60 || { cp screen.png "${QM_KEEP_SHOT:-/dev/null}" 2>/dev/null || true; fail "no terms screen"; }
    xdotool mousemove 17 856 click 1
    sleep 0.7
    xdotool mousemove 107 897 click 1
    for _ in $(seq 50); do [[ -s data/agreed.json ]] && break; sleep 0.1; done
    [[ -s data/agreed.json ]] || fail "agreed.json was not written"
    sleep 2
    import -window root screen.png
    if [[ -n ${QM_KEEP_SHOT:-} ]]; then cp screen.png "$QM_KEEP_SHOT"; fi
    # The 4:3 picture fits the central area: 1043 x 782 points from (208, 106).
    "$py" "$shot_check" photo screen.png photos/room.jpg 208 106 1043 782 ||
        fail "the terms screen stayed after agreeing, with the mouse left still"
    ;;
flick)
    # A quick flick of a light's handle, 200 points to the right, press to release in one go: the
    # light ends where the button was let go, on screen and in its edit file.
    start_service
    agree
    prepared_photo room
    w=photos/.tessary/room.jpg
    cat >"$w/edit.json" <<'EDIT'
{"lights": [{"id": 1, "name": "Lamp", "x": 0.3, "y": 0.5, "z": 1.5, "strength": 60}],
 "tree": [{"Light": 1}]}
EDIT
    plain_x
    start_plain_app "$work/photos/room.jpg"
    # The 4:3 picture: 1043 x 782 points from (208, 106); the light at (0.3, 0.5) of it.
    x0=$(python3 -c "print(round(208 + 0.3 * 1043))")
    y0=$(python3 -c "print(round(106 + 0.5 * 782))")
    x1=$((x0 + 200))
    ok=""
    for _ in $(seq 300); do
        import -window root screen.png 2>/dev/null || true
        if "$py" "$shot_check" handle screen.png "$x0" "$y0" >/dev/null 2>&1; then ok=1; break; fi
        sleep 0.2
    done
    [[ -n $ok ]] || { cp screen.png "${QM_KEEP_SHOT:-/dev/null}" 2>/dev/null || true; fail "the light's handle never showed"; }
    cp screen.png before.png
    xdotool mousemove "$x0" "$y0" mousedown 1 mousemove $((x0 + 60)) "$y0" mousemove "$x1" "$y0" mouseup 1
    # Then the pointer goes away and nothing else happens.
    sleep 0.3
    xdotool mousemove 1900 1060
    sleep 2
    import -window root screen.png
    if [[ -n ${QM_KEEP_SHOT:-} ]]; then cp screen.png "$QM_KEEP_SHOT"; fi
    "$x_window" close Quillmoor || fail "no window to close"
    wait "$app_pid" || fail "Quillmoor ended with $?"
    app_pid=""
    "$py" - "$w/edit.json" "$x1" "$y0" <<'EOF_PY' || fail "the flicked light did not end where the button was released"
import json, sys
light = json.load(open(sys.argv[1]))["lights"][0]
x, y = 208 + light["x"] * 1043, 106 + light["y"] * 782
want_x, want_y = float(sys.argv[2]), float(sys.argv[3])
print("flick: the light ended at (%.1f, %.1f), released at (%.0f, %.0f)" % (x, y, want_x, want_y))
assert abs(x - want_x) <= 3 and abs(y - want_y) <= 3, (x, y)
EOF_PY
    "$py" "$shot_check" handle screen.png "$x1" "$y0" before.png || fail "the window does not show the light where it was released"
    ;;
run_twice)
    # The README's command, twice, in a copy of the checkout with a private home, as a new user
    # runs it: the first run signs in through the browser; the second, given no photos, keeps
    # the sign-in (the same service address, the saved key) and restores the last session rather
    # than opening the sample photos. Configuring and building are stood in for by a copy of the
    # built program. Each run says what it does before it starts the program.
    [[ -x $x_window ]] || fail "no x_window tool"
    clone=$work/clone
    home=$work/home
    mkdir -p "$clone/engine" "$clone/photos" "$home" bin
    cp "$src/run.sh" "$clone/"
    cp -r "$src/tools" "$clone/tools"
    cp "$src"/engine/*.py "$clone/engine/"
    ln -s "$src/engine/.venv" "$clone/engine/.venv"
    make_photo "$clone/photos/a.jpg"
    cat >bin/cmake <<EOF_CMAKE
#!/bin/sh
if [ "\$1" = --build ]; then mkdir -p "\$2" && cp "$exe" "\$2/Quillmoor"; fi
EOF_CMAKE
    printf '#!/bin/sh\necho "$1" >>"%s/data/opened.txt"\n' "$work" >bin/xdg-open
    chmod +x bin/cmake bin/xdg-open
    data=$home/.local/share/Quillmoor
    mkdir -p "$data"
    printf '{\n  "terms": "1",\n  "privacy": "1",\n  "at": 1\n}' >"$data/agreed.json"
    plain_x
    run_pid=""
    start_run() {
        (cd "$clone" && exec env -u TESSARY_DATA -u TESSARY_SERVER -u TESSARY_SHOT -u XDG_DATA_HOME -u XDG_CONFIG_HOME \
            -u LOCALAPPDATA -u DBUS_SESSION_BUS_ADDRESS HOME="$home" PATH="$work/bin:$PATH" bash run.sh) >"$1" 2>&1 &
        run_pid=$!
    }
    end_run() {
        "$x_window" close Quillmoor || fail "no window to close"
        wait "$run_pid" || fail "run.sh ended with $?: $(cat "$1")"
        run_pid=""
    }
    trap '[[ -n $run_pid ]] && kill "$run_pid" 2>/dev/null; cleanup' EXIT
    service_port() {
        for _ in $(seq 100); do
            port=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1])).get('port', ''))" "$data/dev-service.json" 2>/dev/null || true)
            [[ -n $port ]] && { echo "$port"; return 0; }
            sleep 0.1
        done
        return 1
    }
    wait_photo() {
        for _ in $(seq 300); do
            import -window root screen.png 2>/dev/null || true
            "$py" "$shot_check" photo screen.png "$clone/photos/a.jpg" 208 106 1043 782 >/dev/null 2>&1 && return 0
            sleep 0.2
        done
        cp screen.png "${QM_KEEP_SHOT:-/dev/null}" 2>/dev/null || true
        fail "$1"
    }

    start_run run1.out
    port1=$(service_port) || fail "the service kept no port: $(cat run1.out)"
    TESSARY_SERVER=http://127.0.0.1:$port1
    wait_photo "the first run does not show the sample photo"
    # "Sign in", then "Sign in with your browser" in its box, then the browser's part.
    xdotool mousemove 1457 17 click 1
    sleep 1.5
    xdotool mousemove 557 505 click 1
    sign_in_as_browser
    for _ in $(seq 100); do [[ -s $data/account.bin ]] && break; sleep 0.1; done
    [[ -s $data/account.bin ]] || fail "no saved key after signing in"
    xdotool mousemove 1900 1060
    end_run run1.out
    grep -q "\"$clone/photos/a.jpg\"" "$data/session.json" || fail "session.json lacks the photo"
    # Said before the program started, a line each.
    for line in "Checking the Debian packages" "Checking the engine's Python environment" "Configuring the build" \
        "Building Quillmoor" "Starting the development service" "Starting Quillmoor"; do
        grep -q "^run.sh: $line" run1.out || fail "run.sh did not say \"$line\": $(cat run1.out)"
    done

    # A photo added to the sample folder meanwhile: the restored session does not open it.
    make_photo "$clone/photos/b.jpg"
    start_run run2.out
    port2=$(service_port) || fail "the service kept no port"
    wait_photo "the second run does not show the last session's photo"
    [[ $port2 == "$port1" ]] || fail "the service moved from port $port1 to $port2"
    sleep 1
    curl -sS --noproxy '*' "$TESSARY_SERVER/_dev/state" >dev_state.json || fail "no service state on port $port1"
    "$py" - dev_state.json <<'EOF_PY' || fail "the second run was not signed in"
import json, sys
reqs = json.load(open(sys.argv[1]))["requests"]
paths = [r["path"] for r in reqs]
me = [r for r in reqs if r["path"] == "/api/me"]
print("second run: requests %s" % paths)
assert me and all(r["authorization"] == "bearer" for r in me), paths
assert "/api/connect/token" not in paths and "/api/config" not in paths, paths
EOF_PY
    import -window root screen.png
    if [[ -n ${QM_KEEP_SHOT:-} ]]; then cp screen.png "$QM_KEEP_SHOT"; fi
    end_run run2.out
    grep -q "^run.sh: Restoring the last session" run2.out || fail "run.sh did not restore the session: $(cat run2.out)"
    grep -q "\"$clone/photos/a.jpg\"" "$data/session.json" || fail "session.json lost the photo"
    grep -q "b.jpg" "$data/session.json" && fail "the sample photos were opened over the restored session"
    ;;
first_frame)
    # From the moment the window is mapped it shows its own colour, never black, until the
    # program has done its slower start-up work and draws the photo. The program is slowed
    # from outside (one processor, shared with a busy loop), as on a loaded machine, so the
    # start-up work takes long enough to be seen. Prints the figures.
    start_service
    agree
    prepared_photo room
    plain_x
    cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
    taskset -c "$cpu" python3 -c 'while True: pass' &
    hog_pid=$!
    (cd "$src" && TESSARY_DATA=$work/data exec taskset -c "$cpu" "$exe" "$work/photos/room.jpg") &
    app_pid=$!
    trap 'kill "$hog_pid" 2>/dev/null; stop_plain_app; cleanup' EXIT
    "$py" - "$app_pid" <<'EOF_PY' || fail "the window was black after it was mapped"
import os, subprocess, sys, time
import numpy as np
pid = int(sys.argv[1])
t0 = time.time()
mapped = None
seen = []  # (seconds since mapped, what the window showed)
while time.time() < t0 + 90:
    os.kill(pid, 0)
    if mapped is None:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quillmoor$"],
                           capture_output=True, text=True)
        if r.stdout.strip():
            mapped = time.time()
        else:
            time.sleep(0.01)
            continue
    raw = subprocess.run(["import", "-window", "root", "-crop", "1600x960+0+0", "-depth", "8", "rgb:-"],
                         capture_output=True, check=True).stdout
    a = np.frombuffer(raw, np.uint8).reshape(960, 1600, 3).astype(np.int32)
    if a.max() <= 8:
        what = "black"
    elif np.abs(a - a[480, 800]).max() <= 2:
        what = "fill"
    else:
        what = "drawn"
    seen.append((time.time() - mapped, what))
    if what == "drawn":
        break
first = {w: t for t, w in reversed(seen)}
print("first frame: %s" % ", ".join("%s at %.2f s" % (w, t) for t, w in seen[:3] + seen[-1:]))
print("first frame: black in %d of %d pictures after mapping, the photo drawn after %.2f s" % (
    sum(w == "black" for _, w in seen), len(seen), first.get("drawn", -1)))
assert "drawn" in first, seen
# Black at most in the one picture taken as the window was being mapped; the window's own
# colour before the photo is drawn.
blacks = [t for t, w in seen if w == "black"]
assert len(blacks) <= 1 and (not blacks or blacks[0] == seen[0][0]), seen
assert "fill" in first and first["fill"] < first["drawn"], seen
EOF_PY
    ;;
no_x)
    # Only a Wayland display, no X one: the program says why it has no window, in the toolkit's
    # own words too, and what to do.
    agree
    set +e
    (cd "$src" && env -u DISPLAY WAYLAND_DISPLAY=wayland-0 TESSARY_DATA=$work/data timeout 60 "$exe") >out.txt 2>&1
    rc=$?
    set -e
    cat out.txt
    ((rc == 1)) || fail "Quillmoor ended with $rc"
    grep -q "^Could not open a window: no display is available\. The window toolkit said: .*DISPLAY" out.txt ||
        fail "the toolkit's words are missing"
    grep -q "Only a Wayland display was found" out.txt || fail "nothing says that only Wayland was found"
    ;;
close_rendering)
    # The window is asked to close (as its close button does) while an export renders across its
    # frames: the box that says what is finishing keeps the export's bar and time left, and the
    # window closes by itself once the export is written. The test window lies off the screen:
    # it is moved onto it to be looked at.
    [[ -x $x_window ]] || fail "no x_window tool"
    start_service
    agree
    # A photo large enough for its export to render for a while.
    prepared_photo room 640x480
    w=photos/.tessary/room.jpg
    cat >"$w/edit.json" <<'EDIT'
{"lights": [{"id": 1, "name": "Lamp", "x": 0.4, "y": 0.5, "z": 1.5, "strength": 60},
            {"id": 2, "name": "Spot", "x": 0.7, "y": 0.3, "z": 2.0, "strength": 40, "open": 60}],
 "tree": [{"Light": 1}, {"Light": 2}]}
EDIT
    start_x
    (cd "$src" && TESSARY_DATA=$work/data TESSARY_SHOT=$work/shot.png TESSARY_EXPORT=frames TESSARY_EXPORT_FRESH=1 \
        exec timeout 240 "$exe" "$work/photos/room.jpg") &
    app_pid=$!
    for _ in $(seq 100); do
        win=$(xdotool search --name '^Quillmoor$' 2>/dev/null | head -1 || true)
        [[ -n $win ]] && break
        sleep 0.1
    done
    [[ -n $win ]] || fail "no window"
    xdotool windowmove "$win" 0 0
    # The export box's bar, looked for quickly, so the close comes early in the render.
    "$py" - <<'EOF_PY' || fail "the export never showed"
import subprocess, time
import numpy as np
end = time.time() + 120
while time.time() < end:
    raw = subprocess.run(["import", "-window", "root", "-crop", "700x200+450+380", "-depth", "8", "rgb:-"],
                         capture_output=True).stdout
    if len(raw) == 700 * 200 * 3:
        a = np.frombuffer(raw, np.uint8).reshape(200, 700, 3).astype(np.int32)
        track = (np.abs(a - 22).max(axis=2) <= 3).sum(axis=1)
        if track.max() >= 100:
            raise SystemExit(0)
    time.sleep(0.05)
raise SystemExit(1)
EOF_PY
    "$x_window" close Quillmoor || fail "no window to close"
    wait_text "560 420 1000 465" "Finishing the export of room.jpg" 60 || { cp screen.png "${QM_KEEP_SHOT:-/dev/null}" 2>/dev/null || true; fail "the window does not say what is finishing"; }
    cp screen.png finishing.png
    if [[ -n ${QM_KEEP_SHOT:-} ]]; then cp finishing.png "$QM_KEEP_SHOT"; fi
    "$py" - finishing.png <<'EOF_PY' || fail "the finishing box lost the export's bar"
import sys
import numpy as np
from PIL import Image
a = np.asarray(Image.open(sys.argv[1]).convert("RGB"), np.int32)[380:580, 450:1150]
filled = (a[:, :, 0] > 180) & (a[:, :, 1] > 130) & (a[:, :, 2] < 60)
track = np.abs(a - 22).max(axis=2) <= 3
y = int(filled.sum(axis=1).argmax())
n = int(filled[y].sum())
t = int(track[y].sum())
print("finishing box: %d filled points in the bar's row, %d of its track" % (n, t))
# The bar, 380 points wide, filled as far as the render has come.
assert n >= 10 and 300 <= n + t <= 400, (n, t)
EOF_PY
    # Under the bar: "About 40 seconds left", "A few seconds left" or "Working out the time left…".
    "$py" "$shot_check" text finishing.png 560 480 1000 510 "left" "Close again to quit now." >/dev/null ||
        fail "the finishing box does not say the time left"
    wait "$app_pid" || fail "Quillmoor ended with $?"
    [[ -s photos/Relit/room_relit.jpg ]] || fail "no exported file"
    [[ ! -e shot.png ]] || fail "the window stayed open after the export was written"
    ;;
startup)
    # Not a test: figures for the time from start to the first frame that shows something. A
    # script step at 0 s plays in that frame, and the screenshot follows 4 s of quiet later, so the
    # screenshot file's time less the start time less 4 s is the start-up time (plus one frame and
    # the PNG encoding). The X server is started beforehand, so its start is not counted.
    start_service
    agree
    prepared_photo a
    make_photo photos/b.jpg
    printf '{\n  "folder": "%s"\n}' "$work/photos" >data/settings.json
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>dpy.txt 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 50); do [[ -s dpy.txt ]] && break; sleep 0.1; done
    [[ -s dpy.txt ]] || fail "no X server"
    dpy=:$(cat dpy.txt)
    printf '0.0 move 5 950\n' >script.txt
    for what in browser photo; do
        for i in 1 2 3 4 5; do
            rm -f shot.png data/session.json
            args=()
            [[ $what == photo ]] && args=("$work/photos/a.jpg")
            t0=$(date +%s.%N)
            (cd "$src" && DISPLAY=$dpy TESSARY_DATA=$work/data TESSARY_SHOT=$work/shot.png \
                TESSARY_SCRIPT=$work/script.txt timeout 60 "$exe" "${args[@]}") || fail "Quillmoor ended with $?"
            t1=$(date +%s.%N)
            shot=$(stat -c %.9Y shot.png)
            python3 -c "import sys; t0, s, t1 = map(float, sys.argv[1:]); print('$what run $i: first frame %.3f s, whole run %.3f s' % (s - t0 - 4.0, t1 - t0))" "$t0" "$shot" "$t1"
        done
    done
    ;;
large0 | large1 | large3)
    # A 12 MP photo with maps made by the development engine, opened with 0, 1 or 3 lights: the
    # screenshot shows the whole photo in every row of its rectangle, never a band of it.
    start_service
    agree
    prepared_photo large 4000x3000
    w=photos/.tessary/large.jpg
    case $case_name in
    large0) lights='' tree='' ;;
    large1)
        lights='{"id": 1, "name": "Lamp", "x": 0.5, "y": 0.45, "z": 1.5, "strength": 60}'
        tree='{"Light": 1}'
        ;;
    large3)
        lights='{"id": 1, "name": "Lamp", "x": 0.3, "y": 0.4, "z": 1.5, "strength": 55},
          {"id": 2, "name": "Warm", "x": 0.7, "y": 0.5, "z": 1.2, "strength": 50, "kelvin": 2700},
          {"id": 3, "name": "Rim", "x": 0.5, "y": 0.2, "z": 2.5, "strength": 45, "shadows": false}'
        tree='{"Light": 1}, {"Light": 2}, {"Light": 3}'
        ;;
    esac
    printf '{"lights": [%s], "tree": [%s]}\n' "$lights" "$tree" >"$w/edit.json"
    run_app "$work/photos/large.jpg"
    # The 4:3 picture fits the central area of the 1600 x 960 window: 1043 x 782 points from (208, 106).
    if [[ $case_name == large0 ]]; then
        "$py" "$shot_check" photo shot.png photos/large.jpg 208 106 1043 782 || fail "the photo is not shown"
        "$py" "$shot_check" rows shot.png photos/large.jpg 208 106 1043 782 || fail "part of the photo is missing"
    else
        "$py" "$shot_check" rows shot.png photos/large.jpg 208 106 1043 782 lit || fail "part of the photo is missing"
    fi
    ;;
close_twice_maps)
    # The same for a paid maps job: signed in through the browser, "Make maps (5 tokens)" starts
    # it; the engine makes the maps only once the test says so. Closed twice, the window quits at
    # once; the job goes on, charges the tokens and writes maps.bin, and then nothing is left.
    [[ -x $x_window ]] || fail "no x_window tool"
    start_service
    agree
    make_photo photos/room.jpg
    w=photos/.tessary/room.jpg
    mkdir -p "$w"
    "$py" "$src/engine/engine.py" prepare photos/room.jpg "$w" >/dev/null
    mkdir -p bin
    held_engine maps Waiting
    # The web browser the program opens pages with writes their addresses down.
    printf '#!/bin/sh\necho "$1" >>"%s/data/opened.txt"\n' "$work" >bin/xdg-open
    chmod +x bin/xdg-open
    plain_x
    (cd "$src" && PATH=$work/bin:$PATH TESSARY_DATA=$work/data exec timeout 180 "$work/app/bin/Quillmoor" \
        "$work/photos/room.jpg") &
    app_pid=$!
    wait_text "1275 274 1412 298" "Make maps (5 tokens)" 60 "+ Add light" ||
        { cp screen.png "${QM_KEEP_SHOT:-/dev/null}" 2>/dev/null || true; fail "the prepared photo never offered its maps"; }
    # "Sign in", "Sign in with your browser", the browser's part, "Close" on the buy window that
    # follows, then "Make maps (5 tokens)".
    xdotool mousemove 1457 17 click 1
    sleep 1.5
    xdotool mousemove 557 505 click 1
    sign_in_as_browser
    sleep 1.5
    xdotool mousemove 1138 333 click 1
    sleep 0.5
    xdotool mousemove 1342 286 click 1
    for _ in $(seq 600); do ls pids/grandchild-* >/dev/null 2>&1 && break; sleep 0.1; done
    ls pids/grandchild-* >/dev/null 2>&1 || fail "the maps job never reached the engine"
    sleep 0.3  # the grandchild has set its signal handling by now
    "$x_window" close Quillmoor || fail "no window to close"
    sleep 1.5
    kill -0 "$app_pid" 2>/dev/null || fail "the window closed with the maps job on its way"
    close_again_quits
    [[ ! -e $w/maps.bin ]] || fail "the maps were made before the engine went on"
    touch go
    for _ in $(seq 600); do [[ -s $w/maps.bin ]] && break; sleep 0.1; done
    [[ -s $w/maps.bin ]] || fail "the maps job left to finish made no maps"
    nothing_left
    none_of_ours_left
    # The service charged the maps it made.
    tokens=$(curl -sS --noproxy '*' "$TESSARY_SERVER/_dev/state" | "$py" -c 'import json,sys;print(json.load(sys.stdin)["accounts"]["e2e@example.com"]["tokens"])')
    [[ $tokens -lt 50 ]] || fail "no tokens were charged for the maps ($tokens left)"
    ;;
close_export | close_twice)
    # The window is asked to close (as its close button does) while the engine writes an export,
    # which it does only once the test says so, with a grandchild of its own that ignores SIGTERM
    # in a session of its own. Closed once, the window stays until the export is written and then
    # closes by itself; closed twice, it quits at once and the engine is left to write the export
    # all the same. Either way nothing is left once the export is written.
    [[ -x $x_window ]] || fail "no x_window tool"
    start_service
    agree
    prepared_photo room
    w=photos/.tessary/room.jpg
    cat >"$w/edit.json" <<'EDIT'
{"lights": [{"id": 1, "name": "Lamp", "x": 0.5, "y": 0.5, "z": 1.5, "strength": 60}],
 "tree": [{"Light": 1}]}
EDIT
    held_engine export Writing
    start_x
    (cd "$src" && TESSARY_DATA=$work/data TESSARY_SHOT=$work/shot.png TESSARY_EXPORT=1 \
        exec timeout 120 "$work/app/bin/Quillmoor" "$work/photos/room.jpg") &
    app_pid=$!
    for _ in $(seq 1200); do ls pids/grandchild-* >/dev/null 2>&1 && break; sleep 0.1; done
    ls pids/grandchild-* >/dev/null 2>&1 || fail "the export never reached the engine"
    sleep 0.3  # the grandchild has set its signal handling by now
    "$x_window" close Quillmoor || fail "no window to close"
    # Time enough for the window to close, were it to.
    sleep 1.5
    kill -0 "$app_pid" 2>/dev/null || fail "the window closed with the export on its way"
    "$x_window" exists Quillmoor || fail "the window is gone with the export on its way"
    if [[ $case_name == close_export ]]; then
        touch go
        wait "$app_pid" || fail "Quillmoor ended with $?"
        [[ -s photos/Relit/room_relit.jpg ]] || fail "no exported file"
        [[ ! -e shot.png ]] || fail "the window stayed open after the export was written"
    else
        close_again_quits
        [[ ! -e photos/Relit/room_relit.jpg ]] || fail "the export was written before the engine went on"
        touch go
        for _ in $(seq 300); do [[ -s photos/Relit/room_relit.jpg ]] && break; sleep 0.1; done
        [[ -s photos/Relit/room_relit.jpg ]] || fail "the export left to finish was never written"
        "$py" -c "import sys; from PIL import Image; Image.open(sys.argv[1]).load()" photos/Relit/room_relit.jpg ||
            fail "the export left to finish is not a whole picture"
    fi
    nothing_left
    # Nor a process of the program's own (the one that read the engine's output in its place).
    none_of_ours_left
    ! ls "$w"/layers_*.bin >/dev/null 2>&1 || fail "the layers file was left behind"
    grep -q "\"$work/photos/room.jpg\"" data/session.json || fail "session.json lacks the photo"
    ;;
hostile)
    # Pipes and /dev/zero in the places of the program's files, a .tessary linked to another disk
    # on purpose, and files of the user's own that look like temporaries, in Relit and beside the
    # photo: the window shows the photo within seconds in bounded memory, the linked folder takes
    # the export's files, and the user's files stay as they were.
    agree
    prepared_photo room
    prepared_photo pipe
    prepared_photo zero
    mkdir -p disk photos/Relit
    mv photos/.tessary disk/tessary
    ln -s "$work/disk/tessary" photos/.tessary
    printf '%s' '{"lights": [{"id": 1, "name": "Lamp", "x": 0.5, "y": 0.5, "z": 1.5, "strength": 60}], "tree": [{"Light": 1}]}' \
        >disk/tessary/room.jpg/edit.json
    mkfifo disk/tessary/pipe.jpg/edit.json
    ln -s /dev/zero disk/tessary/zero.jpg/edit.json
    ln -s /dev/zero data/settings.json
    users=(photos/Relit/.IMG_2041.JPG.2019.part photos/Relit/.budget.2023.part photos/.IMG_2041.JPG.2019.part
           disk/tessary/room.jpg/.thesis.2024.part)
    for f in "${users[@]}"; do
        echo "the user's own" >"$f"
        touch -d '3 hours ago' "$f"
    done
    printf '#!/bin/sh\nexec /usr/bin/time -o %s -f %%M %s "$@"\n' "$work/rss.txt" "$exe" >timed.sh
    chmod +x timed.sh
    real_exe=$exe
    exe=$work/timed.sh
    started=$(date +%s%3N)
    app_timeout=90 TESSARY_EXPORT=1 run_app "$work/photos/room.jpg" "$work/photos/pipe.jpg" "$work/photos/zero.jpg"
    took=$(($(date +%s%3N) - started))
    rss=$(tail -1 rss.txt)
    echo "photos opened, exported and shot in $took ms; peak memory $((rss / 1024)) MiB"
    ((rss < 3 * 1024 * 1024)) || fail "the program took $((rss / 1024)) MiB"
    [[ -s photos/Relit/room_relit.jpg ]] || fail "no export through the linked .tessary: $(ls -a photos/Relit)"
    ! ls disk/tessary/room.jpg/layers_*.bin >/dev/null 2>&1 || fail "a layers file was left behind"
    for f in "${users[@]}"; do
        [[ $(cat "$f") == "the user's own" ]] || fail "the user's $f was touched"
    done
    [[ -p disk/tessary/pipe.jpg/edit.json || -p disk/tessary/pipe.jpg/edit.json.unreadable ]] ||
        fail "the pipe in edit.json's place went"
    [[ -n ${QM_KEEP_SHOT:-} ]] && cp shot.png "${QM_KEEP_SHOT%.png}_photos.png"
    # The same without photos on the command line: session.json a pipe, settings.json /dev/zero.
    rm -f shot.png
    rm -f data/session.json
    mkfifo data/session.json
    started=$(date +%s%3N)
    app_timeout=60 run_app
    echo "started with a pipe for session.json in $(($(date +%s%3N) - started)) ms; peak memory $(($(tail -1 rss.txt) / 1024)) MiB"
    # And the terms' and the account's files pipes too: the terms are asked for again.
    rm -f shot.png data/agreed.json
    mkfifo data/agreed.json data/account.bin
    app_timeout=60 run_app "$work/photos/room.jpg"
    exe=$real_exe
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
echo "passed: $case_name"
