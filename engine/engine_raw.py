# RAW photos through LibRaw as Debian ships it: the LibRaw library (libraw20, from libraw-bin)
# tells the camera's colour data and its dcraw_emu tool develops the pixels.
import ctypes
import ctypes.util
import os

import numpy as np

from engine_error import DAMAGED, EngineError
from engine_tools import run_tool, tool_path

DCRAW_EMU = "dcraw_emu"
LIBRAW_NAMES = ["libraw.so.20", "libraw.so.23", "libraw.so.22", "libraw.so.21", "libraw.so.19"]
# LibRaw's answer for a file that is not a RAW photo it knows.
LIBRAW_FILE_UNSUPPORTED = -2
LIBRAW_IO_ERROR = -100009


class Camera:
    """What LibRaw tells about a RAW photo before it develops it."""

    def __init__(self, make, model, cam_mul, pre_mul, rgb_cam):
        self.make = make
        self.model = model
        self.cam_mul = cam_mul    # as-shot multipliers, green 1; None when the file has none
        self.pre_mul = pre_mul    # daylight (D65) multipliers, green 1
        self.rgb_cam = rgb_cam    # camera RGB, balanced, to linear sRGB (3 x 3)

    def multipliers(self):
        """The multipliers the pixels are developed with: as shot, else daylight."""
        return self.cam_mul if self.cam_mul is not None else self.pre_mul

    def neutral(self):
        """The as-shot white in the camera RGB that rgb_cam reads, green 1: daylight multipliers
        over as-shot ones; None without as-shot multipliers."""
        if self.cam_mul is None:
            return None
        n = [p / c for p, c in zip(self.pre_mul, self.cam_mul)]
        return [float(v / n[1]) for v in n]


def _libraw():
    names = []
    found = ctypes.util.find_library("raw")
    if found:
        names.append(found)
    names += LIBRAW_NAMES
    for name in names:
        try:
            lib = ctypes.CDLL(name)
        except OSError:
            continue
        lib.libraw_init.restype = ctypes.c_void_p
        lib.libraw_init.argtypes = [ctypes.c_uint]
        lib.libraw_open_file.restype = ctypes.c_int
        lib.libraw_open_file.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        lib.libraw_close.argtypes = [ctypes.c_void_p]
        for f in ("libraw_get_cam_mul", "libraw_get_pre_mul"):
            getattr(lib, f).restype = ctypes.c_float
            getattr(lib, f).argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.libraw_get_rgb_cam.restype = ctypes.c_float
        lib.libraw_get_rgb_cam.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        lib.libraw_get_iparams.restype = ctypes.c_void_p
        lib.libraw_get_iparams.argtypes = [ctypes.c_void_p]
        return lib
    raise EngineError("The development engine needs LibRaw (the Debian package libraw-bin) "
                      "to read RAW photos.")


def _text(address, size):
    raw = ctypes.string_at(address, size).split(b"\0", 1)[0]
    return raw.decode("utf-8", "replace").strip()


def _normalized(values):
    if len(values) < 3 or not all(np.isfinite(v) and v > 0 for v in values[:3]):
        return None
    return [float(v / values[1]) for v in values[:3]]


def camera(path):
    """The camera's make, model, multipliers and colour matrix, or an EngineError."""
    if not os.path.exists(path):
        raise EngineError("The photo could not be found.")
    if not os.access(path, os.R_OK):
        raise EngineError("The engine is not allowed to read the photo.")
    lib = _libraw()
    handle = lib.libraw_init(0)
    if not handle:
        raise MemoryError()
    try:
        err = lib.libraw_open_file(handle, os.fsencode(path))
        if err == LIBRAW_FILE_UNSUPPORTED:
            raise EngineError("The development engine can't read this type of photo.")
        if err != 0:
            raise EngineError(DAMAGED)
        cam_mul = _normalized([lib.libraw_get_cam_mul(handle, i) for i in range(4)])
        pre_mul = _normalized([lib.libraw_get_pre_mul(handle, i) for i in range(4)])
        rgb_cam = [[float(lib.libraw_get_rgb_cam(handle, i, j)) for j in range(3)]
                   for i in range(3)]
        # libraw_iparams_t starts with char guard[4], char make[64], char model[64].
        params = lib.libraw_get_iparams(handle)
        make, model = _text(params + 4, 64), _text(params + 68, 64)
    finally:
        lib.libraw_close(handle)
    if pre_mul is None:
        pre_mul = [1.0, 1.0, 1.0]
    if not all(np.isfinite(v) for row in rgb_cam for v in row) or \
            abs(np.linalg.det(np.asarray(rgb_cam))) < 1e-6:
        rgb_cam = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    return Camera(make, model, cam_mul, pre_mul, rgb_cam)


def ppm_pixels(data):
    """Pixels of a binary PPM (P6) as rows x columns x 3, uint16 (16-bit files) or uint8, and
    its peak value."""
    fields, pos = [], 0
    while len(fields) < 4:
        while pos < len(data) and data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":  # a comment, as ImageMagick writes one
            while pos < len(data) and data[pos:pos + 1] not in (b"\n", b"\r"):
                pos += 1
            continue
        end = pos
        while end < len(data) and not data[end:end + 1].isspace():
            end += 1
        if end == pos:
            raise EngineError(DAMAGED)
        fields.append(data[pos:end])
        pos = end
    pos += 1
    if fields[0] != b"P6":
        raise EngineError(DAMAGED)
    w, h, peak = (int(f) for f in fields[1:])
    dtype = ">u2" if peak > 255 else "u1"
    count = w * h * 3
    if w < 1 or h < 1 or len(data) - pos < count * np.dtype(dtype).itemsize:
        raise EngineError(DAMAGED)
    return np.frombuffer(data, dtype=dtype, count=count, offset=pos).reshape(h, w, 3), peak


def develop(path, cam, half=False):
    """Linear camera RGB of a RAW photo, upright, float32 rows x columns x 3: the camera's own
    colours scaled by its multipliers so that the sensor's white is 1 in every channel (a colour
    that filled the sensor comes out white)."""
    mul = cam.multipliers()
    args = [DCRAW_EMU, "-4", "-o", "0", "-H", "0", "-r",
            "%.6f" % mul[0], "1", "%.6f" % mul[2], "1", "-Z", "-"]
    if half:
        args.append("-h")
    run = run_tool(args + [tool_path(path)], "The development engine needs LibRaw's dcraw_emu "
                   "(the Debian package libraw-bin) to read RAW photos.")
    if run.returncode != 0 or not run.stdout:
        raise EngineError(DAMAGED)
    pixels, peak = ppm_pixels(run.stdout)
    del run
    out = np.empty(pixels.shape, dtype=np.float32)
    for top in range(0, pixels.shape[0], 512):
        out[top:top + 512] = pixels[top:top + 512].astype(np.float32) / float(peak)
    return out


def exif_of(photo):
    """The EXIF of a RAW photo that is a TIFF file inside (most are), as Pillow reads it."""
    from PIL import Image
    try:
        with Image.open(photo, formats=["TIFF"]) as img:
            return img.getexif()
    except Exception:
        return Image.Exif()
