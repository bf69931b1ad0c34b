# RAW photos (through LibRaw), HEIC and AVIF pictures (through libheif) and DNG exports, each
# checked against what the Debian tools themselves read from the same files.
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

import numpy as np
from PIL import Image

from helpers import assert_protocol, develop, luma, no_temp_files, read_header, read_json, \
    run_engine, scene_picture, temp_dir, tiff16

CR2 = "/usr/share/doc/rawtran/IMG_5952.CR2"
JPEG = "/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/sample1.jpg"


def have(*tools):
    return all(shutil.which(t) for t in tools)


def ppm(path):
    """Pixels of a 16-bit binary PPM as float32 rows x columns x 3."""
    with open(path, "rb") as f:
        data = f.read()
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    w, h = int(m.group(1)), int(m.group(2))
    return np.frombuffer(data, ">u2", count=w * h * 3, offset=m.end()).reshape(h, w, 3) \
        .astype(np.float32)


def libraw_srgb(photo, folder, name):
    """LibRaw's own linear sRGB development (as-shot white), 0..65535."""
    out = os.path.join(folder, name + ".ppm")
    subprocess.run(["dcraw_emu", "-w", "-4", "-o", "1", "-Z", out, photo], check=True,
                   capture_output=True, timeout=300)
    return ppm(out)


def exiftool(path, *tags):
    out = subprocess.run(["exiftool", "-s3", "-n"] + ["-" + t for t in tags] + [path],
                         check=True, capture_output=True, timeout=60).stdout.decode()
    return out.splitlines()


def sensor_whites(path, folder, name):
    """LibRaw's development of a DNG export in the photo's sensor whites (1 = the photo's white,
    which is the file's white level)."""
    white = float(exiftool(path, "WhiteLevel")[0].split()[0])
    return libraw_srgb(path, folder, name) / white


def cam_pixels(work):
    w, h = read_header(os.path.join(work, "cam.bin"))
    return np.fromfile(os.path.join(work, "cam.bin"), "<f2", offset=8).reshape(h, w, 4) \
        .astype(np.float32)


def layers(path, w, h, gain=0.0):
    v = np.zeros((h, w, 6), "<f4")
    v[:, :, :3] = gain
    with open(path, "wb") as f:
        f.write(struct.pack("<II", w, h) + v.tobytes())


