# Every map made from simple image heuristics (no model): depth, direction, thickness,
# material, translucency and the loose detail, all at the map size.
import numpy as np
from PIL import Image, ImageFilter

import engine_files as files

MAP_LONG_SIDE = 512
# Inverse distance runs linearly over the depth codes: code 1 is the nearest surface.
NEAR_M = 0.8
FAR_M = 25.0
CURVE_ENTRIES = 17


def map_size(width, height):
    """Longest side about 512 so the renderer stays interactive on a software GPU; smaller
    photos keep their size."""
    longest = max(width, height)
    if longest <= MAP_LONG_SIDE:
        return width, height
    s = MAP_LONG_SIDE / longest
    return max(1, int(round(width * s))), max(1, int(round(height * s)))


def depth_curve():
    inv_far, inv_near = 1.0 / FAR_M, 1.0 / NEAR_M
    out = []
    for i in range(CURVE_ENTRIES):
        c = i / (CURVE_ENTRIES - 1)
        out.append(float(np.float32(1.0 / (inv_far + c * (inv_near - inv_far)))))
    return out


def code_distance(code):
    inv_far, inv_near = 1.0 / FAR_M, 1.0 / NEAR_M
    return 1.0 / (inv_far + np.clip(code, 0.0, 1.0) * (inv_near - inv_far))


def downscale(linear, w, h):
    """Area average of the linear photo down to w x h (per channel, in float)."""
    if linear.shape[1] == w and linear.shape[0] == h:
        return np.array(linear, dtype=np.float32)
    chans = []
    for k in range(3):
        ch = Image.fromarray(np.ascontiguousarray(linear[:, :, k], dtype=np.float32), "F")
        chans.append(np.asarray(ch.resize((w, h), Image.BOX), dtype=np.float32))
    return np.stack(chans, axis=2)


def blur(a, radius):
    """Three passes of a box blur (close to a Gaussian), edges clamped."""
    r = max(1, int(radius))
    out = np.asarray(a, dtype=np.float32)
    for _ in range(3):
        for axis in (0, 1):
            pad = [(0, 0)] * out.ndim
            pad[axis] = (r + 1, r)
            p = np.pad(out, pad, mode="edge")
            c = np.cumsum(p, axis=axis, dtype=np.float64)
            n = out.shape[axis]
            hi = np.take(c, np.arange(2 * r + 1, 2 * r + 1 + n), axis=axis)
            lo = np.take(c, np.arange(0, n), axis=axis)
            out = ((hi - lo) / (2 * r + 1)).astype(np.float32)
    return out


def normalize(a, lo_pct=2.0, hi_pct=98.0):
    lo, hi = np.percentile(a, [lo_pct, hi_pct])
    if hi - lo < 1e-6:
        return np.full_like(a, 0.5)
    return np.clip((a - lo) / (hi - lo), 0.0, 1.0)


def denoise(srgb):
    img = Image.fromarray(files.to_8bit(srgb), "RGB").filter(ImageFilter.MedianFilter(3))
    return np.asarray(img, dtype=np.float32) / 255.0


class Maps:
    """All map values of one photo at map size (rows x columns)."""

    def __init__(self, h, w):
        self.depth = np.full((h, w), 0.5, np.float32)
        self.normals = np.zeros((h, w, 3), np.float32)
        self.normals[:, :, 2] = -1.0
        self.thickness = np.full((h, w), 0.3, np.float32)
        self.material = np.zeros((h, w, 3), np.float32)
        self.material[:, :, 0] = 0.7
        self.translucency = np.zeros((h, w), np.float32)
        self.back_depth = self.depth.copy()
        self.back_normals = self.normals.copy()
        self.loose = np.zeros((h, w), np.float32)

    def maps_array(self):
        h, w = self.depth.shape
        m = np.empty((h, w, 8), np.float32)
        m[:, :, 0] = self.depth
        m[:, :, 1:4] = self.normals
        m[:, :, 4] = self.thickness
        m[:, :, 5:8] = self.material
        return m

    def glow_array(self):
        h, w = self.depth.shape
        g = np.empty((h, w, 5), np.float32)
        g[:, :, 0] = self.translucency
        g[:, :, 1] = self.back_depth
        g[:, :, 2:5] = self.back_normals
        return g

    @classmethod
    def from_arrays(cls, maps, glow, loose):
        h, w = maps.shape[:2]
        m = cls(h, w)
        m.depth = maps[:, :, 0].copy()
        m.normals = maps[:, :, 1:4].copy()
        m.thickness = maps[:, :, 4].copy()
        m.material = maps[:, :, 5:8].copy()
        if glow is not None:
            m.translucency = glow[:, :, 0].copy()
            m.back_depth = glow[:, :, 1].copy()
            m.back_normals = glow[:, :, 2:5].copy()
        else:
            m.back_depth = m.depth.copy()
            m.back_normals = m.normals.copy()
        if loose is not None:
            m.loose = loose[:, :, 0].copy()
        return m


class Cues:
    """Image measures that several maps share."""

    def __init__(self, srgb):
        self.srgb = srgb
        h, w = srgb.shape[:2]
        self.h, self.w = h, w
        self.scale = max(h, w) / 512.0
        r, g, b = srgb[:, :, 0], srgb[:, :, 1], srgb[:, :, 2]
        self.luma = 0.2126 * r + 0.7152 * g + 0.0722 * b
        mx = srgb.max(axis=2)
        mn = srgb.min(axis=2)
        self.sat = np.where(mx > 1e-4, (mx - mn) / np.maximum(mx, 1e-4), 0.0).astype(np.float32)
        self.hi = np.abs(self.luma - blur(self.luma, 1.5 * self.scale))
        self.detail = blur(self.hi, 6 * self.scale)
        # Y Cb Cr for the skin test.
        self.cb = 128 + (-0.168736 * r - 0.331264 * g + 0.5 * b) * 255
        self.cr = 128 + (0.5 * r - 0.418688 * g - 0.081312 * b) * 255
        self.green = (g > r * 1.05) & (g > b * 1.05) & (self.sat > 0.2)


