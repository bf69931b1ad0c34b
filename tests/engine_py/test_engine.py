# The development engine run as the app runs it: command lines, output lines and working files.
import glob
import json
import math
import os
import shutil
import struct
import sys
import tempfile
import unittest

import numpy as np
from PIL import Image

from helpers import (ENGINE, Service, assert_protocol, no_temp_files, read_bytes, read_header,
                     read_json, run_engine, scene_picture, temp_dir)

MAP_LINES = ["Depth map done", "Direction map done", "Thickness map done", "Material map done"]
REAL_PHOTO = "/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/sample1.jpg"


def grid(path, per_pixel, dtype):
    w, h = read_header(path)
    data = np.fromfile(path, dtype=dtype, offset=8)
    assert data.size == w * h * per_pixel, (path, data.size, w, h)
    return data.reshape(h, w, per_pixel)


def picture(path):
    """(format, size, RGB pixels) of a picture file, closed again."""
    with Image.open(path) as img:
        return img.format, img.size, np.asarray(img.convert("RGB"))


def prepared(test, img, name="photo.jpg", **save):
    folder = temp_dir(test)
    photo = os.path.join(folder, name)
    img.save(photo, **save)
    work = os.path.join(folder, ".tessary", name)
    run = run_engine("prepare", photo, work)
    test.assertEqual(run.error, None, run.out + run.err)
    return folder, photo, work


def zero_layers(path, w, h, gain=0.0, add=0.0):
    v = np.zeros((h, w, 6), "<f4")
    v[:, :, :3] = gain
    v[:, :, 3:] = add
    with open(path, "wb") as f:
        f.write(struct.pack("<II", w, h) + v.tobytes())


class PrepareTest(unittest.TestCase):
    def test_jpeg_turned_upright_with_every_working_file(self):
        img = scene_picture(64, 48)
        exif = Image.Exif()
        exif[0x0112] = 6  # stored sideways: upright it is 48 wide and 64 high
        folder, photo, work = prepared(self, img, "side.jpg", exif=exif.tobytes(), quality=95)
        self.assertEqual(read_header(os.path.join(work, "cam.bin")), (48, 64))
        self.assertEqual(os.path.getsize(os.path.join(work, "cam.bin")), 8 + 8 * 48 * 64)
        self.assertEqual(picture(os.path.join(work, "photo.jpg"))[1], (48, 64))
        meta = read_json(os.path.join(work, "meta.json"))
        self.assertEqual(meta["exposure"], 1.0)
        self.assertEqual(meta["cam_to_srgb"], [[1, 0, 0], [0, 1, 0], [0, 0, 1]])
        self.assertIs(meta["finished"], True)
        self.assertEqual(meta["depth_curve"], [])
        self.assertNotIn("neutral", meta)
        # fx and fy are relative to width and height: their ratio is height / width.
        self.assertGreater(meta["fx"], 0.3)
        self.assertAlmostEqual(meta["fx"] / meta["fy"], 64 / 48, places=5)
        no_temp_files(self, folder)

    def test_camera_pixels_are_linear_light(self):
        img = Image.new("RGB", (8, 4), (128, 128, 128))
        img.paste((255, 0, 0), (0, 0, 4, 4))
        _f, _p, work = prepared(self, img, "grey.png")
        cam = grid(os.path.join(work, "cam.bin"), 4, "<f2").astype(np.float32)
        np.testing.assert_allclose(cam[0, 6], [0.2159, 0.2159, 0.2159, 1.0], atol=2e-3)
        np.testing.assert_allclose(cam[0, 0], [1.0, 0.0, 0.0, 1.0], atol=1e-3)

    def test_every_common_type_and_mode(self):
        base = scene_picture(40, 30)
        cases = [
            ("a.png", base.convert("RGBA"), {}),
            ("b.png", Image.fromarray((np.arange(1200).reshape(30, 40) * 50).astype(np.uint16)),
             {}),
            ("c.tif", base, {}),
            ("d.webp", base, {"quality": 90}),
            ("e.bmp", base.convert("P"), {}),
            ("f.JPEG", base.convert("L"), {}),
            ("my phötö 2.jpg", base, {}),
        ]
        for name, img, save in cases:
            with self.subTest(name=name):
                _f, _p, work = prepared(self, img, name, **save)
                self.assertEqual(read_header(os.path.join(work, "cam.bin")), (40, 30))



