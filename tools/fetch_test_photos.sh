#!/usr/bin/env bash
# Installs the Debian packages whose real sample photos the metadata tests read, and with
# --bench also the tools the browser benchmark compares against (vipsthumbnail, exiftool).
# Already installed packages are only checked with dpkg, so a warm run is quick.
set -euo pipefail
pkgs=(golang-github-rwcarlsen-goexif-dev gdk-pixbuf-tests checkit-tiff rawtran-doc)
if [[ "${1:-}" == "--bench" ]]; then
  pkgs+=(libvips-tools libimage-exiftool-perl)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
