# The development service's update list and archives: /api/release (the signed list) and
# /release/<name>.zip with Range support, made by dev_release.py for the service's own address.
import os
import re
import threading

import dev_release

PATHS = {"/release/%s.zip" % n: n for n in ("app",) + dev_release.PART_NAMES}
_lock = threading.Lock()
RANGE_RE = re.compile(r"bytes=(\d+)-$")


def add_arguments(parser):
    parser.add_argument("--release-dir", help="folder for the signed development release (made on first use)")
    parser.add_argument("--release-key-file",
                        help="key seed file for the release (made when missing; keep it out of the repository)")
    parser.add_argument("--release-app-version", default=dev_release.APP_VERSION,
                        help="version of the app in the release")


class _Answer:
    """What the service sends: the same fields as its own answers."""

    def __init__(self, status, body, ctype, headers):
        self.status = status
        self.body = body
        self.ctype = ctype
        self.headers = headers or []


def _answer(status, body=b"", ctype="application/json", headers=None):
    return _Answer(status, body, ctype, headers)


def _folder(req):
    """The release folder, made again when it was made for another address."""
    args = getattr(req.state, "args", None)
    folder = getattr(args, "release_dir", None)
    if not folder:
        return None
    with _lock:
        stamp = os.path.join(folder, "base_url.txt")
        current = None
        if os.path.exists(stamp):
            with open(stamp) as f:
                current = f.read()
        if current != req.state.base_url or not os.path.exists(os.path.join(folder, "release.json")):
            key_file = getattr(args, "release_key_file", None)
            key = dev_release.SigningKey.from_file(key_file) if key_file else dev_release.SigningKey()
            dev_release.build_release(folder, req.state.base_url, key, args.release_app_version)
            with open(stamp, "w") as f:
                f.write(req.state.base_url)
    return folder


def api_release(req):
    folder = _folder(req)
    if folder is None:
        return _answer(404, b'{"error":"No release here."}')
    with open(os.path.join(folder, "release.json"), "rb") as f:
        return _answer(200, f.read())


def release_file(req):
    folder = _folder(req)
    name = PATHS.get(req.path)
    if folder is None or name is None:
        return _answer(404, b'{"error":"Not here."}')
    with open(os.path.join(folder, name + ".zip"), "rb") as f:
        data = f.read()
    m = RANGE_RE.match(req.handler.headers.get("Range", "") or "")
    if m:
        start = int(m.group(1))
        if start >= len(data):
            return _answer(416, b"", "application/zip", [("Content-Range", "bytes */%d" % len(data))])
        return _answer(206, data[start:], "application/zip",
                       [("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))])
    return _answer(200, data, "application/zip")


ROUTES = {("GET", "/api/release"): api_release}
ROUTES.update({("GET", p): release_file for p in PATHS})