def srgb_to_linear(v):
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


class RealPhotoTest(unittest.TestCase):
    """A real camera photo through prepare, maps and export, each file checked as it is left."""

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(REAL_PHOTO):
            raise unittest.SkipTest("no sample photo installed")
        cls.tmp = tempfile.mkdtemp(prefix="qm-dev-")
        cls.photo = os.path.join(cls.tmp, "sample.jpg")
        shutil.copy(REAL_PHOTO, cls.photo)
        cls.work = os.path.join(cls.tmp, ".tessary", "sample.jpg")
        cls.relit = os.path.join(cls.tmp, "Relit")
        _fmt, cls.size, cls.pixels = picture(cls.photo)
        with Image.open(cls.photo) as img:
            cls.focal35 = img.getexif().get_ifd(0x8769).get(0xA405)
        cls.prepare_run = run_engine("prepare", cls.photo, cls.work)
        cls.prepared = {n: read_bytes(os.path.join(cls.work, n)) for n in os.listdir(cls.work)}
        cls.prepared_meta = read_json(os.path.join(cls.work, "meta.json"))
        cls.maps_run = run_engine("maps", cls.photo, cls.work)
        cls.layers = os.path.join(cls.work, "layers_1.bin")
        zero_layers(cls.layers, *cls.size)
        cls.export_runs = [run_engine("export", cls.photo, cls.work, cls.layers,
                                      os.path.join(cls.relit, name), "--exposure=0.00",
                                      "--white=1,1,1")
                           for name in ("sample_relit.jpg", "sample_relit.png")]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_prepare_leaves_the_working_copy(self):
        assert_protocol(self, self.prepare_run)
        self.assertEqual(self.prepare_run.done, "Ready to light")
        self.assertEqual(sorted(self.prepared), ["cam.bin", "meta.json", "photo.jpg"])
        w, h = self.size
        cam_bin = self.prepared["cam.bin"]
        self.assertEqual(struct.unpack_from("<II", cam_bin), (w, h))
        self.assertEqual(len(cam_bin), 8 + 8 * w * h)
        cam = np.frombuffer(cam_bin, "<f2", offset=8).reshape(h, w, 4).astype(np.float32)
        self.assertTrue((cam[..., 3] == 1.0).all())
        self.assertTrue(((cam[..., :3] >= 0) & (cam[..., :3] <= 1)).all())
        # Linear light: the photo's sRGB values decoded, to float16 precision.
        np.testing.assert_allclose(cam[..., :3], srgb_to_linear(self.pixels / 255.0), atol=1e-3)
        fmt, size, preview = picture(os.path.join(self.work, "photo.jpg"))
        self.assertEqual((fmt, size), ("JPEG", (w, h)))
        self.assertLess(np.abs(preview.astype(np.int16) - self.pixels).mean(), 4.0)  # re-encoded
        meta = self.prepared_meta
        self.assertEqual(meta["exposure"], 1.0)
        self.assertEqual(meta["cam_to_srgb"], [[1, 0, 0], [0, 1, 0], [0, 0, 1]])
        self.assertIs(meta["finished"], True)
        self.assertEqual(meta["depth_curve"], [])
        self.assertNotIn("neutral", meta)
        # The camera's 35 mm equivalent focal length over the 35 mm frame's diagonal.
        self.assertEqual(float(self.focal35), 35.0)
        f_px = 35.0 * math.hypot(w, h) / 43.2666
        self.assertAlmostEqual(meta["fx"], f_px / w, places=4)
        self.assertAlmostEqual(meta["fy"], f_px / h, places=4)

    def test_maps_leave_every_map_file(self):
        assert_protocol(self, self.maps_run)
        self.assertEqual(self.maps_run.done, "Maps made")
        done = [t for t in self.maps_run.texts("PROGRESS") if t.endswith(" map done")]
        self.assertEqual(done[:4], MAP_LINES)
        translucent = done[4:] == ["Translucency map done"]
        self.assertEqual(done[4:], ["Translucency map done"] if translucent else [])
        w, h = self.size  # the longest side is below 512: maps at the photo's size
        self.assertEqual(read_header(os.path.join(self.work, "maps.bin")), (w, h))
        self.assertEqual(os.path.getsize(os.path.join(self.work, "maps.bin")), 8 + 32 * w * h)
        m = grid(os.path.join(self.work, "maps.bin"), 8, "<f4")
        self.assertTrue(np.isfinite(m).all())
        depth, normals, thick, material = m[..., 0], m[..., 1:4], m[..., 4], m[..., 5:8]
        self.assertTrue(((depth >= 0) & (depth <= 1)).all())
        self.assertGreater(depth.max() - depth.min(), 0.3)
        np.testing.assert_allclose(np.linalg.norm(normals, axis=2), 1.0, atol=1e-4)
        self.assertTrue((normals[..., 2] < 0).all())
        self.assertTrue(((thick > 0) & (thick < 1)).all())
        self.assertTrue(((material >= 0) & (material <= 1)).all())
        self.assertEqual(read_header(os.path.join(self.work, "loose.bin")), (w, h))
        loose = grid(os.path.join(self.work, "loose.bin"), 1, "<f4")
        self.assertTrue(((loose >= 0) & (loose < 0.1)).all())
        glow = os.path.join(self.work, "glow.bin")
        self.assertEqual(os.path.exists(glow), translucent)
        if translucent:
            self.assertEqual(read_header(glow), (w, h))
            g = grid(glow, 5, "<f4")
            self.assertTrue(((g[..., 0] >= 0) & (g[..., 0] <= 1)).all())
        names = ["depth", "normals", "thickness", "material"] + (["translucency"] if translucent
                                                                 else [])
        for name in names:
            with self.subTest(map=name):
                self.assertEqual(picture(os.path.join(self.work, name + ".png"))[:2], ("PNG", (w, h)))
        if not translucent:
            self.assertFalse(os.path.exists(os.path.join(self.work, "translucency.png")))
        # meta.json gains the depth curve (25 m at code 0 to 0.8 m at code 1, inverse distance
        # linear in the code) and keeps the rest; the working copy itself is untouched.
        meta = read_json(os.path.join(self.work, "meta.json"))
        curve = np.asarray(meta.pop("depth_curve"))
        self.assertEqual(len(curve), 17)
        self.assertAlmostEqual(curve[0], 25.0, places=4)
        self.assertAlmostEqual(curve[-1], 0.8, places=4)
        np.testing.assert_allclose(np.diff(1.0 / curve), (1 / 0.8 - 1 / 25.0) / 16, rtol=1e-4)
        expected = dict(self.prepared_meta)
        del expected["depth_curve"]
        self.assertEqual(meta, expected)
        for name in ("cam.bin", "photo.jpg"):
            self.assertEqual(read_bytes(os.path.join(self.work, name)), self.prepared[name], name)

    def test_export_without_light_gives_back_the_photo(self):
        for run in self.export_runs:
            assert_protocol(self, run)
        self.assertEqual([r.done for r in self.export_runs],
                         ["Saved Relit/sample_relit.jpg", "Saved Relit/sample_relit.png"])
        self.assertEqual(sorted(os.listdir(self.relit)), ["sample_relit.jpg", "sample_relit.png"])
        # JPEG is re-encoded; PNG gives every pixel back, the bright ones included.
        for name, fmt, mean, top in (("sample_relit.jpg", "JPEG", 4.0, None),
                                     ("sample_relit.png", "PNG", 0.1, 1)):
            with self.subTest(out=name):
                out = os.path.join(self.relit, name)
                got_fmt, size, pixels = picture(out)
                self.assertEqual((got_fmt, size), (fmt, self.size))
                diff = np.abs(pixels.astype(np.int16) - self.pixels)
                self.assertLess(diff.mean(), mean)
                if top is not None:
                    self.assertLessEqual(diff.max(), top)
                with Image.open(out) as img:
                    exif = img.getexif()
                self.assertEqual(exif.get_ifd(0x8769).get(0xA405), self.focal35)  # the photo's EXIF
                self.assertEqual(exif.get(0x0112, 1), 1)
        self.assertTrue(os.path.exists(self.layers))  # the app deletes it, not the engine
        no_temp_files(self, self.tmp)


class MapsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qm-dev-")
        cls.photo = os.path.join(cls.tmp, "big.jpg")
        scene_picture(1600, 1200).save(cls.photo, quality=90)
        cls.work = os.path.join(cls.tmp, ".tessary", "big.jpg")
        assert run_engine("prepare", cls.photo, cls.work).done
        cls.maps_run = run_engine("maps", cls.photo, cls.work, "--translucency", "--denoise",
                             "--note", "the box is flat")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_progress_has_one_line_per_map(self):
        assert_protocol(self, self.maps_run)
        done = [t for t in self.maps_run.texts("PROGRESS") if t.endswith(" map done")]
        self.assertEqual(done, MAP_LINES + ["Translucency map done"])
        self.assertEqual(self.maps_run.done, "Maps made")
        self.assertIn("the box is flat", self.maps_run.err)

    def test_working_files_at_map_size(self):
        work = self.work
        self.assertEqual(read_header(os.path.join(work, "maps.bin")), (512, 384))
        self.assertEqual(os.path.getsize(os.path.join(work, "maps.bin")), 8 + 32 * 512 * 384)
        self.assertEqual(os.path.getsize(os.path.join(work, "glow.bin")), 8 + 20 * 512 * 384)
        self.assertEqual(os.path.getsize(os.path.join(work, "loose.bin")), 8 + 4 * 512 * 384)
        self.assertEqual(read_header(os.path.join(work, "glow.bin")), (512, 384))
        self.assertEqual(read_header(os.path.join(work, "loose.bin")), (512, 384))
        for name in ("depth", "normals", "thickness", "material", "translucency"):
            with self.subTest(map=name):
                self.assertEqual(picture(os.path.join(work, name + ".png"))[1], (512, 384))
        no_temp_files(self, self.tmp)

    def test_map_values_are_in_range(self):
        m = grid(os.path.join(self.work, "maps.bin"), 8, "<f4")
        self.assertTrue(np.isfinite(m).all())
        depth, normals, thick, material = m[..., 0], m[..., 1:4], m[..., 4], m[..., 5:8]
        self.assertTrue(((depth >= 0) & (depth <= 1)).all())
        self.assertGreater(depth.max() - depth.min(), 0.3)  # not flat
        np.testing.assert_allclose(np.linalg.norm(normals, axis=2), 1.0, atol=1e-4)
        self.assertTrue((normals[..., 2] < 0).all())  # every surface faces the camera
        self.assertTrue(((thick > 0) & (thick < 1)).all())
        self.assertTrue(((material >= 0) & (material <= 1)).all())
        g = grid(os.path.join(self.work, "glow.bin"), 5, "<f4")
        self.assertTrue(((g[..., 0] >= 0) & (g[..., 0] <= 1)).all())
        self.assertGreater(g[..., 0].max(), 0.2)  # the green bush lets some light through
        loose = grid(os.path.join(self.work, "loose.bin"), 1, "<f4")
        self.assertTrue(((loose >= 0) & (loose < 0.1)).all())

    def test_meta_gets_a_depth_curve_and_keeps_the_rest(self):
        meta = read_json(os.path.join(self.work, "meta.json"))
        curve = meta["depth_curve"]
        self.assertGreaterEqual(len(curve), 2)
        self.assertTrue(all(a > b > 0 for a, b in zip(curve, curve[1:])))  # code 1 is nearest
        self.assertEqual(meta["exposure"], 1.0)
        self.assertIs(meta["finished"], True)


