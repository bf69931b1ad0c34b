# TIFF files beyond what Pillow does: 16-bit colour TIFFs read through ImageMagick (Pillow keeps
# only 8 bits of them), and TIFFs written by the engine itself (Pillow writes neither 16-bit
# colour TIFFs nor TIFFs with EXIF): the file layout shared with the DNG writer, the TIFF export
# and the EXIF copy through exiftool.
import os
import struct
import subprocess
import sys
import zlib

import numpy as np

from engine_tools import tool_path

BYTE, ASCII, SHORT, LONG, RATIONAL, SRATIONAL, UNDEFINED = 1, 2, 3, 4, 5, 10, 7
STRIP_BYTES = 1 << 20
STRIP_OFFSETS, STRIP_COUNTS, SUB_IFDS = 273, 279, 330


def _deep_tags(path):
    """(width, height) as stored, photometric and sample format of a TIFF whose samples have
    more than 8 bits; None for any other file."""
    from PIL import Image
    try:
        with Image.open(path, formats=["TIFF"]) as img:
            if max(img.tag_v2.get(258, (8,))) > 8:
                return img.size, img.tag_v2.get(262), tuple(img.tag_v2.get(339, (1,)))[0]
    except Exception:
        pass
    return None


def deep(path):
    """True for a TIFF whose samples have more than 8 bits."""
    return _deep_tags(path) is not None


def _upright(a, orientation):
    """Pixels turned as an EXIF orientation says, as Pillow's exif_transpose turns them."""
    turns = {2: lambda v: v[:, ::-1], 3: lambda v: v[::-1, ::-1], 4: lambda v: v[::-1],
             5: lambda v: v.transpose(1, 0, 2), 6: lambda v: np.rot90(v, -1),
             7: lambda v: v[::-1, ::-1].transpose(1, 0, 2), 8: lambda v: np.rot90(v, 1)}
    turn = turns.get(orientation)
    return np.ascontiguousarray(turn(a)) if turn else a


def deep_pixels(path, exif):
    """The upright pixels (float32 0..1, rows x columns x 3) of a 16-bit colour TIFF, decoded by
    ImageMagick; None for any other picture, or when ImageMagick is missing or cannot read it
    (the caller then keeps Pillow's 8 bits)."""
    found = _deep_tags(path)
    # Grey ones Pillow reads at 16 bits itself; floating-point samples are left to Pillow too.
    if found is None or found[1] != 2 or found[2] != 1:
        return None
    (w, h) = found[0]
    import engine_raw
    try:
        # The file goes in on standard input, so its name is never read as an option or a frame.
        with open(path, "rb") as f:
            run = subprocess.run(["convert", "-quiet", "TIFF:-", "-depth", "16", "PPM:-"],
                                 stdin=f, capture_output=True)
        if run.returncode != 0 or not run.stdout:
            raise ValueError(run.stderr.decode("utf-8", "replace").strip())
        pixels, peak = engine_raw.ppm_pixels(run.stdout)
    except Exception as e:
        sys.stderr.write("16-bit TIFF kept at 8 bits: %s\n" % e)
        return None
    if pixels.shape[:2] != (h, w):
        sys.stderr.write("16-bit TIFF kept at 8 bits: ImageMagick read another size\n")
        return None
    out = pixels.astype(np.float32) / float(peak)
    try:
        orientation = int(exif.get(0x0112, 1))
    except (TypeError, ValueError):
        orientation = 1
    return _upright(out, orientation)


def rationals(values):
    out = []
    for v in values:
        out += [int(round(v * 10000)), 10000]
    return out


def entry(tag, kind, values):
    """One tag as (tag, kind, count, value bytes)."""
    if kind == ASCII:
        data = values.encode("utf-8", "replace") + b"\0"
        return tag, kind, len(data), data
    if kind in (BYTE, UNDEFINED) and isinstance(values, (bytes, bytearray)):
        return tag, kind, len(values), bytes(values)
    count = len(values) // 2 if kind in (RATIONAL, SRATIONAL) else len(values)
    code = {BYTE: "B", UNDEFINED: "B", SHORT: "H", LONG: "I", RATIONAL: "I",
            SRATIONAL: "i"}[kind]
    return tag, kind, count, struct.pack("<%d%s" % (len(values), code), *values)


class Ifd:
    """One image of a TIFF file: its tags (without the strip and sub-image tags, which the
    layout adds), the byte count of each strip and a generator of the strips in order."""

    def __init__(self, entries, counts, strips):
        self.entries = list(entries)
        self.counts = list(counts)
        self.strips = strips


def _block(entries, at):
    """The bytes of an IFD placed at `at`, its longer values right after it."""
    entries = sorted(entries, key=lambda e: e[0])
    head = bytearray(struct.pack("<H", len(entries)))
    extra = bytearray()
    extra_at = at + 2 + 12 * len(entries) + 4
    for tag, kind, count, data in entries:
        if len(data) <= 4:
            head += struct.pack("<HHI", tag, kind, count) + data.ljust(4, b"\0")
        else:
            head += struct.pack("<HHI", tag, kind, count) + struct.pack("<I", extra_at + len(extra))
            extra += data
            if len(extra) % 2:
                extra += b"\0"
    head += struct.pack("<I", 0)
    return bytes(head + extra)


