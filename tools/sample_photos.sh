#!/usr/bin/env bash
# Fills the "photos" folder beside the engine, where the browser looks first, with a few real
# photos that Debian packages ship, and credits them. No photo is kept in the repository; the
# packages are installed by tools/setup.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dest=$here/photos
mkdir -p "$dest"
credits=$dest/CREDITS.txt
: >"$credits.part"
add() {  # package, file, name to use
    local pkg=$1 src=$2 name=$3
    [[ -f $src ]] || return 0
    [[ -e $dest/$name ]] || cp "$src" "$dest/$name"
    printf '%s: from the Debian package %s (%s); see /usr/share/doc/%s/copyright.\n' \
        "$name" "$pkg" "$(basename "$src")" "$pkg" >>"$credits.part"
}
add golang-github-rwcarlsen-goexif-dev \
    /usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/sample1.jpg throne-hall.jpg
add gdk-pixbuf-tests /usr/libexec/installed-tests/gdk-pixbuf/bug725582-testrotate.jpg river-bench.jpg
add gdk-pixbuf-tests /usr/libexec/installed-tests/gdk-pixbuf/issue70.jpg night-street.jpg
add rawtran-doc /usr/share/doc/rawtran/IMG_5952.CR2 tower-view.CR2
mv "$credits.part" "$credits"
ls "$dest"/*.jpg >/dev/null 2>&1 || { echo "No sample photos were found; open your own." >&2; exit 1; }
