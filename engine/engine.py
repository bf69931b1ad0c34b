# The development map engine: prepare, color, maps, export and thumb, speaking the app's line
# protocol (PROGRESS / ERROR / DONE on standard output, details on standard error).
import os
import re
import sys
import traceback

# The engine's own modules sit beside it, also when the interpreter leaves the script's folder
# off the search path.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

import engine_files as files  # noqa: E402
import engine_maps  # noqa: E402
import engine_service  # noqa: E402
from engine_error import EngineError  # noqa: E402

USAGE = "The engine was started with arguments it does not understand."


def say(word, text):
    # One line per message, whatever the text holds.
    text = " ".join(str(text).splitlines())
    sys.stdout.write("%s %s\n" % (word, text))
    sys.stdout.flush()


def progress(text):
    say("PROGRESS", text)


def log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def need_folder(work):
    try:
        os.makedirs(work, exist_ok=True)
    except OSError as e:
        raise EngineError("The working folder could not be made: %s." % (e.strerror or "error"))


# --- prepare


def maps_still_fit(work, map_w, map_h):
    """True when the folder holds maps of this map size; maps made for another size of the
    photo (or damaged ones) no longer fit it and are removed."""
    maps = os.path.join(work, "maps.bin")
    grid = files.read_grid(maps, 8, "<f4")
    if grid is None and not os.path.exists(maps):
        return False
    if grid is not None and grid.shape[1] == map_w and grid.shape[0] == map_h:
        return True
    for name in ["maps.bin", "glow.bin", "loose.bin"] + [n + ".png" for n in files.MAP_NAMES]:
        try:
            os.unlink(os.path.join(work, name))
        except FileNotFoundError:
            pass
    return False


def job_prepare(photo, work):
    progress("Reading the photo")
    if files.photo_kind(photo) == "raw":
        import engine_raw
        cam = engine_raw.camera(photo)
        progress("Developing the RAW photo")
        pixels = engine_raw.develop(photo, cam)
        exif = engine_raw.exif_of(photo)
        preview = files.raw_look(pixels, cam.rgb_cam)
        matrix, finished = cam.rgb_cam, False
    else:
        img, exif, _icc = files.open_picture(photo)
        pixels = None
        if files.photo_kind(photo) == "picture":
            import engine_tiff
            pixels = engine_tiff.deep_pixels(photo, exif)
        if pixels is None:
            pixels = files.picture_pixels(img)
        del img
        preview = files.pixels_8bit(pixels)
        matrix, finished = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]], True
    need_folder(work)
    h, w = pixels.shape[:2]
    progress("Making the working copy")
    files.save_image_atomic(Image.fromarray(preview, "RGB"), os.path.join(work, "photo.jpg"),
                            "JPEG", quality=92)
    del preview
    files.write_cam(os.path.join(work, "cam.bin"), pixels, linear=not finished)
    fx, fy = files.focal_relative(exif, w, h)
    map_w, map_h = engine_maps.map_size(w, h)
    curve = []
    try:
        old = files.read_meta(work)
    except EngineError:
        old = {}
    if maps_still_fit(work, map_w, map_h):
        curve = old.get("depth_curve") or []
    meta = {
        "exposure": 1.0,
        "cam_to_srgb": matrix,
        "fx": fx,
        "fy": fy,
        "depth_curve": curve,
        "finished": finished,
    }
    files.write_meta(work, meta)
    return "Ready to light"


# --- color


def job_color(photo, work):
    meta = files.read_meta(work)
    if files.photo_kind(photo) == "raw":
        import engine_raw
        neutral = engine_raw.camera(photo).neutral()
        if neutral is None:
            meta.pop("neutral", None)  # the camera did not record its white
        else:
            meta["neutral"] = neutral
    else:
        # A finished picture is already white-balanced: its as-shot white is neutral.
        meta["neutral"] = [1.0, 1.0, 1.0]
    files.write_meta(work, meta)
    return "Colour read"


# --- maps

MAP_LABELS = {"depth": "Depth", "normals": "Direction", "thickness": "Thickness",
              "material": "Material", "translucency": "Translucency"}


