#!/usr/bin/env bash
# The program closes its window while an engine it started is still running (a thumbnail run of
# an engine that never answers, with a grandchild that ignores SIGTERM): within 2 s of the
# window closing no engine process is left. engine_exit_e2e.sh EXE SOURCE_DIR
set -euo pipefail
exe=$1
src=$2
work=$(mktemp -d /tmp/qm_exit_e2e_XXXXXX)
cleanup() {
    for f in "$work"/pids/*; do [[ -e $f ]] && kill -9 "$(cat "$f")" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir -p data photos pids app/bin app/engine/.venv/bin
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# A copy of the program beside an engine that hangs in every run.
cp "$exe" app/bin/Quillmoor
ln -s /usr/bin/python3 app/engine/.venv/bin/python
cat >app/engine/engine.py <<EOF_ENGINE
import os, subprocess, sys, time
open("$work/pids/engine-%d" % os.getpid(), "w").write(str(os.getpid()))
code = "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\ntime.sleep(600)\n"
p = subprocess.Popen([sys.executable, "-c", code])
open("$work/pids/grandchild-%d" % p.pid, "w").write(str(p.pid))
time.sleep(600)
EOF_ENGINE

# A picture the program's own decoders cannot read, so the browser asks the engine for it.
printf 'not really a JPEG' >photos/broken.jpg
printf '{\n  "folder": "%s"\n}' "$work/photos" >data/settings.json
printf '{\n  "terms": "1",\n  "privacy": "1",\n  "at": 1\n}' >data/agreed.json

(cd "$src" && TESSARY_DATA=$work/data TESSARY_SHOT=$work/shot.png TESSARY_SERVER=http://127.0.0.1:9 timeout 120 \
    xvfb-run -a -s "-screen 0 1920x1080x24" "$work/app/bin/Quillmoor") || fail "Quillmoor ended with $?"
[[ -s shot.png ]] || fail "no screenshot"
# The screenshot is saved just before the window closes.
closed=$(stat -c %.3Y shot.png | tr -d .)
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
[[ -z $left ]] || fail "still running after the program ended:$left"
echo "no engine process left $((now - closed)) ms after the window closed ($(ls pids | wc -l) were started)"
