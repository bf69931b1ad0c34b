# The relit export: the photo lit by the app's light totals, at the photo's full size, written
# into the "Relit" folder under a name that is never already taken.
import os
import re
import struct

import numpy as np
from PIL import Image

import engine_files as files

MAX_LAYER_PIXELS = 8192 * 8192
BAND_ROWS = 256
FORMATS = {"jpg": "JPEG", "jpeg": "JPEG", "png": "PNG", "tif": "TIFF", "tiff": "TIFF"}


def read_layers(path):
    """gain and add (rows x columns x 3 each) from the layers file."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        raise files.EngineError("The light totals of this export are missing.")
    except OSError:
        raise files.EngineError("The light totals of this export could not be read.")
    if len(data) < 8:
        raise files.EngineError("The light totals of this export are damaged.")
    w, h = struct.unpack_from("<II", data)
    if w == 0 or h == 0 or w * h > MAX_LAYER_PIXELS or len(data) != 8 + 24 * w * h:
        raise files.EngineError("The light totals of this export are damaged.")
    v = np.frombuffer(data, dtype="<f4", offset=8).reshape(h, w, 6).astype(np.float32)
    v = np.nan_to_num(v, nan=0.0, posinf=0.0, neginf=0.0)
    return v[:, :, :3], v[:, :, 3:]


def axis_weights(n_out, n_map):
    """Bilinear taps along one axis as the view pass takes them: pixel centres, clamped."""
    p = (np.arange(n_out, dtype=np.float32) + 0.5) / n_out * n_map - 0.5
    b = np.floor(p)
    f = (p - b).astype(np.float32)
    i0 = np.clip(b, 0, n_map - 1).astype(np.int64)
    i1 = np.clip(b + 1, 0, n_map - 1).astype(np.int64)
    return i0, i1, f


def upsample_rows(layer, xi0, xi1, xf, yi0, yi1, yf):
    rows0 = layer[yi0]
    rows1 = layer[yi1]
    fy = yf[:, None, None]
    rows = rows0 + (rows1 - rows0) * fy
    a = rows[:, xi0]
    b = rows[:, xi1]
    return a + (b - a) * xf[None, :, None]


def shoulder(v):
    return np.where(v <= 0.8, v, 1.0 - 0.2 * np.exp(-(v - 0.8) / 0.2))


def aces(v):
    return np.clip(v * (2.51 * v + 0.03) / (v * (2.43 * v + 0.59) + 0.14), 0.0, 1.0)


def smooth_step(e0, e1, x):
    t = np.clip((x - e0) / (e1 - e0), 0.0, 1.0)
    return t * t * (3.0 - 2.0 * t)


def render(cam, gain, add, meta, stops, white, linear=False, deep=False):
    """8-bit RGB of the lit photo (16-bit with deep), as the view pass draws "Lit photo" without
    clipping marks; with linear, the linear sRGB light before the view's curves, exposure
    applied, for a DNG."""
    hp, wp = cam.shape[:2]
    h, w = gain.shape[:2]
    matrix = np.asarray(meta["cam_to_srgb"], dtype=np.float32).reshape(3, 3)
    gains = np.asarray(white, dtype=np.float32)
    finished = bool(meta.get("finished", False))
    if finished:
        matrix = matrix * gains[:, None]
        exposure = 1.0 * 2.0 ** stops
    else:
        exposure = (1.0 if linear else 2.9) * 2.0 ** stops
    xi0, xi1, xf = axis_weights(wp, w)
    yi0_all, yi1_all, yf_all = axis_weights(hp, h)
    out = np.empty((hp, wp, 3), dtype=np.float32 if linear else np.uint16 if deep else np.uint8)
    with np.errstate(over="ignore", invalid="ignore"):
        for top in range(0, hp, BAND_ROWS):
            end = min(hp, top + BAND_ROWS)
            ys = slice(top, end)
            g = upsample_rows(gain, xi0, xi1, xf, yi0_all[ys], yi1_all[ys], yf_all[ys])
            a = upsample_rows(add, xi0, xi1, xf, yi0_all[ys], yi1_all[ys], yf_all[ys])
            photo = np.asarray(cam[ys], dtype=np.float32)
            lin = photo * (1.0 + g) + a
            if finished:
                lin = np.maximum(photo, shoulder(lin))
            else:
                full = smooth_step(0.9, 1.0, photo.min(axis=2, keepdims=True))
                lin = lin * (gains + (1.0 - gains) * full)
            rgb = (lin @ matrix.T) * exposure
            if linear:
                out[ys] = np.nan_to_num(np.maximum(rgb, 0.0), nan=0.0, posinf=0.0)
                continue
            if finished:
                c = files.linear_to_srgb(np.clip(rgb, 0.0, 1.0))
            else:
                c = files.linear_to_srgb(aces(np.maximum(rgb, 0.0) * 0.72))
            c = np.nan_to_num(c, nan=0.0, posinf=1.0, neginf=0.0)
            out[ys] = (np.clip(c, 0.0, 1.0) * 65535.0 + 0.5).astype(np.uint16) if deep \
                else files.to_8bit(c)
    return out


def candidates(out):
    """The output path, then further free names of the same form: x_relit.jpg, x_relit_2.jpg..."""
    folder, name = os.path.split(out)
    stem, dot, ext = name.rpartition(".")
    if not dot:
        stem, ext = name, ""
    m = re.fullmatch(r"(.*_relit)(?:_(\d+))?", stem)
    base, n = (m.group(1), int(m.group(2) or 1)) if m else (stem, 1)
    yield out
    while True:
        n += 1
        yield os.path.join(folder, "%s_%d%s" % (base, n, "." + ext if dot else ""))


def save_new(out, write):
    """Writes through write(temporary path), then moves the file onto the first name that is
    still free; an existing file is never replaced. Returns the path written."""
    folder = os.path.dirname(out) or "."
    os.makedirs(folder, exist_ok=True)
    # The temporary is made new here, so the writer only ever opens a file of this run.
    tmp, held = files.create_temp(out)
    try:
        # The descriptor stays open, and its lock held, until the file has its final name.
        write(tmp)
        for path in candidates(out):
            try:
                # Reserve the name first, so a file that appeared meanwhile is never replaced.
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
            except FileExistsError:
                continue
            os.close(fd)
            try:
                os.replace(tmp, path)
            except BaseException:
                os.unlink(path)
                raise
            return path
    finally:
        files.drop_temp(tmp)
        os.close(held)


def source_metadata(photo):
    """EXIF (upright) and ICC profile of the original photo, when it can still be read."""
    try:
        kind = files.photo_kind(photo)
        if kind == "raw":
            import engine_raw
            exif, icc = engine_raw.exif_of(photo), None
        elif kind == "heif":
            _img, exif, icc = files.open_picture(photo)
        else:
            with Image.open(photo, formats=files.PILLOW_FORMATS) as img:
                exif = img.getexif()
                icc = img.info.get("icc_profile")
        if 0x0112 in exif:
            exif[0x0112] = 1
        return exif, icc
    except Exception:
        return None, None


def export(photo, work, layers, out, stops, white, progress):
    ext = files.extension(out)
    fmt = "DNG" if ext == "dng" else FORMATS.get(ext)
    if fmt is None:
        raise files.EngineError("The development engine can only export DNG, JPEG, PNG and "
                                "TIFF files.")
    meta = files.read_meta(work)
    try:
        matrix = np.asarray(meta["cam_to_srgb"], dtype=np.float32)
        if matrix.size != 9:
            raise ValueError
    except (KeyError, ValueError, TypeError):
        raise files.EngineError("The working copy of this photo is damaged. Prepare it again.")
    gain, add = read_layers(layers)
    cam = files.read_cam(os.path.join(work, "cam.bin"))
    progress("Lighting the photo")
    if fmt == "DNG":
        import engine_dng
        import engine_tiff
        # The exposure is in the pixels: the raw developers read no exposure tag.
        pixels = render(cam, gain, add, meta, stops, white, linear=True)
        picture = render(cam, gain, add, meta, stops, white)
        del cam
        progress("Saving the relit photo")

        def write(tmp):
            engine_dng.write_dng(tmp, pixels, engine_dng.camera_names(photo), picture)
            engine_tiff.copy_exif(photo, tmp)
    elif fmt == "TIFF":
        import engine_tiff
        # A 16-bit TIFF stays 16-bit; the working copy keeps more than 8 bits of it.
        pixels = render(cam, gain, add, meta, stops, white, deep=engine_tiff.deep(photo))
        del cam
        progress("Saving the relit photo")
        _exif, icc = source_metadata(photo)

        def write(tmp):
            engine_tiff.write_rgb_tiff(tmp, pixels, icc)
            engine_tiff.copy_exif(photo, tmp)
    else:
        pixels = render(cam, gain, add, meta, stops, white)
        del cam
        progress("Saving the relit photo")
        img = Image.fromarray(pixels, "RGB")
        exif, icc = source_metadata(photo)
        params = {}
        if icc:
            params["icc_profile"] = icc
        if fmt == "JPEG":
            params.update(quality=95)
        if exif is not None and len(exif):
            try:
                params["exif"] = exif.tobytes()
            except Exception:
                pass

        def write(tmp):
            img.save(tmp, format=fmt, **params)
    try:
        written = save_new(out, write)
    except PermissionError:
        raise files.EngineError("The engine is not allowed to write into the Relit folder.")
    except OSError as e:
        raise files.EngineError("The relit photo could not be saved: %s." %
                                (e.strerror or "write error"))
    return written