def _with_offsets(ifd, offsets, subs=None):
    entries = ifd.entries + [entry(STRIP_OFFSETS, LONG, offsets),
                             entry(STRIP_COUNTS, LONG, ifd.counts)]
    if subs is not None:
        entries.append(entry(SUB_IFDS, LONG, subs))
    return entries


def write_tiff(path, main, subs=()):
    """Writes a little-endian TIFF: the main image in the first IFD, with the others as its
    sub-images (as a DNG keeps its previews). The main image's strips come last, streamed."""
    subs = list(subs)
    images = [main] + subs
    # The sizes of the IFDs do not depend on the offsets they hold, so place them with zeros.
    sizes = []
    for i, ifd in enumerate(images):
        dummy = _with_offsets(ifd, [0] * len(ifd.counts), [0] * len(subs) if i == 0 and subs
                              else None)
        sizes.append(len(_block(dummy, 0)))
    at, places = 8, []
    for size in sizes:
        places.append(at)
        at += size
    # The strips: the sub-images' first (small), the main image's last.
    starts = [None] * len(images)
    for i in list(range(1, len(images))) + [0]:
        starts[i] = []
        for c in images[i].counts:
            starts[i].append(at)
            at += c + (c % 2)
    with open(path, "wb") as f:
        f.write(b"II*\0" + struct.pack("<I", 8))
        for i, ifd in enumerate(images):
            entries = _with_offsets(ifd, starts[i], places[1:] if i == 0 and subs else None)
            f.write(_block(entries, places[i]))
        for i in list(range(1, len(images))) + [0]:
            for c, data in zip(images[i].counts, images[i].strips):
                if len(data) != c:
                    raise ValueError("strip size changed while writing")
                f.write(data)
                if c % 2:
                    f.write(b"\0")


def strip_rows(width, height, bytes_per_pixel):
    rows = max(1, STRIP_BYTES // max(1, width * bytes_per_pixel))
    return [(top, min(height, top + rows)) for top in range(0, height, rows)], rows


def write_rgb_tiff(path, pixels, icc=None):
    """An RGB TIFF of 8-bit (uint8) or 16-bit (uint16) pixels, deflate-compressed with
    horizontal differencing, upright."""
    h, w = pixels.shape[:2]
    bits = 16 if pixels.dtype == np.uint16 else 8
    dtype = "<u2" if bits == 16 else "u1"
    bands, rows = strip_rows(w, h, 3 * bits // 8)
    # Deflate wants the whole strip, so the strips are compressed first; they are small.
    strips = []
    for top, end in bands:
        v = np.ascontiguousarray(pixels[top:end], dtype=dtype)
        d = v.copy()
        d[:, 1:] -= v[:, :-1]
        strips.append(zlib.compress(d.tobytes(), 6))
    entries = [
        entry(254, LONG, [0]),
        entry(256, LONG, [w]),
        entry(257, LONG, [h]),
        entry(258, SHORT, [bits] * 3),
        entry(259, SHORT, [8]),  # deflate
        entry(262, SHORT, [2]),  # RGB
        entry(274, SHORT, [1]),
        entry(277, SHORT, [3]),
        entry(278, LONG, [rows]),
        entry(282, RATIONAL, [72, 1]),
        entry(283, RATIONAL, [72, 1]),
        entry(284, SHORT, [1]),
        entry(296, SHORT, [2]),
        entry(305, ASCII, "Quillmoor"),
        entry(317, SHORT, [2]),  # horizontal differencing
        entry(339, SHORT, [1] * 3),
    ]
    if icc:
        entries.append(entry(34675, UNDEFINED, bytes(icc)))
    write_tiff(path, Ifd(entries, [len(s) for s in strips], iter(strips)))


def copy_exif(photo, out):
    """Copies the photo's EXIF (date, camera, place...) into a TIFF or DNG the engine wrote, but
    not its orientation (the pixels are upright), its maker notes (they describe the camera's
    own file) nor its previews (they show the photo unlit). Without exiftool the file keeps only
    its own tags."""
    try:
        run = subprocess.run(
            # In place: the file keeps its inode, and with it the writer's lock on it.
            ["exiftool", "-q", "-q", "-m", "-overwrite_original_in_place", "-tagsFromFile",
             tool_path(photo), "-exif:all", "--Orientation", "--MakerNotes", "--PreviewImage",
             "--ThumbnailImage", "--JpgFromRaw", "--OtherImage", tool_path(out)],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        sys.stderr.write("exiftool could not copy the EXIF: %s\n" % e)
        return
    if run.returncode != 0:
        sys.stderr.write("exiftool could not copy the EXIF: %s\n"
                         % run.stderr.decode("utf-8", "replace"))
    # exiftool leaves the file under its name; a stray copy of its own is removed.
    stray = out + "_exiftool_tmp"
    if os.path.exists(stray):
        os.unlink(stray)