def parse_maps_options(args):
    opts = {"translucency": False, "denoise": False, "only": [], "note": ""}
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--translucency":
            opts["translucency"] = True
        elif a == "--denoise":
            opts["denoise"] = True
        elif a in ("--only", "--note"):
            if i + 1 >= len(args):
                raise EngineError(USAGE)
            i += 1
            if a == "--note":
                opts["note"] = args[i]
            else:
                names = [n for n in args[i].split(",")]
                if not names or any(n not in files.MAP_NAMES for n in names):
                    raise EngineError("The engine does not know one of the maps asked for.")
                opts["only"] = [n for n in files.MAP_NAMES if n in names]
        else:
            raise EngineError(USAGE)
        i += 1
    return opts


def job_maps(photo, work, args, env):
    opts = parse_maps_options(args)
    charger = engine_service.Charger(env)
    meta = files.read_meta(work)
    for key in ("fx", "fy"):
        if not isinstance(meta.get(key), (int, float)):
            raise EngineError("The working copy of this photo is damaged. Prepare it again.")
    progress("Reading the working copy")
    cam = files.read_cam(os.path.join(work, "cam.bin"))
    h, w = cam.shape[:2]
    map_w, map_h = engine_maps.map_size(w, h)
    if opts["note"]:
        log("note: " + opts["note"])

    old_maps = files.read_grid(os.path.join(work, "maps.bin"), 8, "<f4")
    if old_maps is not None and old_maps.shape[:2] != (map_h, map_w):
        old_maps = None
    old_glow = files.read_grid(os.path.join(work, "glow.bin"), 5, "<f4")
    if old_glow is not None and (old_maps is None or old_glow.shape[:2] != (map_h, map_w)):
        old_glow = None
    old_loose = files.read_grid(os.path.join(work, "loose.bin"), 1, "<f4")
    if old_loose is not None and (old_maps is None or old_loose.shape[:2] != (map_h, map_w)):
        old_loose = None
    if old_maps is not None:
        base = engine_maps.Maps.from_arrays(old_maps, old_glow, old_loose)
    else:
        base = engine_maps.Maps(map_h, map_w)

    small = files.linear_to_srgb(engine_maps.downscale(cam, map_w, map_h))
    del cam
    if opts["denoise"]:
        progress("Denoising a copy for mapping")
        small = engine_maps.denoise(small)

    cues_sheer = engine_maps.shows_sheer_things(engine_maps.Cues(small))
    if opts["only"]:
        wanted = list(opts["only"])
        if opts["translucency"] and "translucency" not in wanted:
            wanted.append("translucency")
    else:
        wanted = ["depth", "normals", "thickness", "material"]
        if opts["translucency"] or cues_sheer:
            wanted.append("translucency")
    asked = set(opts["only"])

    arrived = []
    failure = None
    progress("Making the maps")
    try:
        for name in engine_maps.build(small, float(meta["fx"]), float(meta["fy"]), wanted, base):
            # A translucency map the engine adds by itself is never charged.
            charger.charge(name, included=(name == "translucency" and name not in asked))
            arrived.append(name)
            progress("%s map done" % MAP_LABELS[name])
    except EngineError as e:
        failure = e
    if arrived:
        write_maps(work, base, arrived, old_glow is not None or "translucency" in arrived, meta)
    if failure is not None:
        raise failure
    return "Maps made"


def write_maps(work, m, arrived, has_glow, meta):
    files.write_grid(os.path.join(work, "loose.bin"), m.loose[:, :, None], "<f4")
    if has_glow:
        files.write_grid(os.path.join(work, "glow.bin"), m.glow_array(), "<f4")
    files.write_grid(os.path.join(work, "maps.bin"), m.maps_array(), "<f4")
    meta["depth_curve"] = engine_maps.depth_curve()
    files.write_meta(work, meta)
    for name in arrived:
        files.save_image_atomic(engine_maps.map_image(name, m),
                                os.path.join(work, name + ".png"), "PNG")


# --- export