def prepare_cr2(prefix):
    """A copy of the CR2 sample in a new folder, prepared: (folder, photo, working folder, run)."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    photo = os.path.join(tmp, "IMG_5952.CR2")
    shutil.copy(CR2, photo)
    work = os.path.join(tmp, ".tessary", "IMG_5952")
    return tmp, photo, work, run_engine("prepare", photo, work, timeout=300)


@unittest.skipUnless(os.path.exists(CR2) and have("dcraw_emu", "raw-identify", "exiftool"),
                     "no CR2 sample or LibRaw tools installed")
class RawPhotoTest(unittest.TestCase):
    """The Canon CR2 sample through prepare, color, thumb and a DNG export."""

    @classmethod
    def setUpClass(cls):
        cls.tmp, cls.photo, cls.work, cls.prepare = prepare_cr2("qm-raw-")
        cls.prepared_meta = read_json(os.path.join(cls.work, "meta.json"))
        cls.color = run_engine("color", cls.photo, cls.work)
        cls.meta = read_json(os.path.join(cls.work, "meta.json"))
        cls.libraw = libraw_srgb(cls.photo, cls.tmp, "libraw")
        cls.relit = os.path.join(cls.tmp, "Relit")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def export(self, gain, name="IMG_5952_relit.dng", stops="0.00", white="1,1,1"):
        path = os.path.join(self.work, "layers_1.bin")
        layers(path, 64, 43, gain)
        run = run_engine("export", self.photo, self.work, path, os.path.join(self.relit, name),
                         "--exposure=" + stops, "--white=" + white, timeout=300)
        assert_protocol(self, run)
        return run

    def test_prepare_writes_camera_pixels_that_the_matrix_turns_into_libraw_colours(self):
        assert_protocol(self, self.prepare)
        self.assertEqual(self.prepare.done, "Ready to light", self.prepare.err)
        meta = self.prepared_meta
        self.assertIs(meta["finished"], False)
        self.assertEqual(meta["exposure"], 1.0)
        self.assertNotIn("neutral", meta)
        matrix = np.asarray(meta["cam_to_srgb"], np.float32)
        self.assertGreater(abs(np.linalg.det(matrix)), 0.1)
        self.assertFalse(np.allclose(matrix, np.eye(3), atol=0.05))  # the camera's own matrix
        # A colour that filled the sensor (1 in every channel) comes out white.
        np.testing.assert_allclose(matrix.sum(axis=1), 1.0, atol=1e-3)
        cam = cam_pixels(self.work)
        h, w = cam.shape[:2]
        self.assertEqual((h, w), self.libraw.shape[:2])  # upright, at LibRaw's size
        self.assertEqual((w, h), (3522, 2348))
        self.assertTrue((cam[..., 3] == 1).all())
        rgb = cam[..., :3]
        self.assertGreaterEqual(rgb.min(), 0.0)
        self.assertLessEqual(rgb.max(), 1.0)
        # Camera RGB, not sRGB: the matrix is what makes it LibRaw's linear sRGB.
        srgb = np.clip(rgb @ matrix.T, 0, 1) * 65535
        self.assertLess(np.abs(srgb - self.libraw).mean(), 20.0)
        self.assertGreater(np.abs(rgb * 65535 - self.libraw).mean(), 100.0)
        with Image.open(os.path.join(self.work, "photo.jpg")) as img:
            self.assertEqual((img.format, img.size), ("JPEG", (w, h)))
        no_temp_files(self, self.tmp)

    def test_color_writes_the_as_shot_white_that_raw_identify_shows(self):
        assert_protocol(self, self.color)
        self.assertEqual(self.color.done, "Colour read")
        out = subprocess.run(["raw-identify", "-v", self.photo], check=True,
                             capture_output=True).stdout.decode()
        d65 = [float(v) for v in re.search(r"Derived D65 multipliers: (\S+) (\S+) (\S+)",
                                            out).groups()]
        shot = [float(v) for v in re.search(r"As shot\s+(\d+) (\d+) (\d+)", out).groups()]
        expected = [(d65[k] / d65[1]) / (shot[k] / shot[1]) for k in range(3)]
        np.testing.assert_allclose(self.meta["neutral"], expected, rtol=1e-4)
        self.assertEqual(self.meta["neutral"][1], 1.0)
        kept = dict(self.meta)
        del kept["neutral"]
        self.assertEqual(kept, self.prepared_meta)

    def test_dng_export_is_read_by_exiftool_and_libraw(self):
        dark = self.export(0.0)
        self.assertEqual(dark.done, "Saved Relit/IMG_5952_relit.dng", dark.err)
        lit = self.export(1.0)  # one light doubling every pixel; the name is taken now
        self.assertEqual(lit.done, "Saved Relit/IMG_5952_relit_2.dng", lit.err)
        for name in ("IMG_5952_relit.dng", "IMG_5952_relit_2.dng"):
            path = os.path.join(self.relit, name)
            self.assertEqual(exiftool(path, "FileType", "Make", "Model", "ISO", "ExposureTime",
                                      "Orientation", "ImageWidth", "ImageHeight"),
                             ["DNG", "Canon", "Canon EOS 30D", "640", "0.0025", "1", "3522",
                              "2348"])
            check = subprocess.run(["exiftool", "-validate", "-warning", "-s3", path],
                                   capture_output=True, check=True).stdout.decode()
            self.assertEqual(check.strip(), "OK")
        # LibRaw develops the DNGs into the photo's own colours.
        dng = os.path.join(self.relit, "IMG_5952_relit.dng")
        unlit = sensor_whites(dng, self.tmp, "dng1")
        doubled = sensor_whites(os.path.join(self.relit, "IMG_5952_relit_2.dng"), self.tmp,
                                "dng2")
        self.assertEqual(unlit.shape, self.libraw.shape)
        self.assertLess(np.abs(unlit * 65535 - self.libraw).mean(), 15.0)
        # Doubled wherever the doubled light stays under the sensor's white.
        below = unlit < 0.45
        self.assertGreater(below.mean(), 0.5)
        self.assertAlmostEqual(doubled[below].mean() / unlit[below].mean(), 2.0, delta=0.02)
        self.assertIn("IMG_5952_relit_2.dng", os.listdir(self.relit))
        no_temp_files(self, self.tmp)

    def test_the_exposure_is_in_the_pixels(self):
        # Raw developers read no exposure tag, so the edit's stops are in the pixels and the
        # file's baseline exposure says 0 to those that would.
        runs = {stops: self.export(0.0, "stops%s.dng" % stops, stops=stops)
                for stops in ("0.00", "-1.50")}
        for stops, run in runs.items():
            path = os.path.join(self.relit, "stops%s.dng" % stops)
            self.assertEqual(run.done, "Saved Relit/stops%s.dng" % stops, run.err)
            self.assertEqual(float(exiftool(path, "BaselineExposure")[0]), 0.0)
        plain = sensor_whites(os.path.join(self.relit, "stops0.00.dng"), self.tmp, "p")
        dim = sensor_whites(os.path.join(self.relit, "stops-1.50.dng"), self.tmp, "s")
        self.assertAlmostEqual(dim.mean() / plain.mean(), 2 ** -1.5, delta=0.01)
        # The photo's own tones keep the sensor's steps: no coarser than the source's.
        ref = self.libraw / 65535
        shadow = (ref > 0.01) & (ref < 0.05)
        self.assertGreater(len(np.unique(plain[shadow])), 0.9 * len(np.unique(ref[shadow])))

    def test_light_above_the_sensors_white_clips_and_leaves_the_rest(self):
        # A light multiplying every pixel by 64: what passes the sensor's white is clipped
        # there (the readers keep nothing above it), what stays under keeps its steps.
        run = self.export(63.0, "x64.dng")
        self.assertEqual(run.done, "Saved Relit/x64.dng", run.err)
        lit = sensor_whites(os.path.join(self.relit, "x64.dng"), self.tmp, "x64")
        ref = self.libraw / 65535
        over = ref * 64 > 1.5
        self.assertGreater(over.sum(), 100000, "the lit sample passes the sensor's white")
        self.assertGreater(float(lit[over].min()), 0.99)
        under = (ref * 64 < 0.8) & (ref > 0.001)
        self.assertGreater(under.sum(), 100000)
        self.assertAlmostEqual(float(np.median(lit[under] / ref[under])), 64.0, delta=1.5)

    def test_white_balance_reaches_the_dng(self):
        run = self.export(0.0, "warm.dng", stops="0.00", white="1.5,1,0.7")
        self.assertEqual(run.done, "Saved Relit/warm.dng", run.err)
        warm = sensor_whites(os.path.join(self.relit, "warm.dng"), self.tmp, "warm")
        ref = self.libraw / 65535
        means, ref_means = warm.reshape(-1, 3).mean(0), ref.reshape(-1, 3).mean(0)
        self.assertGreater(means[0] / means[2], 1.5 * ref_means[0] / ref_means[2])
        self.assertAlmostEqual(means[1] / ref_means[1], 1.0, delta=0.1)  # green untouched

    def test_thumb_of_a_raw_photo(self):
        out = os.path.join(self.tmp, "thumbs", "raw.part.jpg")
        run = run_engine("thumb", self.photo, out, 300, timeout=300)
        assert_protocol(self, run)
        self.assertEqual(run.done, "Thumbnail made")
        with Image.open(out) as img:
            self.assertEqual((img.format, img.size), ("JPEG", (300, 200)))


class DngWriterTest(unittest.TestCase):
    """A finished picture exported as DNG: linear sRGB that LibRaw gives back."""

    @unittest.skipUnless(have("dcraw_emu"), "no LibRaw tools installed")
    def test_linear_pixels_come_back_from_libraw(self):
        folder = temp_dir(self)
        photo = os.path.join(folder, "x.png")
        img = scene_picture(80, 60)
        img.save(photo)
        work = os.path.join(folder, ".tessary", "x.png")
        self.assertIsNone(run_engine("prepare", photo, work).error)
        layers(os.path.join(work, "l.bin"), 80, 60)
        run = run_engine("export", photo, work, os.path.join(work, "l.bin"),
                         os.path.join(folder, "Relit", "x_relit.dng"), "--exposure=0.00",
                         "--white=1,1,1")
        self.assertEqual(run.done, "Saved Relit/x_relit.dng", run.err)
        back = sensor_whites(os.path.join(folder, "Relit", "x_relit.dng"), folder, "back")
        v = np.asarray(img, np.float32) / 255
        linear = np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)
        # The brightest value (between 3/4 of the white and the white) is raised to the white,
        # or LibRaw would brighten the whole picture up to it.
        peak = np.unravel_index(np.argmax(linear), linear.shape)
        self.assertGreater(linear[peak], 0.75)
        self.assertAlmostEqual(float(back[peak]), 1.0, places=4)
        back[peak] = linear[peak]
        np.testing.assert_allclose(back, linear, atol=1e-3)
        no_temp_files(self, folder)


@unittest.skipUnless(have("dcraw_emu", "exiftool"), "no LibRaw tools or exiftool installed")
class TurnedRawTest(unittest.TestCase):
    def test_a_raw_shot_sideways_is_prepared_upright(self):
        # A linear DNG (from a DNG export) whose orientation says: turn 90 degrees clockwise.
        folder = temp_dir(self)
        src = os.path.join(folder, "src.png")
        img = Image.new("RGB", (40, 30), (0, 0, 200))
        img.paste((220, 0, 0), (0, 0, 40, 10))  # the top third is red
        img.save(src)
        src_work = os.path.join(folder, ".tessary", "src.png")
        self.assertIsNone(run_engine("prepare", src, src_work).error)
        layers(os.path.join(src_work, "l.bin"), 40, 30)
        photo = os.path.join(folder, "Relit", "src_relit.dng")
        self.assertEqual(run_engine("export", src, src_work, os.path.join(src_work, "l.bin"),
                                    photo, "--exposure=0.00", "--white=1,1,1").done,
                         "Saved Relit/src_relit.dng")
        subprocess.run(["exiftool", "-q", "-overwrite_original", "-n", "-Orientation=6", photo],
                       check=True, timeout=60)
        work = os.path.join(folder, "Relit", ".tessary", "src_relit")
        run = run_engine("prepare", photo, work)
        self.assertEqual(run.done, "Ready to light", run.err)
        self.assertEqual(read_header(os.path.join(work, "cam.bin")), (30, 40))
        cam = cam_pixels(work)[..., :3]
        # Upright, the red third is on the right.
        self.assertGreater(cam[:, -5:, 0].mean(), 10 * max(cam[:, -5:, 2].mean(), 0.001))
        self.assertGreater(cam[:, :5, 2].mean(), 10 * max(cam[:, :5, 0].mean(), 0.001))


def spot_layers(path, w, h, gain):
    """Light totals of one round light in the middle of the picture, a third of its height
    across; the left sixth of the picture stays unlit."""
    v = np.zeros((h, w, 6), "<f4")
    yy, xx = np.mgrid[0:h, 0:w]
    v[((yy - h / 2) ** 2 + (xx - w / 2) ** 2) < (h / 4) ** 2, :3] = gain
    with open(path, "wb") as f:
        f.write(struct.pack("<II", w, h) + v.tobytes())


def levels(patch):
    """How many distinct values the green channel of a patch holds."""
    return len(np.unique(patch[..., 1]))


# The DNGs of one edit: (name, stops, gain of the light in the middle).
EDITS = [("plain", "0.00", 0.0), ("bright", "1.50", 0.0), ("weak", "0.00", 3.0),
         ("strong", "0.00", 63.0)]
READERS = {"darktable": "darktable-cli", "libraw": "dcraw_emu", "rawtherapee": "rawtherapee-cli",
           "rawtherapee-default": "rawtherapee-cli"}


@unittest.skipUnless(os.path.exists(CR2) and have("dcraw_emu", "exiftool", "convert"),
                     "no CR2 sample, LibRaw tools, exiftool or ImageMagick installed")
class RawDevelopersTest(unittest.TestCase):
    """DNG exports of the CR2 sample as the raw developers open them at their defaults."""

    @classmethod
    def setUpClass(cls):
        cls.tmp, cls.photo, cls.work, prepared = prepare_cr2("qm-readers-")
        assert prepared.done == "Ready to light"
        cls.dngs = {}
        for name, stops, gain in EDITS:
            layers_path = os.path.join(cls.work, "layers.bin")
            spot_layers(layers_path, 64, 43, gain)
            out = os.path.join(cls.tmp, "Relit", name + ".dng")
            run = run_engine("export", cls.photo, cls.work, layers_path, out,
                             "--exposure=" + stops, "--white=1,1,1", timeout=300)
            assert run.done == "Saved Relit/%s.dng" % name, run.out + run.err
            cls.dngs[name] = out

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def developed(self, reader):
        if not have(READERS[reader]):
            self.skipTest("%s is not installed" % READERS[reader])
        return {name: develop(reader, path, self.tmp) for name, path in self.dngs.items()}

    def check_reader(self, reader, source_luma=None):
        shown = self.developed(reader)
        h, w = shown["plain"].shape[:2]
        self.assertGreater(w, 3400)
        unlit = (slice(None), slice(0, w // 7))
        middle = (slice(h // 2 - 50, h // 2 + 50), slice(w // 2 - 50, w // 2 + 50))
        forest = (slice(int(h * 0.84), int(h * 0.84) + 200), slice(int(w * 0.05),
                                                                   int(w * 0.05) + 200))
        plain = luma(shown["plain"])
        # The edit's exposure shows.
        self.assertGreater(luma(shown["bright"]), 1.3 * plain)
        for name in ("weak", "strong"):
            lit = shown[name]
            # The light shows where it falls, and the rest of the photo stays as it was.
            self.assertGreater(luma(lit[middle]), 1.5 * luma(shown["plain"][middle]), name)
            self.assertAlmostEqual(luma(lit[unlit]) / luma(shown["plain"][unlit]), 1.0,
                                   delta=0.03, msg=name)
            # The photo's own tones keep the sensor's steps, however bright the light.
            self.assertGreater(levels(lit[forest]), 1000, name)
            self.assertLess(luma(lit[forest]), 0.15, "the forest is a dark patch")
        if source_luma is not None:
            # The plain DNG opens about as the reader opens the camera's own file.
            self.assertAlmostEqual(plain / source_luma, 1.0, delta=0.1)
        return shown

    @unittest.skipUnless(have("darktable-cli"), "darktable-cli is not installed")
    def test_darktable(self):
        self.check_reader("darktable", luma(develop("darktable", self.photo, self.tmp)))

    @unittest.skipUnless(have("dcraw_emu"), "dcraw_emu is not installed")
    def test_libraw(self):
        self.check_reader("libraw", luma(develop("libraw", self.photo, self.tmp)))

    @unittest.skipUnless(have("rawtherapee-cli"), "rawtherapee-cli is not installed")
    def test_rawtherapee(self):
        self.check_reader("rawtherapee")

    @unittest.skipUnless(have("rawtherapee-cli"), "rawtherapee-cli is not installed")
    def test_rawtherapee_default_profile(self):
        # Its default profile matches its tone curve to the embedded preview, so the DNG opens
        # about as bright as the program's own picture of the edit.
        shown = self.check_reader("rawtherapee-default")
        with Image.open(os.path.join(self.work, "photo.jpg")) as img:
            own = np.asarray(img.convert("RGB"), np.float32) / 255
        self.assertAlmostEqual(luma(shown["plain"]) / luma(own), 1.0, delta=0.1)

    def test_the_preview_shows_the_relit_picture(self):
        previews = {}
        for name, path in self.dngs.items():
            jpeg = subprocess.run(["exiftool", "-b", "-PreviewImage", path], check=True,
                                  capture_output=True, timeout=60).stdout
            out = os.path.join(self.tmp, name + ".jpg")
            with open(out, "wb") as f:
                f.write(jpeg)
            with Image.open(out) as img:
                self.assertEqual((img.format, img.size), ("JPEG", (1024, 683)))
                previews[name] = np.asarray(img.convert("RGB"), np.float32) / 255
        # The plain one is the program's own picture of the photo, made smaller.
        with Image.open(os.path.join(self.work, "photo.jpg")) as img:
            own = np.asarray(img.convert("RGB").resize((1024, 683), Image.BOX), np.float32) / 255
        self.assertLess(np.abs(previews["plain"] - own).mean(), 0.02)
        self.assertGreater(luma(previews["bright"]), 1.2 * luma(previews["plain"]))
        middle = (slice(300, 380), slice(470, 550))
        self.assertGreater(luma(previews["strong"][middle]),
                           1.5 * luma(previews["plain"][middle]))
        # LibRaw's own thumbnail of the file is that preview (with an EXIF block of its own).
        if have("simple_dcraw"):
            subprocess.run(["simple_dcraw", "-e", self.dngs["strong"]], check=True,
                           capture_output=True, timeout=60)
            with Image.open(self.dngs["strong"] + ".thumb.jpg") as img:
                thumb = np.asarray(img.convert("RGB"), np.float32) / 255
            np.testing.assert_array_equal(thumb, previews["strong"])
        for path in self.dngs.values():
            check = subprocess.run(["exiftool", "-validate", "-warning", "-s3", path],
                                   capture_output=True, check=True).stdout.decode()
            self.assertEqual(check.strip(), "OK", path)
            self.assertEqual(exiftool(path, "Model", "DateTimeOriginal"),
                             ["Canon EOS 30D", "2009:07:21 13:03:20"])


@unittest.skipUnless(os.path.exists(CR2) and os.path.exists(JPEG) and
                     have("dcraw_emu", "exiftool", "convert"),
                     "no sample photos, LibRaw tools, exiftool or ImageMagick installed")
class TiffExportTest(unittest.TestCase):
    """TIFF exports keep the source's depth and its EXIF."""

    def export(self, photo, work, size):
        self.assertEqual(run_engine("prepare", photo, work, timeout=300).done, "Ready to light")
        layers(os.path.join(work, "l.bin"), *size)
        name = os.path.splitext(os.path.basename(photo))[0] + "_relit.tif"
        run = run_engine("export", photo, work, os.path.join(work, "l.bin"),
                         os.path.join(os.path.dirname(photo), "Relit", name), "--exposure=0.00",
                         "--white=1,1,1", timeout=300)
        self.assertEqual(run.done, "Saved Relit/" + name, run.err)
        return os.path.join(os.path.dirname(photo), "Relit", name)

    def test_a_16_bit_tiff_stays_16_bit_with_its_exif(self):
        folder = temp_dir(self)
        # A 16-bit TIFF developed from the CR2 by LibRaw, with the CR2's EXIF, a place and a
        # sideways orientation.
        photo = os.path.join(folder, "deep.tif")
        subprocess.run(["dcraw_emu", "-6", "-T", "-h", "-Z", photo, CR2], check=True,
                       capture_output=True, timeout=300)
        subprocess.run(["exiftool", "-q", "-overwrite_original", "-TagsFromFile", CR2,
                        "-exif:all", "--MakerNotes", "-GPSLatitude=49.5", "-GPSLatitudeRef=N",
                        "-GPSLongitude=16.1", "-GPSLongitudeRef=E", "-Orientation#=6", photo],
                       check=True, timeout=60)
        source = np.rot90(tiff16(photo), -1)  # upright
        out = self.export(photo, os.path.join(folder, ".tessary", "deep.tif"), (43, 64))
        self.assertEqual(exiftool(out, "BitsPerSample", "Orientation", "ImageWidth",
                                  "ImageHeight", "DateTimeOriginal", "Model", "GPSLatitude",
                                  "GPSLongitude"),
                         ["16 16 16", "1", "1174", "1761", "2009:07:21 13:03:20",
                          "Canon EOS 30D", "49.5", "16.1"])
        relit = tiff16(out)
        self.assertEqual(relit.shape, source.shape)
        self.assertLess(float(np.abs(relit - source).mean()), 1e-4)
        # A patch of sky keeps its steps.
        sky = (slice(100, 300), slice(300, 500))
        self.assertGreater(levels(source[sky]), 1000)
        self.assertGreater(levels(relit[sky]), 0.9 * levels(source[sky]))

    def test_an_8_bit_tiff_keeps_its_exif(self):
        folder = temp_dir(self)
        photo = os.path.join(folder, "nikon.tif")
        with Image.open(JPEG) as img:
            img.convert("RGB").save(photo, format="TIFF")
        subprocess.run(["exiftool", "-q", "-overwrite_original", "-TagsFromFile", JPEG,
                        "-exif:all", photo], check=True, timeout=60)
        with Image.open(photo) as img:
            size = img.size
        out = self.export(photo, os.path.join(folder, ".tessary", "nikon.tif"), (50, 37))
        self.assertEqual(exiftool(out, "BitsPerSample", "Model", "DateTimeOriginal",
                                  "GPSLatitudeRef"),
                         ["8 8 8", "NIKON D2H", "2003:11:23 18:07:37", "N"])
        with Image.open(out) as img:
            self.assertEqual((img.format, img.size), ("TIFF", size))