class RemakeTest(unittest.TestCase):
    def test_only_the_named_maps_change(self):
        folder, photo, work = prepared(self, scene_picture(120, 90, bush=False))
        run = run_engine("maps", photo, work)
        self.assertEqual([t for t in run.texts("PROGRESS") if t.endswith("map done")],
                         MAP_LINES)  # a scene without sheer things gets no translucency
        self.assertFalse(os.path.exists(os.path.join(work, "glow.bin")))
        before = grid(os.path.join(work, "maps.bin"), 8, "<f4").copy()
        m = before.copy()
        m[..., 5:8] = 0.25  # pretend the material came out differently
        with open(os.path.join(work, "maps.bin"), "wb") as f:
            f.write(struct.pack("<II", 120, 90) + m.astype("<f4").tobytes())
        run = run_engine("maps", photo, work, "--only", "normals,translucency")
        assert_protocol(self, run)
        self.assertEqual([t for t in run.texts("PROGRESS") if t.endswith("map done")],
                         ["Direction map done", "Translucency map done"])
        after = grid(os.path.join(work, "maps.bin"), 8, "<f4")
        np.testing.assert_array_equal(after[..., 0], before[..., 0])
        np.testing.assert_array_equal(after[..., 5:8], 0.25)
        self.assertTrue(os.path.exists(os.path.join(work, "glow.bin")))

    def test_preparing_again_keeps_maps_that_still_fit(self):
        folder, photo, work = prepared(self, scene_picture(120, 90, bush=False))
        self.assertIsNone(run_engine("maps", photo, work).error)
        curve = read_json(os.path.join(work, "meta.json"))["depth_curve"]
        self.assertIsNone(run_engine("prepare", photo, work).error)
        self.assertEqual(read_json(os.path.join(work, "meta.json"))["depth_curve"], curve)
        self.assertTrue(os.path.exists(os.path.join(work, "depth.png")))
        scene_picture(100, 90, bush=False).save(photo)  # the photo was cropped meanwhile
        self.assertIsNone(run_engine("prepare", photo, work).error)
        self.assertEqual(read_json(os.path.join(work, "meta.json"))["depth_curve"], [])
        self.assertEqual(sorted(os.listdir(work)), ["cam.bin", "meta.json", "photo.jpg"])

    def test_maps_before_prepare_is_an_error(self):
        folder = temp_dir(self)
        run = run_engine("maps", os.path.join(folder, "x.jpg"), os.path.join(folder, "w"))
        assert_protocol(self, run)
        self.assertEqual(run.error, "This photo has no working copy yet.")


