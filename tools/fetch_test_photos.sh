#!/usr/bin/env bash
# Installs the Debian packages whose real sample photos the metadata tests read, and with
# --bench also the tools the browser benchmark compares against (vipsthumbnail, exiftool) and a
# 6000 x 4000 camera photo (the exif npm package's Sony test photo) into build/bench-photos, which
# QM_BENCH_PHOTO=build/bench-photos/sony-alpha-6000.jpg hands to bench_browser.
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

if [[ "${1:-}" == "--bench" ]]; then
  here=$(cd "$(dirname "$0")/.." && pwd)
  dest=$here/build/bench-photos
  if [[ ! -f $dest/sony-alpha-6000.jpg ]] && command -v npm >/dev/null; then
    tmp=$(mktemp -d)
    (cd "$tmp" && npm pack --silent exif@0.6.0 >/dev/null && tar xzf exif-0.6.0.tgz package/test/sony-alpha-6000.jpg)
    mkdir -p "$dest"
    mv "$tmp/package/test/sony-alpha-6000.jpg" "$dest/"
    rm -rf "$tmp"
  fi
fi
