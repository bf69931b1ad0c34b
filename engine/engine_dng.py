# The relit export of a RAW photo: a linear DNG (demosaiced, linear sRGB primaries, 16 bits a
# channel) with a JPEG preview of the relit picture and the photo's EXIF copied by exiftool.
import io
import sys

import numpy as np
from PIL import Image

import engine_files as files
from engine_tiff import ASCII, BYTE, LONG, RATIONAL, SHORT, SRATIONAL, Ifd, entry, rationals, \
    strip_rows, write_tiff

# The sensor's white is the file's white, and the edit's exposure is in the pixels: darktable,
# RawTherapee and LibRaw all ignore the baseline exposure, and none of them keeps integer values
# above the white level, so light brighter than the sensor's white is clipped, as in a JPEG.
WHITE = 65535
# XYZ (D65) to linear sRGB: with it and a neutral of 1, 1, 1 a reader takes the pixels as sRGB.
XYZ_TO_SRGB = [[3.2404542, -1.5371385, -0.4985314],
               [-0.9692660, 1.8760108, 0.0415560],
               [0.0556434, -0.2040259, 1.0572252]]
D65 = 21
# LibRaw takes a brightest value between 3/4 of the white level and the white level for a sign
# of a lower white and brightens the whole picture up to it (by as much as 4/3); such a value is
# raised to the white level, which LibRaw then keeps.
TRUSTED_PEAK = 0.75
PREVIEW_SIDE = 1024
SRGB_PREVIEW = 2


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


def preview_jpeg(picture):
    """The JPEG a DNG carries for file browsers and the raw developers' thumbnails: the relit
    picture (8-bit RGB), its longest side at most PREVIEW_SIDE."""
    img = Image.fromarray(picture, "RGB")
    img.thumbnail((PREVIEW_SIDE, PREVIEW_SIDE), Image.LANCZOS)
    buf = io.BytesIO()
    img.save(buf, format="JPEG", quality=90, subsampling="4:2:0")
    return img.size, buf.getvalue()


def _preview_ifd(size, jpeg):
    w, h = size
    entries = [
        entry(254, LONG, [1]),  # a preview
        entry(256, LONG, [w]),
        entry(257, LONG, [h]),
        entry(258, SHORT, [8, 8, 8]),
        entry(259, SHORT, [7]),  # JPEG
        entry(262, SHORT, [6]),  # YCbCr
        entry(277, SHORT, [3]),
        entry(278, LONG, [h]),
        entry(284, SHORT, [1]),
        entry(530, SHORT, [2, 2]),
        entry(50970, LONG, [SRGB_PREVIEW]),
    ]
    return Ifd(entries, [len(jpeg)], iter([jpeg]))


def write_dng(path, rgb, names, preview=None):
    """Writes linear sRGB light (rows x columns x 3, 1 = the sensor's white, the exposure
    applied) as a DNG, with preview (an 8-bit RGB picture) as its JPEG preview."""
    h, w = rgb.shape[:2]
    make, model = names
    bands, rows = strip_rows(w, h, 6)
    entries = [
        entry(254, LONG, [0]),
        entry(256, LONG, [w]),
        entry(257, LONG, [h]),
        entry(258, SHORT, [16, 16, 16]),
        entry(259, SHORT, [1]),
        entry(262, SHORT, [34892]),  # linear raw
        entry(271, ASCII, make),
        entry(272, ASCII, model),
        entry(274, SHORT, [1]),
        entry(277, SHORT, [3]),
        entry(278, LONG, [rows]),
        entry(284, SHORT, [1]),
        entry(305, ASCII, "Quillmoor"),
        entry(50706, BYTE, [1, 4, 0, 0]),
        entry(50707, BYTE, [1, 1, 0, 0]),
        entry(50708, ASCII, ("%s %s" % (make, model)).strip()),
        entry(50717, LONG, [WHITE] * 3),
        entry(50721, SRATIONAL, rationals([v for row in XYZ_TO_SRGB for v in row])),
        entry(50728, RATIONAL, rationals([1.0, 1.0, 1.0])),
        entry(50730, SRATIONAL, rationals([0.0])),
        entry(50778, SHORT, [D65]),
    ]

    peak_at, peak = None, 0.0
    if rgb.size:
        peak_at = np.unravel_index(int(np.argmax(rgb)), rgb.shape)
        peak = float(rgb[peak_at])
    raise_peak = TRUSTED_PEAK * WHITE < int(peak * WHITE + 0.5) < WHITE

    def strips():
        for top, end in bands:
            v = np.clip(rgb[top:end] * WHITE + 0.5, 0, WHITE).astype("<u2")
            if raise_peak and top <= peak_at[0] < end:
                v[peak_at[0] - top, peak_at[1], peak_at[2]] = WHITE
            yield v.tobytes()

    subs = []
    if preview is not None:
        subs.append(_preview_ifd(*preview_jpeg(preview)))
    write_tiff(path, Ifd(entries, [(end - top) * w * 6 for top, end in bands], strips()), subs)
