#!/usr/bin/env bash
# Sets up what is missing, builds Quillmoor, starts the development service on a free loopback
# port (unless TESSARY_SERVER is set), then runs Quillmoor on the given photos or folders, or on
# the "photos" folder beside the engine when none are given.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/tools/setup.sh"
bash "$here/tools/make_venv.sh"
build=${QM_BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target Quillmoor -j "$(nproc)"

svc_pid=""
svc_out=""
cleanup() {
  if [[ -n $svc_pid ]]; then kill "$svc_pid" 2>/dev/null || true; fi
  if [[ -n $svc_out ]]; then rm -f "$svc_out"; fi
}
trap cleanup EXIT

if [[ -z ${TESSARY_SERVER:-} ]]; then
  data=${TESSARY_DATA:-${LOCALAPPDATA:-${XDG_DATA_HOME:-$HOME/.local/share}}/Quillmoor}
  mkdir -p "$data"
  svc_out=$(mktemp)
  # The service keeps its pretend accounts in the data folder, so a sign-in lasts across runs.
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

args=("$@")
if ((${#args[@]} == 0)) && [[ ! -d $here/photos ]]; then
  bash "$here/tools/sample_photos.sh" || true
fi
if ((${#args[@]} == 0)) && [[ -d $here/photos ]]; then
  args=("$here/photos")
fi
"$build/Quillmoor" "${args[@]}"
