#!/usr/bin/env python3
"""From launch to the photo on screen, Quillmoor against feh, as a user sees it.

    startup_vs_feh.py QUILLMOOR PHOTO [ROUNDS] [--export]

Runs an X server of its own (Xvfb, 1920 x 1080) and, round after round, starts feh and Quillmoor
on the photo in turn (the order alternating), each fresh. A band of the screen across the
window's middle is read every few milliseconds; the photo is on screen once the band matches,
in all but 3 % of its pixels, the band of a settled screen of the same program (taken in a
warm-up run of each). Prints each run's time and the process's peak memory (VmHWM) when the
photo shows and 3 s later, then the medians. With --export, Quillmoor alone runs its export hook
in test mode (window off screen; the photo's edit.json needs a light), and each round prints the
window process's peak memory while it shows and exports the photo. QM_STARTUP_SHOTS=DIR keeps the screen as it was at each detection. Run it with the
engine's venv python (numpy, Pillow) from the source folder.
"""
import ctypes
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

W, H = 1600, 960
BAND_Y, BAND_H = H // 2 - 48, 96


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class Screen:
    def __init__(self, display):
        self.x = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        for _ in range(50):
            self.dpy = self.x.XOpenDisplay(display.encode())
            if self.dpy:
                break
            time.sleep(0.1)
        if not self.dpy:
            raise SystemExit("no X display " + display)
        self.root = self.x.XDefaultRootWindow(self.dpy)

    def band(self, y=BAND_Y, h=BAND_H):
        img = self.x.XGetImage(self.dpy, self.root, 0, y, W, h, 0xFFFFFFFF, 2)  # ZPixmap
        if not img:
            return None
        im = img.contents
        buf = ctypes.string_at(im.data, im.bytes_per_line * im.height)
        a = np.frombuffer(buf, np.uint8).reshape(im.height, im.bytes_per_line // 4, 4)[:, :W, :3].copy()
        self.x.XDestroyImage(img)
        return a


def peak_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def blank(screen):
    # The previous window is gone once the band is the root's black.
    for _ in range(200):
        b = screen.band()
        if b is not None and b.max() == 0:
            return
        time.sleep(0.01)


def run(screen, argv, env, ref, settle, keep=None):
    """Seconds to the photo and the peaks (kB) then and 3 s later."""
    blank(screen)
    began = time.monotonic()
    proc = subprocess.Popen(argv, env=env, start_new_session=True, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    shown = None
    try:
        if ref is None:
            time.sleep(settle)
            return screen.band(), 0, 0
        while time.monotonic() - began < 30:
            b = screen.band()
            if b is not None and (np.abs(b.astype(np.int16) - ref).max(axis=2) > 24).mean() < 0.03:
                shown = time.monotonic() - began
                if keep:
                    # The whole window as it was then, to look at (the grab takes a few ms more).
                    from PIL import Image
                    Image.fromarray(screen.band(0, H)[:, :, ::-1]).save(keep)
                break
            time.sleep(0.002)
        at_shown = peak_kb(proc.pid)
        time.sleep(3)
        return shown, at_shown, peak_kb(proc.pid)
    finally:
        stop(proc)


def export_run(app, photo, env):
    """The export hook in test mode (the window off screen): seconds to the end and the peak (kB)."""
    shot = os.path.join(env["TESSARY_DATA"], "shot.png")
    # From zero (the window's sums forgotten), so the export worker lights it on its own device.
    e = dict(env, TESSARY_SHOT=shot, TESSARY_EXPORT="1", TESSARY_EXPORT_FRESH="1")
    began = time.monotonic()
    proc = subprocess.Popen([app, photo], env=e, start_new_session=True, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    peak = 0
    while proc.poll() is None and time.monotonic() - began < 600:
        peak = max(peak, peak_kb(proc.pid))
        time.sleep(0.02)
    took = time.monotonic() - began
    stop(proc)
    return took, peak


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    export = "--export" in sys.argv
    app, photo = os.path.abspath(args[0]), os.path.abspath(args[1])
    rounds = int(args[2]) if len(args) > 2 else 5
    keep_dir = os.environ.get("QM_STARTUP_SHOTS")  # a folder for the screen at each detection
    rfd, wfd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            pass_fds=(wfd,), stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(wfd)
    display = ":" + os.read(rfd, 16).decode().strip()
    os.close(rfd)
    data = tempfile.mkdtemp(prefix="qm_startup_")
    with open(os.path.join(data, "agreed.json"), "w") as f:
        f.write('{"terms": "1", "privacy": "1", "at": 1}')
    env = dict(os.environ, DISPLAY=display, TESSARY_DATA=data, XDG_CACHE_HOME=os.path.join(data, "cache"))
    env.pop("TESSARY_SHOT", None)
    if export:
        try:
            for r in range(rounds):
                took, peak = export_run(app, photo, env)
                print(f"round {r + 1} export in test mode: ended after {took:.1f} s, peak {peak / 1024:.0f} MB",
                      flush=True)
            print("load:", open("/proc/loadavg").read().strip())
        finally:
            os.killpg(xvfb.pid, signal.SIGTERM)
            xvfb.wait()
        return
    progs = {
        "feh": (["feh", "-.", "-x", "-g", f"{W}x{H}+0+0", photo], env),
        "quillmoor": ([app, photo], env),
    }
    try:
        screen = Screen(display)
        refs = {}
        for name, (argv, e) in progs.items():
            # Without --export the warm-up also fills the shader cache, as any earlier start has.
            # The warm-up also fills the shader cache, as any earlier start has.
            refs[name] = run(screen, argv, e, None, 12 if name == "quillmoor" else 3)[0].astype(np.int16)
        times = {n: [] for n in progs}
        peaks = {n: [] for n in progs}
        for r in range(rounds):
            order = list(progs) if r % 2 == 0 else list(reversed(progs))
            for name in order:
                argv, e = progs[name]
                keep = os.path.join(keep_dir, f"{name}_{r + 1}.png") if keep_dir else None
                t, p0, p1 = run(screen, argv, e, refs[name], 0, keep)
                times[name].append(t if t is not None else float("nan"))
                peaks[name].append(p1)
                print(f"round {r + 1} {name:9s} on screen {t if t is None else round(t, 3)} s, peak "
                      f"{p0 / 1024:.0f} MB then, {p1 / 1024:.0f} MB 3 s later", flush=True)
        med = {n: statistics.median(times[n]) for n in progs}
        for n in progs:
            print(f"median {n:9s} {med[n]:.3f} s, peak {statistics.median(peaks[n]) / 1024:.0f} MB")
        print(f"quillmoor / feh: {med['quillmoor'] / med['feh']:.2f}x")
        print("load:", open("/proc/loadavg").read().strip())
    finally:
        os.killpg(xvfb.pid, signal.SIGTERM)
        xvfb.wait()


if __name__ == "__main__":
    main()