class ExportTest(unittest.TestCase):
    def setUp(self):
        self.img = scene_picture(90, 60)
        self.folder, self.photo, self.work = prepared(self, self.img, "x.png")
        self.assertIsNone(run_engine("maps", self.photo, self.work).error)
        self.layers = os.path.join(self.work, "layers_1.bin")
        self.relit = os.path.join(self.folder, "Relit")

    def export(self, out_name, exposure="0.00", white="1,1,1"):
        return run_engine("export", self.photo, self.work, self.layers,
                          os.path.join(self.relit, out_name),
                          "--exposure=" + exposure, "--white=" + white)

    def test_no_light_gives_back_the_photo(self):
        zero_layers(self.layers, 90, 60)
        run = self.export("x_relit.png")
        assert_protocol(self, run)
        self.assertEqual(run.done, "Saved Relit/x_relit.png")
        out = picture(os.path.join(self.relit, "x_relit.png"))[2].astype(np.int16)
        diff = np.abs(out - np.asarray(self.img, np.int16))
        self.assertLessEqual(diff.max(), 1)
        self.assertTrue(os.path.exists(self.layers))  # the app deletes it, not the engine
        no_temp_files(self, self.folder)

    def test_light_exposure_and_gains(self):
        # Light totals at a smaller size than the photo are spread over it.
        zero_layers(self.layers, 9, 6, gain=1.0)
        self.assertIsNone(self.export("lit.png").error)
        zero_layers(self.layers, 9, 6)
        self.assertIsNone(self.export("up.png", exposure="1.00").error)
        self.assertIsNone(self.export("red.png", white="2,1,0.5").error)
        base = np.asarray(self.img, np.float32)
        for name, check in (("lit.png", lambda o: o.mean() > base.mean() + 20),
                            ("up.png", lambda o: o.mean() > base.mean() + 20),
                            ("red.png", lambda o: o[..., 0].mean() > base[..., 0].mean() + 10
                             and o[..., 2].mean() < base[..., 2].mean() - 10)):
            with self.subTest(out=name):
                out = picture(os.path.join(self.relit, name))[2].astype(np.float32)
                self.assertEqual(out.shape, base.shape)
                self.assertTrue(check(out))

    def test_an_existing_file_is_never_replaced(self):
        zero_layers(self.layers, 90, 60)
        os.makedirs(self.relit)
        with open(os.path.join(self.relit, "x_relit.jpg"), "wb") as f:
            f.write(b"keep me")
        run = self.export("x_relit.jpg")
        self.assertEqual(run.done, "Saved Relit/x_relit_2.jpg")
        self.assertEqual(read_bytes(os.path.join(self.relit, "x_relit.jpg")), b"keep me")
        self.assertEqual(picture(os.path.join(self.relit, "x_relit_2.jpg"))[0], "JPEG")
        self.assertEqual(self.export("x_relit.jpg").done, "Saved Relit/x_relit_3.jpg")

    def test_formats_by_extension(self):
        zero_layers(self.layers, 90, 60)
        for name, fmt in (("a.jpg", "JPEG"), ("b.png", "PNG"), ("c.tif", "TIFF")):
            with self.subTest(out=name):
                self.assertIsNone(self.export(name).error)
                self.assertEqual(picture(os.path.join(self.relit, name))[0], fmt)

    def test_export_errors(self):
        zero_layers(self.layers, 90, 60)
        self.assertEqual(self.export("x_relit.gif").error,
                         "The development engine can only export DNG, JPEG, PNG and TIFF files.")
        with open(self.layers, "r+b") as f:
            f.truncate(8 + 24 * 90 * 60 - 4)
        self.assertEqual(self.export("x_relit.jpg").error,
                         "The light totals of this export are damaged.")
        os.unlink(self.layers)
        self.assertEqual(self.export("x_relit.jpg").error,
                         "The light totals of this export are missing.")
        self.assertFalse(os.path.exists(os.path.join(self.relit, "x_relit.gif")))
        self.assertEqual(glob.glob(os.path.join(self.relit, "*")), [])


