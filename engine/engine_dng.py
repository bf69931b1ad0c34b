# The relit export of a RAW photo: a linear DNG (demosaiced, linear sRGB primaries, 16 bits a
# channel) that raw converters and LibRaw read, with the photo's EXIF copied by exiftool.
import math
import os
import struct
import subprocess
import sys

import numpy as np

import engine_files as files
from engine_tools import tool_path

# Light may make the photo brighter than the sensor's white: the file keeps as many stops above
# it as the brightest pixel needs (at most eight, so the photo's own tones keep eight bits) and
# says so, with the edit's exposure, through its baseline exposure.
MAX_HEADROOM = 256.0
# LibRaw takes a picture whose brightest value passes 3/4 of its white level for one with a
# lower white, so the brightest value stays under that.
PEAK_SHARE = 0.75
WHITE = 65535
STRIP_BYTES = 1 << 20
# XYZ (D65) to linear sRGB: with it and a neutral of 1, 1, 1 a reader takes the pixels as sRGB.
XYZ_TO_SRGB = [[3.2404542, -1.5371385, -0.4985314],
               [-0.9692660, 1.8760108, 0.0415560],
               [0.0556434, -0.2040259, 1.0572252]]
D65 = 21

BYTE, ASCII, SHORT, LONG, RATIONAL, SRATIONAL = 1, 2, 3, 4, 5, 10
SIZES = {BYTE: 1, ASCII: 1, SHORT: 2, LONG: 4, RATIONAL: 8, SRATIONAL: 8}


def camera_names(photo):
    """(make, model) of the camera that took the photo, for the DNG's own tags."""
    make = model = ""
    try:
        if files.photo_kind(photo) == "raw":
            import engine_raw
            cam = engine_raw.camera(photo)
            make, model = cam.make, cam.model
    except Exception as e:
        sys.stderr.write("camera names: %s\n" % e)
    return make or "Unknown", model or "Camera"


def _rationals(values, signed):
    out = []
    for v in values:
        den = 10000
        num = int(round(v * den))
        out += [num, den]
    return out


def _entry(tag, kind, values):
    if kind == ASCII:
        data = values.encode("utf-8", "replace") + b"\0"
        return tag, kind, len(data), data
    count = len(values) // 2 if kind in (RATIONAL, SRATIONAL) else len(values)
    code = {BYTE: "B", SHORT: "H", LONG: "I", RATIONAL: "I", SRATIONAL: "i"}[kind]
    return tag, kind, count, struct.pack("<%d%s" % (len(values), code), *values)


def headroom(rgb):
    """The power of two, 1 to MAX_HEADROOM, of the sensor's whites the brightest pixel needs."""
    need = (float(rgb.max()) if rgb.size else 0.0) / PEAK_SHARE
    if not need > 1.0:
        return 1.0
    return min(MAX_HEADROOM, 2.0 ** math.ceil(math.log2(need)))


def write_dng(path, rgb, names, stops=0.0):
    """Writes linear sRGB light (rows x columns x 3, 1 = the sensor's white) as a DNG that a raw
    developer opens brightened by stops."""
    h, w = rgb.shape[:2]
    room = headroom(rgb)
    make, model = names
    rows = max(1, STRIP_BYTES // (w * 6))
    strips = [(top, min(h, top + rows)) for top in range(0, h, rows)]
    counts = [(end - top) * w * 6 for top, end in strips]
    entries = [
        _entry(254, LONG, [0]),
        _entry(256, LONG, [w]),
        _entry(257, LONG, [h]),
        _entry(258, SHORT, [16, 16, 16]),
        _entry(259, SHORT, [1]),
        _entry(262, SHORT, [34892]),  # linear raw
        _entry(271, ASCII, make),
        _entry(272, ASCII, model),
        None,  # 273 strip offsets, once the layout is known
        _entry(274, SHORT, [1]),
        _entry(277, SHORT, [3]),
        _entry(278, LONG, [rows]),
        _entry(279, LONG, counts),
        _entry(284, SHORT, [1]),
        _entry(305, ASCII, "Quillmoor"),
        _entry(50706, BYTE, [1, 4, 0, 0]),
        _entry(50707, BYTE, [1, 1, 0, 0]),
        _entry(50708, ASCII, ("%s %s" % (make, model)).strip()),
        _entry(50717, LONG, [WHITE] * 3),
        _entry(50721, SRATIONAL, _rationals([v for row in XYZ_TO_SRGB for v in row], True)),
        _entry(50728, RATIONAL, _rationals([1.0, 1.0, 1.0], False)),
        _entry(50730, SRATIONAL, _rationals([stops + math.log2(room)], True)),
        _entry(50778, SHORT, [D65]),
    ]
    n = len(entries)
    ifd_size = 2 + 12 * n + 4
    extra_at = 8 + ifd_size
    # Offsets of the strips: their table comes first in the extra data, the image last.
    offsets_size = 4 * len(strips)
    extra = bytearray()
    placed = []
    cursor = extra_at + (offsets_size if offsets_size > 4 else 0)
    for e in entries:
        if e is None:
            placed.append(None)
            continue
        tag, kind, count, data = e
        if len(data) <= 4:
            placed.append((tag, kind, count, data.ljust(4, b"\0")))
        else:
            if cursor % 2:
                extra += b"\0"
                cursor += 1
            placed.append((tag, kind, count, struct.pack("<I", cursor)))
            extra += data
            cursor += len(data)
    if cursor % 2:
        extra += b"\0"
        cursor += 1
    image_at = cursor
    starts, at = [], image_at
    for c in counts:
        starts.append(at)
        at += c
    offsets = struct.pack("<%dI" % len(starts), *starts)
    if offsets_size > 4:
        offsets_entry = (273, LONG, len(starts), struct.pack("<I", extra_at))
        head_extra = offsets
    else:
        offsets_entry = (273, LONG, 1, offsets)
        head_extra = b""
    placed = [offsets_entry if p is None else p for p in placed]
    with open(path, "wb") as f:
        f.write(b"II*\0" + struct.pack("<I", 8))
        f.write(struct.pack("<H", n))
        for tag, kind, count, value in placed:
            f.write(struct.pack("<HHI", tag, kind, count) + value)
        f.write(struct.pack("<I", 0))
        f.write(head_extra)
        f.write(bytes(extra))
        scale = WHITE / room
        for top, end in strips:
            v = np.clip(rgb[top:end] * scale + 0.5, 0, WHITE).astype("<u2")
            f.write(v.tobytes())


def copy_exif(photo, dng):
    """Copies the photo's EXIF into the DNG, but not its orientation (the pixels are upright)
    nor its maker notes (they describe the camera's own file).
    Without exiftool the DNG keeps only its own tags."""
    try:
        run = subprocess.run(
            ["exiftool", "-q", "-q", "-m", "-overwrite_original", "-tagsFromFile",
             tool_path(photo), "-exif:all", "--Orientation", "--MakerNotes", tool_path(dng)],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        sys.stderr.write("exiftool could not copy the EXIF: %s\n" % e)
        return
    if run.returncode != 0:
        sys.stderr.write("exiftool could not copy the EXIF: %s\n"
                         % run.stderr.decode("utf-8", "replace"))
    # exiftool leaves the file under its name; a stray copy of its own is removed.
    stray = dng + "_exiftool_tmp"
    if os.path.exists(stray):
        os.unlink(stray)
