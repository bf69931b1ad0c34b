#!/usr/bin/env bash
# The program ends while engines it started are running or have left processes behind: within
# 2 s of the window closing no engine process is left, nor anything an engine started (a
# grandchild that ignores SIGTERM, one that left every group with setsid, ones left by an engine
# that has ended). engine_exit_e2e.sh EXE SOURCE_DIR X_WINDOW CASE
#   thumb:   the browser's thumbnail run of a picture the program cannot read; its engine ends at
#            once and leaves its children; the test screenshot closes the window.
#   prepare: a photo whose prepare never ends; the window is asked to close as its close button
#            does, and closes at once (a prepare is done again at the next start).
set -euo pipefail
exe=$1
src=$2
x_window=$3
case_name=$4
work=$(mktemp -d /tmp/qm_exit_e2e_XXXXXX)
xvfb_pid=""
cleanup() {
    for f in "$work"/pids/*; do [[ -e $f ]] && kill -9 "$(cat "$f")" 2>/dev/null || true; done
    if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir -p data photos pids app/bin app/engine/.venv/bin
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# A copy of the program beside an engine that starts a grandchild ignoring SIGTERM and one in a
# session of its own, then hangs, or (thumb) ends at once leaving both.
cp "$exe" app/bin/Quillmoor
ln -s /usr/bin/python3 app/engine/.venv/bin/python
cat >app/engine/engine.py <<EOF_ENGINE
import os, subprocess, sys, time
def note(kind, pid):
    open("$work/pids/%s-%d" % (kind, pid), "w").write(str(pid))
note("engine", os.getpid())
code = "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\ntime.sleep(600)\n"
note("grandchild", subprocess.Popen([sys.executable, "-c", code]).pid)
note("setsid", subprocess.Popen([sys.executable, "-c", code], start_new_session=True).pid)
if sys.argv[1] != "thumb":
    time.sleep(600)
EOF_ENGINE
printf '{\n  "terms": "1",\n  "privacy": "1",\n  "at": 1\n}' >data/agreed.json

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>dpy.txt 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 50); do [[ -s dpy.txt ]] && break; sleep 0.1; done
[[ -s dpy.txt ]] || fail "no X server"
export DISPLAY=:$(cat dpy.txt)

started() { ls pids/setsid-* >/dev/null 2>&1; }
case $case_name in
thumb)
    # A picture the program's own decoders cannot read, so the browser asks the engine for it.
    printf 'not really a JPEG' >photos/broken.jpg
    printf '{\n  "folder": "%s"\n}' "$work/photos" >data/settings.json
    (cd "$src" && TESSARY_DATA=$work/data TESSARY_SHOT=$work/shot.png TESSARY_SERVER=http://127.0.0.1:9 \
        timeout 120 "$work/app/bin/Quillmoor") || fail "Quillmoor ended with $?"
    [[ -s shot.png ]] || fail "no screenshot"
    # The screenshot is saved just before the window closes.
    closed=$(stat -c %.3Y shot.png | tr -d .)
    ;;
prepare)
    printf 'not really a JPEG' >photos/p.jpg
    (cd "$src" && TESSARY_DATA=$work/data TESSARY_SHOT=$work/shot.png TESSARY_SERVER=http://127.0.0.1:9 \
        exec timeout 120 "$work/app/bin/Quillmoor" "$work/photos/p.jpg") &
    app=$!
    for _ in $(seq 600); do started && break; sleep 0.1; done
    started || fail "the engine was never started"
    sleep 0.3  # the grandchildren have set their signal handling by now
    closed=$(date +%s%3N)
    "$x_window" close Quillmoor || fail "no window to close"
    wait "$app" || fail "Quillmoor ended with $?"
    [[ ! -e shot.png ]] || fail "the window was closed by the test screenshot, not by the close request"
    ;;
*)
    fail "unknown case $case_name"
    ;;
esac
ls pids/engine-* >/dev/null 2>&1 || fail "the engine was never started"

alive() {  # a process that exists and is not a zombie
    local state
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
    [[ -n $state && $state != Z && $state != X ]]
}
left=""
# Allow the adopted grandchildren a moment to be reaped (2 s at most).
for _ in $(seq 40); do
    left=""
    for f in pids/*; do
        if alive "$(cat "$f")"; then left+=" $(basename "$f")"; fi
    done
    [[ -z $left ]] && break
    sleep 0.05
done
now=$(date +%s%3N)
[[ -z $left ]] || fail "still running 2 s after the program ended:$left"
echo "no engine process left $((now - closed)) ms after the window closed ($(ls pids | wc -l) were started)"
