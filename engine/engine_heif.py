# HEIC, HEIF and AVIF pictures through libheif's heif-convert (Debian's libheif-examples).
import os
import shutil
import tempfile

from engine_error import DAMAGED, EngineError
from engine_tools import run_tool, tool_path

HEIF_CONVERT = "heif-convert"


def heif_image(path):
    """A HEIC, HEIF or AVIF picture decoded by libheif, as a Pillow image with its EXIF and ICC
    data; libheif has already turned it as the file says."""
    from PIL import Image
    if not os.path.exists(path):
        raise EngineError("The photo could not be found.")
    if not os.access(path, os.R_OK):
        raise EngineError("The engine is not allowed to read the photo.")
    folder = tempfile.mkdtemp(prefix="qm-heif-")
    try:
        out = os.path.join(folder, "picture.png")
        run = run_tool([HEIF_CONVERT, tool_path(path), out], "The development engine needs libheif's "
                       "heif-convert (the Debian package libheif-examples) to read HEIC, HEIF "
                       "and AVIF pictures.")
        # A file with several pictures gives several numbered files; the first is the main one.
        written = sorted(n for n in os.listdir(folder) if n.endswith(".png") and
                         "-depth" not in n and "-alpha" not in n)
        if run.returncode != 0 or not written:
            raise EngineError(DAMAGED)
        with Image.open(os.path.join(folder, written[0]), formats=["PNG"]) as img:
            img.load()
            exif = img.getexif()
            icc = img.info.get("icc_profile")
            picture = img.copy()
        return picture, exif, icc
    finally:
        shutil.rmtree(folder, ignore_errors=True)