@unittest.skipUnless(os.path.exists(JPEG) and have("heif-enc", "heif-convert"),
                     "no sample photo or libheif tools installed")
class HeifTest(unittest.TestCase):
    """HEIC and AVIF pictures made from a sample JPEG with heif-enc."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qm-heif-")
        cls.pictures = {}
        for ext, flags in (("heic", []), ("avif", ["-A"])):
            path = os.path.join(cls.tmp, "phone." + ext)
            subprocess.run(["heif-enc", "-q", "90"] + flags + ["-o", path, JPEG], check=True,
                           capture_output=True, timeout=120)
            cls.pictures[ext] = path
        with Image.open(JPEG) as img:
            cls.pixels = np.asarray(img.convert("RGB"), np.float32)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_prepare_and_thumb(self):
        for ext, photo in self.pictures.items():
            with self.subTest(picture=ext):
                work = os.path.join(self.tmp, ".tessary", os.path.basename(photo))
                run = run_engine("prepare", photo, work)
                assert_protocol(self, run)
                self.assertEqual(run.done, "Ready to light", run.err)
                meta = read_json(os.path.join(work, "meta.json"))
                self.assertIs(meta["finished"], True)
                cam = cam_pixels(work)
                self.assertEqual(cam.shape[:2], self.pixels.shape[:2])
                srgb = np.asarray(Image.open(os.path.join(work, "photo.jpg")).convert("RGB"),
                                  np.float32)
                self.assertLess(np.abs(srgb - self.pixels).mean(), 6.0)  # lossy twice
                out = os.path.join(self.tmp, "thumbs", ext + ".part.jpg")
                run = run_engine("thumb", photo, out, 100)
                assert_protocol(self, run)
                self.assertEqual(run.done, "Thumbnail made")
                with Image.open(out) as img:
                    self.assertEqual((img.format, img.size), ("JPEG", (100, 75)))
        no_temp_files(self, self.tmp)

    def test_export_keeps_the_exif(self):
        photo = self.pictures["heic"]
        work = os.path.join(self.tmp, ".tessary", "exif.heic")
        shutil.copy(photo, os.path.join(self.tmp, "exif.heic"))
        photo = os.path.join(self.tmp, "exif.heic")
        self.assertIsNone(run_engine("prepare", photo, work).error)
        layers(os.path.join(work, "l.bin"), 50, 37)
        run = run_engine("export", photo, work, os.path.join(work, "l.bin"),
                         os.path.join(self.tmp, "Relit", "exif_relit.jpg"), "--exposure=0.00",
                         "--white=1,1,1")
        self.assertEqual(run.done, "Saved Relit/exif_relit.jpg", run.err)
        with Image.open(os.path.join(self.tmp, "Relit", "exif_relit.jpg")) as img:
            self.assertEqual(img.getexif().get(0x0110), "NIKON D2H")


if __name__ == "__main__":
    unittest.main()