def parse_export_options(args):
    if len(args) != 4:
        raise EngineError(USAGE)
    layers, out, exp_arg, white_arg = args
    if not exp_arg.startswith("--exposure=") or not white_arg.startswith("--white="):
        raise EngineError(USAGE)
    try:
        stops = float(exp_arg[len("--exposure="):])
        white = [float(v) for v in white_arg[len("--white="):].split(",")]
    except ValueError:
        raise EngineError(USAGE)
    if (len(white) != 3 or not np.isfinite(stops) or abs(stops) > 64
            or not all(np.isfinite(v) and 0.0 <= v <= 1000.0 for v in white)):
        raise EngineError(USAGE)
    return layers, out, stops, white


def job_export(photo, work, args):
    import engine_export
    layers, out, stops, white = parse_export_options(args)
    written = engine_export.export(photo, work, layers, out, stops, white, progress)
    folder = os.path.basename(os.path.dirname(written))
    return "Saved %s" % os.path.join(folder, os.path.basename(written))


# --- thumb


def job_thumb(photo, out, size_text):
    try:
        size = int(size_text)
    except ValueError:
        raise EngineError(USAGE)
    if not 1 <= size <= 16384:
        raise EngineError(USAGE)
    if files.photo_kind(photo) == "raw":
        import engine_raw
        cam = engine_raw.camera(photo)
        img = Image.fromarray(files.raw_look(engine_raw.develop(photo, cam, half=True),
                                             cam.rgb_cam), "RGB")
    else:
        img, _exif, _icc = files.open_picture(photo)
        img = img.convert("RGB")
    img.thumbnail((size, size), Image.BOX)
    folder = os.path.dirname(out)
    if folder:
        os.makedirs(folder, exist_ok=True)
    files.save_image_atomic(img, out, "JPEG", quality=85)
    return "Thumbnail made"


# --- entry


def run(argv, env):
    if len(argv) < 2:
        raise EngineError(USAGE)
    cmd, rest = argv[1], argv[2:]
    if cmd == "thumb":
        if len(rest) != 3:
            raise EngineError(USAGE)
        return job_thumb(*rest)
    if cmd not in ("prepare", "color", "maps", "export"):
        raise EngineError("The engine does not know the job %s." % cmd)
    if len(rest) < 2:
        raise EngineError(USAGE)
    photo, work, extra = rest[0], rest[1], rest[2:]
    if cmd == "prepare":
        if extra:
            raise EngineError(USAGE)
        return job_prepare(photo, work)
    if cmd == "color":
        if extra:
            raise EngineError(USAGE)
        return job_color(photo, work)
    if cmd == "maps":
        return job_maps(photo, work, extra, env)
    return job_export(photo, work, extra)


def shown_name(path):
    """The file name a user knows: a temporary name shows as the file it becomes."""
    if not isinstance(path, str) or not path:
        return ""
    name = os.path.basename(path.rstrip("/")) or path
    m = re.fullmatch(r"\.(.+)\.quillmoor-[0-9a-f]{16}\.part", name)
    return m.group(1) if m else name


def main():
    # The app makes its own files without write access for others whatever the umask it was
    # started with; so do this run and the tools it starts.
    os.umask(os.umask(0o022) | 0o022)
    try:
        sys.stdout.reconfigure(encoding="utf-8", errors="replace")
        sys.stderr.reconfigure(encoding="utf-8", errors="replace")
    except Exception:
        pass
    try:
        say("DONE", run(sys.argv, os.environ))
        return 0
    except EngineError as e:
        say("ERROR", str(e))
    except MemoryError:
        say("ERROR", "The photo is too large for the memory of this computer.")
    except PermissionError as e:
        log(traceback.format_exc())
        name = shown_name(e.filename)
        say("ERROR", "The engine is not allowed to use %s." % name if name else
            "The engine is not allowed to use a file it needs.")
    except OSError as e:
        log(traceback.format_exc())
        say("ERROR", "The engine could not read or write a file: %s."
            % (e.strerror or "input/output error"))
    except BaseException:
        log(traceback.format_exc())
        say("ERROR", "The engine ran into a problem it could not handle. "
            "Details are in engine.log.")
    return 1


if __name__ == "__main__":
    sys.exit(main())