def make_depth(c):
    rows = np.linspace(0.0, 1.0, c.h, dtype=np.float32)[:, None]
    cols = np.linspace(-1.0, 1.0, c.w, dtype=np.float32)[None, :]
    lower = np.broadcast_to(rows, (c.h, c.w))
    centre = np.exp(-(cols ** 2) * 1.5 - ((rows - 0.55) * 2.0) ** 2 * 1.5)
    # Sky-like areas (bright, bluish, smooth, near the top) are far away.
    b = c.srgb[:, :, 2]
    sky = (b >= c.srgb[:, :, 0]) & (c.luma > 0.55) & (c.detail < np.percentile(c.detail, 30))
    sky = blur(sky.astype(np.float32), 3 * c.scale) * (1.0 - lower)
    near = (0.45 * lower + 0.2 * normalize(blur(c.sat, 8 * c.scale))
            + 0.2 * normalize(c.detail) + 0.15 * centre - 0.35 * sky)
    near = blur(near, 4 * c.scale)
    return (0.05 + 0.9 * normalize(near, 1.0, 99.0)).astype(np.float32)


def make_normals(c, depth, fx, fy):
    """Surface direction (x right, y down, z away from the camera) from the slope of the
    distance map, softened, plus shading detail of the picture."""
    dist = code_distance(depth)
    dzdv, dzdu = np.gradient(blur(dist, 3 * c.scale))
    step_u = dist / max(fx * c.w, 1e-6)
    step_v = dist / max(fy * c.h, 1e-6)
    gx = np.clip(dzdu / step_u * 0.08, -0.8, 0.8)
    gy = np.clip(dzdv / step_v * 0.08, -0.8, 0.8)
    # Brighter shading reads as closer to the camera (a bump).
    lv, lu = np.gradient(blur(c.luma, 2 * c.scale))
    gx = gx - lu * 2.5
    gy = gy - lv * 2.5
    n = np.stack([gx, gy, -np.ones_like(gx)], axis=2)
    n /= np.linalg.norm(n, axis=2, keepdims=True)
    return n.astype(np.float32)


def make_thickness(c, depth):
    dist = code_distance(depth)
    metres = np.clip(0.1 + 0.06 * dist, 0.05, 0.8)
    # The farthest part of the scene counts as solid ground or walls (5 m and more).
    far = np.clip((0.2 - depth) / 0.1, 0.0, 1.0)
    return (metres * (1.0 - far) + 0.95 * far).astype(np.float32)


def make_material(c):
    skin = ((c.cb > 85) & (c.cb < 125) & (c.cr > 138) & (c.cr < 170) & (c.luma > 0.25)
            & (c.luma < 0.92) & (c.sat > 0.12) & (c.sat < 0.6))
    skin = np.clip(blur(skin.astype(np.float32), 2 * c.scale) * 1.2 - 0.2, 0.0, 0.8)
    local = blur(c.luma, 4 * c.scale)
    gloss = np.clip((c.luma - local) * 4.0, 0.0, 1.0) * (1.0 - c.sat)
    gloss = blur(gloss, 1.5 * c.scale)
    rough = np.clip(0.85 - 0.6 * gloss - 0.2 * (1.0 - normalize(c.detail)), 0.15, 1.0)
    metal = np.clip((gloss - 0.35) * 2.0, 0.0, 1.0) * (1.0 - skin)
    return np.stack([rough, metal, skin], axis=2).astype(np.float32)


def make_translucency(c):
    leaves = blur(c.green.astype(np.float32), 1.5 * c.scale)
    return np.clip(leaves * 0.5, 0.0, 0.5).astype(np.float32)


def shows_sheer_things(c):
    return float(c.green.mean()) > 0.01


def make_loose(c):
    return np.clip(blur(c.hi, 1.0) * 0.05, 0.0, 0.02).astype(np.float32)


def build(srgb_small, fx, fy, wanted, base):
    """Fills the maps named in `wanted` into `base` (a Maps); the others stay as they were.
    Yields each map name once it is made, in the order of MAP_NAMES."""
    c = Cues(srgb_small)
    depth = make_depth(c) if "depth" in wanted else base.depth
    for name in files.MAP_NAMES:
        if name not in wanted:
            continue
        if name == "depth":
            base.depth = depth
            base.loose = make_loose(c)
        elif name == "normals":
            base.normals = make_normals(c, depth, fx, fy)
        elif name == "thickness":
            base.thickness = make_thickness(c, depth)
        elif name == "material":
            base.material = make_material(c)
        elif name == "translucency":
            base.translucency = make_translucency(c)
            # Nothing is clear glass here, so the surface behind is the surface itself.
            base.back_depth = base.depth.copy()
            base.back_normals = base.normals.copy()
        yield name


def map_image(name, m):
    """The PNG form of one map, as the map views show it."""
    if name == "depth":
        return Image.fromarray(files.to_8bit(m.depth), "L")
    if name == "normals":
        n = m.normals
        rgb = np.stack([n[:, :, 0], -n[:, :, 1], -n[:, :, 2]], axis=2) * 0.5 + 0.5
        return Image.fromarray(files.to_8bit(rgb), "RGB")
    if name == "thickness":
        return Image.fromarray(files.to_8bit(np.minimum(m.thickness, 1.0)), "L")
    if name == "material":
        return Image.fromarray(files.to_8bit(m.material), "RGB")
    return Image.fromarray(files.to_8bit(m.translucency), "L")
