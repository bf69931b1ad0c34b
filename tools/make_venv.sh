#!/usr/bin/env bash
# Makes engine/.venv (Debian's python3 with its numpy and Pillow) when it is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
venv="$here/engine/.venv"
if [[ ! -x "$venv/bin/python" ]]; then
  /usr/bin/python3 -m venv --system-site-packages "$venv"
fi
"$venv/bin/python" -c "import numpy, PIL" 2>/dev/null || {
  echo "engine/.venv cannot import numpy and Pillow; install python3-numpy and python3-pil." >&2
  exit 1
}
