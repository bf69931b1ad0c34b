#!/usr/bin/env bash
# Sets up what is missing, builds Quillmoor, starts the development service (unless
# TESSARY_SERVER is set) on the port it used last time for this data folder, so a sign-in lasts
# across runs, then runs Quillmoor on the given photos or folders. Given none, Quillmoor restores
# the last session, or opens the "photos" folder beside the engine when there is none to restore.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
say() { printf 'run.sh: %s\n' "$*"; }
say "Checking the Debian packages…"
bash "$here/tools/setup.sh"
say "Checking the engine's Python environment…"
bash "$here/tools/make_venv.sh"
build=${QM_BUILD_DIR:-$here/build}
say "Configuring the build in $build…"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
say "Building Quillmoor…"
cmake --build "$build" --target Quillmoor -j "$(nproc)"

svc_pid=""
svc_out=""
cleanup() {
  if [[ -n $svc_pid ]]; then kill "$svc_pid" 2>/dev/null || true; fi
  if [[ -n $svc_out ]]; then rm -f "$svc_out"; fi
}
trap cleanup EXIT

# The program's data folder, found as it finds it (a relative XDG_DATA_HOME does not count).
xdg_data=${XDG_DATA_HOME:-}
[[ $xdg_data == /* ]] || xdg_data=$HOME/.local/share
data=${TESSARY_DATA:-${LOCALAPPDATA:-$xdg_data}/Quillmoor}

if [[ -z ${TESSARY_SERVER:-} ]]; then
  say "Starting the development service…"
  mkdir -p "$data"
  svc_out=$(mktemp)
  # The service keeps its pretend accounts and its port in the data folder: the program keeps
  # its saved key only for the same address, so together they keep a sign-in across runs.
  python3 "$here/tools/dev_service.py" --port 0 --state "$data/dev-service.json" >"$svc_out" &
  svc_pid=$!
  port=""
  for _ in $(seq 100); do
    port=$(awk '/^PORT /{print $2}' "$svc_out")
    [[ -n $port ]] && break
    sleep 0.1
  done
  if [[ -z $port ]]; then
    echo "The development service did not start." >&2
    exit 1
  fi
  export TESSARY_SERVER=http://127.0.0.1:$port
fi

# Quillmoor restores the last session by itself when it is given no photos. 0: session.json
# lists photos; 1: there is none, or it lists none; 2: it could not be read here, and Quillmoor
# is left to judge it rather than have the sample photos replace it.
session_state() {
  [[ -f $data/session.json ]] || return 1
  python3 - "$data/session.json" <<'EOF_PY' 2>/dev/null
import json, sys
try:
    session = json.load(open(sys.argv[1], encoding="utf-8"))
except (OSError, ValueError):
    sys.exit(2)
photos = session.get("photos") if isinstance(session, dict) else None
sys.exit(0 if isinstance(photos, list) and photos else 1)
EOF_PY
}

args=("$@")
if ((${#args[@]} == 0)); then
  state=0
  session_state || state=$?
  if ((state == 0)); then
    say "Restoring the last session…"
  elif ((state == 2)); then
    say "The last session could not be read here; Quillmoor decides what to open."
  else
    if [[ ! -d $here/photos ]]; then
      say "Copying the sample photos…"
      bash "$here/tools/sample_photos.sh" || true
    fi
    if [[ -d $here/photos ]]; then
      args=("$here/photos")
    fi
  fi
fi
say "Starting Quillmoor…"
"$build/Quillmoor" "${args[@]}"
