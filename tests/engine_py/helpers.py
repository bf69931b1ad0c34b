# Shared pieces of the engine and service tests: running the engine, starting the service,
# and making small pictures with Pillow.
import json
import os
import struct
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ENGINE = os.path.join(ROOT, "engine", "engine.py")
SERVICE = os.path.join(ROOT, "tools", "dev_service.py")
PYTHON = sys.executable
WORDS = ("PROGRESS", "ERROR", "DONE")


class Run:
    def __init__(self, proc):
        self.rc = proc.returncode
        self.out = proc.stdout.decode("utf-8")
        self.err = proc.stderr.decode("utf-8", "replace")
        self.lines = self.out.split("\n")
        assert self.lines[-1] == "", "output must end with a line feed: %r" % self.out
        self.lines = self.lines[:-1]

    def words(self):
        return [line.split(" ", 1)[0] for line in self.lines]

    def texts(self, word):
        return [line.split(" ", 1)[1] for line in self.lines if line.split(" ", 1)[0] == word]

    @property
    def done(self):
        d = self.texts("DONE")
        return d[-1] if d else None

    @property
    def error(self):
        e = self.texts("ERROR")
        return e[-1] if e else None


def run_engine(*args, env=None, timeout=120, umask=-1):
    e = dict(os.environ)
    e.pop("TESSARY_SERVER", None)
    e.pop("TESSARY_KEY", None)
    e["PYTHONDONTWRITEBYTECODE"] = "1"
    if env:
        e.update(env)
    proc = subprocess.run([PYTHON, ENGINE] + [str(a) for a in args], env=e, umask=umask,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return Run(proc)


def assert_protocol(test, run):
    """Every line is a protocol line, and exactly one DONE or ERROR ends the run."""
    for line in run.lines:
        test.assertIn(" ", line, line)
        test.assertIn(line.split(" ", 1)[0], WORDS, line)
        test.assertNotIn("\r", line)
    finals = [w for w in run.words() if w in ("DONE", "ERROR")]
    test.assertEqual(len(finals), 1, run.out)
    test.assertEqual(run.words()[-1], finals[0], run.out)


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def read_header(path):
    with open(path, "rb") as f:
        return struct.unpack("<II", f.read(8))


def no_temp_files(test, folder):
    for dirpath, _dirs, names in os.walk(folder):
        for n in names:
            test.assertFalse(n.endswith(".part") or ".part" in n and n.startswith("."),
                             os.path.join(dirpath, n))


def scene_picture(w, h, bush=True):
    """A small scene: sky, ground, a warm box and (unless told) a green bush, with some grain."""
    import numpy as np
    from PIL import Image
    rng = np.random.default_rng(7)
    y = np.linspace(0, 1, h)[:, None, None]
    img = np.where(y < 0.45, [110, 160, 230], [120, 100, 70]) * np.ones((h, w, 3))
    img[int(h * 0.4):int(h * 0.8), int(w * 0.2):int(w * 0.45)] = [200, 120, 60]
    if bush:
        img[int(h * 0.5):int(h * 0.9), int(w * 0.6):int(w * 0.85)] = [40, 140, 40]
    img += rng.normal(0, 4, img.shape)
    return Image.fromarray(np.clip(img, 0, 255).astype(np.uint8), "RGB")


class Service:
    """A development service of its own, on a free port, ended with the test."""

    def __init__(self, *flags):
        self.proc = subprocess.Popen([PYTHON, SERVICE, "--stdin-lifeline"] + list(flags),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.first_line = self.proc.stdout.readline().decode("ascii")
        self.port = int(self.first_line.split()[1])
        self.base = "http://127.0.0.1:%d" % self.port

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()

    def request(self, method, path, body=None, key=None, headers=None, form=None, timeout=20):
        """(status, body bytes, response headers); never follows redirects."""
        data = None
        h = {"X-App-Version": "0.2.0"}
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode("utf-8")
            h["Content-Type"] = "application/json"
        if form is not None:
            data = urllib.parse.urlencode(form).encode("ascii")
            h["Content-Type"] = "application/x-www-form-urlencoded"
        if key:
            h["Authorization"] = "Bearer " + key
        h.update(headers or {})
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=h)
        opener = urllib.request.build_opener(NoRedirect, urllib.request.ProxyHandler({}))
        try:
            with opener.open(req, timeout=timeout) as r:
                return r.status, r.read(), r.headers
        except urllib.error.HTTPError as e:
            return e.code, e.read(), e.headers

    def json(self, method, path, body=None, key=None):
        status, data, _ = self.request(method, path, body=body, key=key)
        return status, (json.loads(data) if data else None)

    def control(self, path, body):
        status, value = self.json("POST", "/_dev/" + path, body)
        assert status == 200, (status, value)
        return value

    def account(self, email="test@example.invalid", **fields):
        fields["email"] = email
        return self.control("account", fields).get("token")


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


def temp_dir(test):
    d = tempfile.TemporaryDirectory(prefix="qm-dev-")
    test.addCleanup(d.cleanup)
    return d.name


# --- the raw developers photographers open exports with, at their defaults

def tiff16(path):
    """Pixels of a TIFF (8 or 16 bits) as float32 0..1, read by ImageMagick, not by the engine."""
    import re
    import numpy as np
    out = subprocess.run(["convert", "-quiet", path + "[0]", "-depth", "16", "ppm:-"],
                         capture_output=True, check=True, timeout=300).stdout
    m = re.match(rb"P6\s+(?:#[^\n]*\n\s*)*(\d+)\s+(\d+)\s+(\d+)\s", out)
    w, h, peak = (int(v) for v in m.groups())
    return np.frombuffer(out, ">u2" if peak > 255 else "u1", count=w * h * 3,
                         offset=m.end()).reshape(h, w, 3).astype(np.float32) / peak


def develop(reader, photo, folder):
    """The photo developed by a raw developer at its defaults, as 16-bit sRGB read back as
    float32 0..1: "darktable" (darktable-cli), "libraw" (dcraw_emu -W, no automatic
    brightening), "rawtherapee" (rawtherapee-cli, its neutral profile) or "rawtherapee-default"
    (with the default profile its window applies to a new RAW)."""
    name = os.path.basename(photo)
    out = os.path.join(folder, "%s-%s.tif" % (reader, name))
    env = dict(os.environ)
    if reader == "darktable":
        conf = os.path.join(folder, "darktable-conf")
        os.makedirs(conf, exist_ok=True)
        args = ["darktable-cli", photo, out, "--core", "--configdir", conf,
                "--cachedir", conf, "--conf", "plugins/imageio/format/tiff/bpp=16"]
    elif reader == "libraw":
        args = ["dcraw_emu", "-W", "-6", "-T", "-Z", out, photo]
    else:
        home = os.path.join(folder, "rawtherapee-home")
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"))
        args = ["rawtherapee-cli", "-q", "-o", out, "-t", "-b16", "-Y"] + \
            (["-d"] if reader == "rawtherapee-default" else []) + ["-c", photo]
    run = subprocess.run(args, capture_output=True, timeout=600, env=env,
                         stdin=subprocess.DEVNULL)
    assert run.returncode == 0 and os.path.exists(out), \
        (reader, run.stdout.decode("utf-8", "replace")[-2000:],
         run.stderr.decode("utf-8", "replace")[-2000:])
    return tiff16(out)


def luma(rgb):
    """Mean luma of sRGB-encoded pixels."""
    import numpy as np
    return float((rgb[..., :3] @ np.array([0.2126, 0.7152, 0.0722], np.float32)).mean())
