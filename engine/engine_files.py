# Pictures in and out, colour transfer curves, and the working files of one photo.
import errno
import fcntl
import json
import math
import os
import secrets
import struct

import numpy as np
from PIL import Image, ImageOps

from engine_error import EngineError

# Types this engine decodes through Pillow, and the HEIF types it decodes through libheif;
# every other photo is taken for a RAW photo and goes to LibRaw (engine_raw).
PICTURE_EXTS = {"jpg", "jpeg", "jpe", "jfif", "png", "tif", "tiff", "webp", "bmp"}
HEIF_EXTS = {"heic", "heif", "hif", "avif"}
PILLOW_FORMATS = ["JPEG", "PNG", "TIFF", "WEBP", "BMP"]
MAP_NAMES = ["depth", "normals", "thickness", "material", "translucency"]


def extension(path):
    name = os.path.basename(path)
    dot = name.rfind(".")
    return name[dot + 1:].lower() if dot > 0 else ""


def photo_kind(path):
    """"picture" (Pillow), "heif" (libheif) or "raw" (LibRaw)."""
    ext = extension(path)
    if ext in PICTURE_EXTS:
        return "picture"
    if ext in HEIF_EXTS:
        return "heif"
    return "raw"


def open_picture(path):
    """Opens a finished picture (not a RAW photo), turned upright; returns the image, its EXIF
    and its ICC profile."""
    if photo_kind(path) == "heif":
        import engine_heif
        return engine_heif.heif_image(path)
    try:
        img = Image.open(path, formats=PILLOW_FORMATS)
        img.load()
    except FileNotFoundError:
        raise EngineError("The photo could not be found.")
    except PermissionError:
        raise EngineError("The engine is not allowed to read the photo.")
    except Image.DecompressionBombError:
        raise EngineError("The photo is too large for the development engine.")
    except (OSError, SyntaxError, ValueError) as e:
        raise EngineError("The photo could not be read; the file may be damaged.") from e
    if img.width < 1 or img.height < 1:
        raise EngineError("The photo has no pixels.")
    exif = img.getexif()
    icc = img.info.get("icc_profile")
    upright = ImageOps.exif_transpose(img)
    return upright, exif, icc


def picture_pixels(img):
    """sRGB-encoded pixels, rows x columns x 3: uint8 for 8-bit pictures, float32 0..1 for
    deeper ones."""
    mode = img.mode
    if mode in ("I;16", "I;16L", "I;16B", "I;16N", "I"):
        a = np.asarray(img, dtype=np.float32)
        peak = 65535.0 if mode.startswith("I;16") or a.max(initial=0) > 255 else 255.0
        a = np.clip(a / peak, 0.0, 1.0)
        return np.repeat(a[:, :, None], 3, axis=2)
    if mode == "F":
        a = np.clip(np.asarray(img, dtype=np.float32), 0.0, 1.0)
        return np.repeat(a[:, :, None], 3, axis=2)
    if mode != "RGB":
        img = img.convert("RGB")
    return np.asarray(img, dtype=np.uint8)


def pixels_8bit(pixels):
    return pixels if pixels.dtype == np.uint8 else to_8bit(pixels)


BAND = 512
_LINEAR_8BIT = None


def linear_f16(pixels):
    """Linear light of sRGB-encoded pixels as float16, converted a band of rows at a time."""
    global _LINEAR_8BIT
    if pixels.dtype == np.uint8:
        if _LINEAR_8BIT is None:
            _LINEAR_8BIT = srgb_to_linear(np.arange(256, dtype=np.float32) / 255.0)
        return _LINEAR_8BIT.astype("<f2")[pixels]
    out = np.empty(pixels.shape, dtype="<f2")
    for top in range(0, pixels.shape[0], BAND):
        out[top:top + BAND] = srgb_to_linear(pixels[top:top + BAND])
    return out


def srgb_to_linear(v):
    v = np.asarray(v, dtype=np.float32)
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4).astype(np.float32)


def linear_to_srgb(v):
    # The same transfer the view pass uses.
    v = np.asarray(v, dtype=np.float32)
    hi = 1.055 * np.power(np.maximum(v, 1e-6), 1.0 / 2.4) - 0.055
    return np.where(v < 0.0031308, 12.92 * v, hi).astype(np.float32)


def raw_look(cam, matrix, exposure=2.9):
    """8-bit sRGB of linear camera pixels as the view draws a RAW: the matrix, the exposure
    and the filmic curve."""
    m = np.asarray(matrix, dtype=np.float32).reshape(3, 3)
    out = np.empty(cam.shape[:2] + (3,), dtype=np.uint8)
    for top in range(0, cam.shape[0], BAND):
        rgb = np.maximum(np.asarray(cam[top:top + BAND], np.float32) @ m.T * exposure, 0.0)
        out[top:top + BAND] = to_8bit(linear_to_srgb(filmic(rgb * 0.72)))
    return out


def filmic(v):
    return np.clip(v * (2.51 * v + 0.03) / (v * (2.43 * v + 0.59) + 0.14), 0.0, 1.0)