class ErrorTest(unittest.TestCase):
    """Anything the engine cannot do ends in exactly one ERROR sentence."""

    def test_unreadable_photos(self):
        folder = temp_dir(self)
        garbage = os.path.join(folder, "broken.jpg")
        with open(garbage, "wb") as f:
            f.write(b"\xff\xd8\xff\xe0 not really a jpeg")
        raw = os.path.join(folder, "shot.nef")
        shutil.copy(garbage, raw)
        heic = os.path.join(folder, "phone.heic")
        shutil.copy(garbage, heic)
        not_raw = os.path.join(folder, "picture.cr2")  # a JPEG under a RAW name
        scene_picture(40, 30).save(not_raw, format="JPEG")
        damaged = "The photo could not be read; the file may be damaged."
        cases = [
            (garbage, damaged),
            (raw, damaged),
            (heic, damaged),
            (not_raw, "The development engine can't read this type of photo."),
            (os.path.join(folder, "gone.jpg"), "The photo could not be found."),
            (os.path.join(folder, "gone.nef"), "The photo could not be found."),
            (os.path.join(folder, "gone.heic"), "The photo could not be found."),
        ]
        for photo, text in cases:
            with self.subTest(photo=os.path.basename(photo)):
                work = os.path.join(folder, ".tessary", os.path.basename(photo))
                run = run_engine("prepare", photo, work)
                assert_protocol(self, run)
                self.assertEqual(run.error, text)
                self.assertFalse(os.path.exists(os.path.join(work, "meta.json")))
                self.assertNotIn("Traceback", run.out)

    def test_bad_arguments(self):
        folder = temp_dir(self)
        p, w = os.path.join(folder, "a.jpg"), os.path.join(folder, "w")
        usage = "The engine was started with arguments it does not understand."
        cases = [
            ((), usage),
            (("paint", p, w), "The engine does not know the job paint."),
            (("prepare", p), usage),
            (("prepare", p, w, "extra"), usage),
            (("maps", p, w, "--only", "depth,wings"),
             "The engine does not know one of the maps asked for."),
            (("maps", p, w, "--only"), usage),
            (("maps", p, w, "--fast"), usage),
            (("export", p, w, "l.bin", "o.jpg", "--exposure=0.00"), usage),
            (("export", p, w, "l.bin", "o.jpg", "--exposure=nan", "--white=1,1,1"), usage),
            (("export", p, w, "l.bin", "o.jpg", "--exposure=0.00", "--white=1,1"), usage),
            (("thumb", p, "o.jpg", "big"), usage),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                run = run_engine(*args)
                assert_protocol(self, run)
                self.assertEqual(run.error, text)

    def test_unexpected_failure_is_one_line_with_details_on_stderr(self):
        folder, photo, work = prepared(self, scene_picture(20, 10))
        with open(os.path.join(work, "meta.json"), "w") as f:
            f.write('{"exposure": 1, "fx": 1, "fy": 1, "cam_to_srgb": "no"}')
        zero_layers(os.path.join(work, "l.bin"), 20, 10)
        run = run_engine("export", photo, work, os.path.join(work, "l.bin"),
                         os.path.join(folder, "Relit", "o.jpg"), "--exposure=0.00",
                         "--white=1,1,1")
        assert_protocol(self, run)
        self.assertEqual(run.error, "The working copy of this photo is damaged. Prepare it again.")


class HostileFolderTest(unittest.TestCase):
    """A photo folder from a share or an archive: links where the engine writes, any umask."""

    def test_temporaries_never_write_through_a_link(self):
        sys.path.insert(0, os.path.dirname(ENGINE))
        import engine_files as files
        random_part = files.random_part
        self.addCleanup(setattr, files, "random_part", random_part)
        folder = temp_dir(self)
        victim = os.path.join(folder, "victim.txt")
        writers = [
            ("meta.json", lambda p: files.write_atomic(p, b"{}"), b"{}"),
            ("cam.bin", lambda p: files.write_cam(p, np.zeros((2, 3, 3), np.uint8)), None),
            ("photo.jpg", lambda p: files.save_image_atomic(Image.new("RGB", (4, 4)), p, "JPEG"),
             None),
            ("depth.png", lambda p: files.save_image_atomic(Image.new("L", (4, 4)), p, "PNG"),
             None),
        ]
        for link in (os.symlink, os.link):
            for name, write, want in writers:
                with self.subTest(link=link.__name__, name=name):
                    with open(victim, "wb") as f:
                        f.write(b"the user's own text")
                    target = os.path.join(folder, name)
                    # A link at the very name the writer draws first (a guess that came true).
                    files.random_part = lambda: "0123456789abcdef"
                    first = files.temp_name(target)
                    link(victim, first)
                    drawn = iter(["0123456789abcdef", "fedcba9876543210"])
                    files.random_part = lambda: next(drawn)
                    write(target)
                    files.random_part = random_part
                    self.assertEqual(read_bytes(victim), b"the user's own text")
                    self.assertFalse(os.path.islink(target))
                    if want is not None:
                        self.assertEqual(read_bytes(target), want)
                    else:
                        self.assertGreater(os.path.getsize(target), 8)
                    self.assertTrue(os.path.lexists(first))  # left as it was, never removed
                    os.unlink(first)
                    os.unlink(target)

    def test_files_keep_others_from_writing_whatever_the_umask(self):
        folder = temp_dir(self)
        photo = os.path.join(folder, "open.jpg")
        scene_picture(60, 40).save(photo, quality=90)
        work = os.path.join(folder, ".tessary", "open.jpg")
        for job in (("prepare", photo, work), ("maps", photo, work)):
            run = run_engine(*job, umask=0)
            self.assertIsNone(run.error, run.out + run.err)
        zero_layers(os.path.join(work, "layers_1.bin"), 8, 8)
        run = run_engine("export", photo, work, os.path.join(work, "layers_1.bin"),
                         os.path.join(folder, "Relit", "open_relit.jpg"), "--exposure=0.00",
                         "--white=1,1,1", umask=0)
        self.assertIsNone(run.error, run.out + run.err)
        made = [os.path.join(folder, ".tessary"), work, os.path.join(folder, "Relit")]
        made += glob.glob(os.path.join(work, "*")) + glob.glob(os.path.join(folder, "Relit", "*"))
        self.assertGreater(len(made), 10)
        for path in made:
            with self.subTest(path=os.path.relpath(path, folder)):
                mode = os.stat(path).st_mode & 0o777
                # As the app makes its own: 0644 files and 0755 folders.
                self.assertEqual(mode, 0o755 if os.path.isdir(path) else 0o644)


class ColorAndThumbTest(unittest.TestCase):
    def test_color_records_a_neutral_white(self):
        _f, photo, work = prepared(self, scene_picture(20, 10))
        run = run_engine("color", photo, work)
        assert_protocol(self, run)
        self.assertIsNone(run.error)
        meta = read_json(os.path.join(work, "meta.json"))
        self.assertEqual(meta["neutral"], [1.0, 1.0, 1.0])
        self.assertIn("fx", meta)

    def test_thumb_fits_the_size(self):
        folder = temp_dir(self)
        photo = os.path.join(folder, "t.webp")
        scene_picture(300, 100).save(photo)
        out = os.path.join(folder, "thumbs", "abc.part.jpg")
        run = run_engine("thumb", photo, out, 64)
        assert_protocol(self, run)
        self.assertEqual(picture(out)[:2], ("JPEG", (64, 21)))
        self.assertEqual(sorted(os.listdir(os.path.dirname(out))), ["abc.part.jpg"])

    def test_thumb_of_a_damaged_heic_writes_nothing(self):
        folder = temp_dir(self)
        photo = os.path.join(folder, "t.heic")
        scene_picture(30, 20).save(photo, format="PNG")  # not a HEIF file inside
        out = os.path.join(folder, "thumbs", "abc.part.jpg")
        run = run_engine("thumb", photo, out, 400)
        assert_protocol(self, run)
        self.assertEqual(run.error, "The photo could not be read; the file may be damaged.")
        self.assertFalse(os.path.exists(out))


class ChargeTest(unittest.TestCase):
    """With the service's address and a key, every map is charged as it arrives."""

    @classmethod
    def setUpClass(cls):
        cls.service = Service()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def charges(self):
        requests = self.service.json("GET", "/_dev/state")[1]["requests"]
        return [r for r in requests if r["path"] == "/api/maps/charge"]

    def tokens(self, key):
        return self.service.json("GET", "/api/me", key=key)[1]["tokens"]

    def test_four_maps_cost_the_price_of_four(self):
        key = self.service.account("four@example.invalid", tokens=7, free_translucency=0)
        _f, photo, work = prepared(self, scene_picture(60, 40, bush=False))
        seen = len(self.charges())
        env = {"TESSARY_SERVER": self.service.base, "TESSARY_KEY": key,
               "TESSARY_VERSION": "0.2.0"}
        run = run_engine("maps", photo, work, env=env)
        assert_protocol(self, run)
        self.assertEqual(run.done, "Maps made")
        self.assertEqual(self.tokens(key), 2)  # prices 0, 1, 2, 3, 5
        self.assertNotIn(key, run.out + run.err)
        # A translucency map the photo did not ask for by itself uses the free one first.
        self.service.account("four@example.invalid", free_translucency=1, key=False)
        run = run_engine("maps", photo, work, "--only", "translucency", env=env)
        self.assertIsNone(run.error)
        self.assertEqual(self.tokens(key), 2)
        charges = self.charges()[seen:]
        self.assertEqual([json.loads(r["body"])["map"] for r in charges],
                         ["depth", "normals", "thickness", "material", "translucency"])
        self.assertTrue(all(r["authorization"] == "bearer" and r["version"] == "0.2.0"
                            for r in charges))

    def test_short_balance_keeps_the_maps_that_arrived(self):
        key = self.service.account("short@example.invalid", tokens=2, free_translucency=0)
        _f, photo, work = prepared(self, scene_picture(60, 40))
        env = {"TESSARY_SERVER": self.service.base, "TESSARY_KEY": key}
        run = run_engine("maps", photo, work, env=env)
        assert_protocol(self, run)
        self.assertEqual(run.error, "You don't have enough tokens for these maps.")
        self.assertEqual([t for t in run.texts("PROGRESS") if t.endswith("map done")],
                         MAP_LINES[:2])
        present = [n for n in ("depth", "normals", "thickness", "material")
                   if os.path.exists(os.path.join(work, n + ".png"))]
        self.assertEqual(present, ["depth", "normals"])
        self.assertEqual(read_header(os.path.join(work, "maps.bin")), (60, 40))
        self.assertEqual(self.tokens(key), 0)

    def test_service_failures(self):
        _f, photo, work = prepared(self, scene_picture(30, 20))
        cases = [
            ({"TESSARY_SERVER": self.service.base, "TESSARY_KEY": "not-a-key"},
             "You were signed out. Please sign in again."),
            ({"TESSARY_SERVER": "http://127.0.0.1:1", "TESSARY_KEY": "k"},
             "Could not reach the server. Check your internet connection."),
            ({"TESSARY_SERVER": "http://example.invalid", "TESSARY_KEY": "k"},
             "The engine was given a server address it does not trust."),
        ]
        for env, text in cases:
            with self.subTest(server=env["TESSARY_SERVER"]):
                run = run_engine("maps", photo, work, env=env)
                assert_protocol(self, run)
                self.assertEqual(run.error, text)
                self.assertNotIn(env["TESSARY_KEY"] + "\n", run.out + run.err)
        self.service.control("faults", {"path": "/api/maps/charge", "fault": "503"})
        try:
            key = self.service.account("fault@example.invalid")
            run = run_engine("maps", photo, work,
                             env={"TESSARY_SERVER": self.service.base, "TESSARY_KEY": key})
            self.assertEqual(run.error, "The server answered 503. Please try again later.")
        finally:
            self.service.control("faults", {"clear": True})


if __name__ == "__main__":
    unittest.main()