def to_8bit(v):
    return (np.clip(v, 0.0, 1.0) * 255.0 + 0.5).astype(np.uint8)


def focal_relative(exif, width, height):
    """fx, fy: focal length relative to the width and height, from the 35 mm equivalent when the
    EXIF has one, else a common 28 mm equivalent."""
    f35 = 28.0
    try:
        sub = exif.get_ifd(0x8769)
        v = sub.get(0xA405)
        if v:
            v = float(v)
            if 8.0 <= v <= 1200.0:
                f35 = v
    except Exception:
        pass
    diag = math.hypot(width, height)
    f_px = f35 * diag / 43.2666
    return f_px / width, f_px / height


# --- writing files: always to a temporary name in the same folder, then renamed over the name


def random_part():
    """Sixteen random hexadecimal digits: with the marker, a name no one gives a file of their own."""
    return secrets.token_hex(8)


def temp_name(path):
    """The app's form of a temporary name, ".NAME.quillmoor-RANDOM.part": the app removes only
    names of this form that no writer holds a lock on, so a user's own files are never taken."""
    folder, name = os.path.split(path)
    return os.path.join(folder, ".%s.quillmoor-%s.part" % (name, random_part()))


def create_temp(path):
    """Makes a new temporary for path and returns its name and descriptor, locked until the
    descriptor is closed, so that no copy of the app takes it for a leftover while it is written.
    A name that is taken already is never written through: another random name is drawn."""
    flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    for _ in range(8):
        tmp = temp_name(path)
        try:
            fd = os.open(tmp, flags, 0o644)
        except FileExistsError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            pass
        return tmp, fd
    raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path)


def drop_temp(tmp):
    try:
        os.unlink(tmp)
    except FileNotFoundError:
        pass


def write_atomic(path, data):
    tmp, fd = create_temp(path)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.replace(tmp, path)  # still locked until the name is the final one
    finally:
        drop_temp(tmp)


def save_image_atomic(img, path, fmt, **params):
    tmp, fd = create_temp(path)
    try:
        with os.fdopen(fd, "w+b") as f:
            img.save(f, format=fmt, **params)
            f.flush()
            os.replace(tmp, path)
    finally:
        drop_temp(tmp)


def grid_bytes(values, dtype):
    """The working-file form: u32 width, u32 height, then the values row by row, little-endian."""
    h, w = values.shape[0], values.shape[1]
    return struct.pack("<II", w, h) + np.ascontiguousarray(values, dtype=dtype).tobytes()


def write_grid(path, values, dtype):
    write_atomic(path, grid_bytes(values, dtype))


def read_grid(path, per_pixel, dtype):
    """Values of a working file as rows x columns x per_pixel, or None when the file is missing
    or its size does not match its header."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if len(data) < 8:
        return None
    w, h = struct.unpack_from("<II", data)
    size = np.dtype(dtype).itemsize
    if w == 0 or h == 0 or len(data) != 8 + w * h * per_pixel * size:
        return None
    return np.frombuffer(data, dtype=dtype, offset=8).reshape(h, w, per_pixel)


def write_cam(path, pixels, linear=False):
    """cam.bin: linear red, green, blue and alpha 1 as float16, from sRGB-encoded pixels, or
    from linear ones as they are."""
    h, w = pixels.shape[:2]
    tmp, fd = create_temp(path)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(struct.pack("<II", w, h))
            for top in range(0, h, BAND):
                rows = pixels[top:top + BAND]
                band = rows.astype("<f2") if linear else linear_f16(rows)
                rgba = np.ones(band.shape[:2] + (4,), dtype="<f2")
                rgba[:, :, :3] = band
                f.write(rgba.tobytes())
            f.flush()
            os.replace(tmp, path)
    finally:
        drop_temp(tmp)


def read_cam(path):
    """cam.bin as float32 rows x columns x 3 (linear), or an EngineError."""
    try:
        with open(path, "rb") as f:
            head = f.read(8)
            if len(head) < 8:
                raise EngineError("The working copy of this photo is damaged. Prepare it again.")
            w, h = struct.unpack("<II", head)
            count = w * h * 4
            data = np.fromfile(f, dtype="<f2", count=count)
    except FileNotFoundError:
        raise EngineError("This photo has no working copy yet.")
    if w == 0 or h == 0 or data.size != count:
        raise EngineError("The working copy of this photo is damaged. Prepare it again.")
    return data.reshape(h, w, 4)[:, :, :3]


def read_meta(work):
    path = os.path.join(work, "meta.json")
    try:
        with open(path, "rb") as f:
            meta = json.loads(f.read().decode("utf-8"))
    except FileNotFoundError:
        raise EngineError("This photo has no working copy yet.")
    except (OSError, ValueError):
        raise EngineError("The working copy of this photo is damaged. Prepare it again.")
    if not isinstance(meta, dict):
        raise EngineError("The working copy of this photo is damaged. Prepare it again.")
    return meta


def write_meta(work, meta):
    text = json.dumps(meta, indent=2, allow_nan=False)
    write_atomic(os.path.join(work, "meta.json"), text.encode("utf-8"))
