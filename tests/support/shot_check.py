# Checks of what an end-to-end screenshot shows, for the e2e scripts (run with the engine's venv):
#   shot_check.py photo SHOT PHOTO X Y W H    the photo is drawn in that rectangle of the window
#   shot_check.py rows SHOT PHOTO X Y W H [LIT]
#                                             every row of that rectangle holds the photo (with
#                                             LIT: lit, so alike in shape rather than in value)
#   shot_check.py handle SHOT X Y [BEFORE]    a light's handle is centred at (X, Y), and not in BEFORE
#   shot_check.py text SHOT X0 Y0 X1 Y1 TEXT [RIVAL ...]
#                                             TEXT is written in the region, and reads better than
#                                             any of the rivals there
# Each prints what it measured and exits with 1 when the check fails.
import math
import sys

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view
from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
BODY_PX = 12.5  # the window's body text size


def load(path):
    return np.asarray(Image.open(path).convert("RGB"), np.float32)


def check_photo(shot_path, photo_path, x, y, w, h):
    shot = load(shot_path)
    photo = load(photo_path)
    ph, pw = photo.shape[:2]
    worst = 0.0
    # A grid inside the picture, away from its edges; a patch of each is compared.
    for fy in np.linspace(0.1, 0.9, 5):
        for fx in np.linspace(0.1, 0.9, 5):
            sx, sy = int(x + fx * w), int(y + fy * h)
            px, py = int(fx * pw), int(fy * ph)
            a = shot[sy - 2:sy + 3, sx - 2:sx + 3].reshape(-1, 3).mean(axis=0)
            b = photo[py - 2:py + 3, px - 2:px + 3].reshape(-1, 3).mean(axis=0)
            d = float(np.abs(a - b).max())
            worst = max(worst, d)
            if d > 24:
                print("at (%.1f, %.1f) the window shows %s, the photo has %s" % (fx, fy, a.round(), b.round()))
    print("photo: largest difference %.1f" % worst)
    return worst <= 24


def check_rows(shot_path, photo_path, x, y, w, h, lit):
    shot = load(shot_path)
    photo = Image.open(photo_path).convert("RGB")
    x0, y0, x1, y1 = int(math.ceil(x)) + 2, int(math.ceil(y)) + 2, int(x + w) - 2, int(y + h) - 2
    # The photo at the size and place it is drawn, its edges as inside the window.
    want = np.asarray(photo.resize((int(round(w)), int(round(h))), Image.BILINEAR), np.float32)
    want = want[y0 - int(round(y)):y1 - int(round(y)), x0 - int(round(x)):x1 - int(round(x))]
    got = shot[y0:y0 + want.shape[0], x0:x0 + want.shape[1]]
    bad = []
    for r in range(got.shape[0]):
        g, p = got[r].mean(axis=1), want[r].mean(axis=1)
        # The view's background, an empty band or a black one is not the photo.
        empty = float((np.abs(got[r] - 24).max(axis=1) <= 3).mean())
        if lit:
            gd, pd = g - g.mean(), p - p.mean()
            alike = float((gd * pd).sum() / (np.sqrt((gd * gd).sum() * (pd * pd).sum()) + 1e-6)) if pd.std() > 6 else 1.0
            ok = empty < 0.02 and g.mean() > 8 and alike > 0.5
        else:
            ok = empty < 0.02 and float(np.abs(got[r] - want[r]).mean()) <= 16
        if not ok:
            bad.append(y0 + r)
    print("rows: %d of %d rows do not hold the photo%s" % (len(bad), got.shape[0],
          " (first at y %d, last at y %d)" % (bad[0], bad[-1]) if bad else ""))
    return not bad


def ring_directions(shot, cx, cy):
    """How many of 16 directions from (cx, cy) cross a dark ring (radius 6-9.5) and then a white
    ring (radius 9.5-13.5), as the handle of a light is drawn."""
    hits = 0
    for k in range(16):
        a = 2 * math.pi * k / 16
        dark, light = 255.0, 0.0
        for r in np.arange(5.0, 14.0, 0.5):
            px = int(math.floor(cx + r * math.cos(a)))
            py = int(math.floor(cy + r * math.sin(a)))
            c = shot[py, px]
            if r <= 9.5:
                dark = min(dark, float(c.max()))
            else:
                light = max(light, float(c.min()))
        if dark < 40 and light > 225:
            hits += 1
    return hits


def check_handle(shot_path, x, y, before_path=None):
    shot = load(shot_path)
    hits = ring_directions(shot, x, y)
    centre = shot[int(y) - 2:int(y) + 3, int(x) - 2:int(x) + 3].reshape(-1, 3)
    spread = float(centre.std(axis=0).max())
    print("handle: rings in %d of 16 directions, centre %s (spread %.1f)" % (hits, centre.mean(axis=0).round(), spread))
    ok = hits >= 12 and spread < 8
    if before_path:
        before = ring_directions(load(before_path), x, y)
        print("before: rings in %d of 16 directions" % before)
        ok = ok and before <= 2
    return ok


def text_templates(text):
    """The text as the window draws it (DejaVu Sans, 12.5 px from ascent to descent), coverage
    from an 8 times larger drawing, at 16 sub-pixel offsets."""
    k = 8
    big = ImageFont.truetype(FONT, 2048)
    ascent, descent = big.getmetrics()
    font = ImageFont.truetype(FONT, round(BODY_PX * 2048 / (ascent + descent) * k))
    l, t, r, b = font.getbbox(text)
    w = (r - l + 3 * k) // k * k
    h = (b - t + 3 * k) // k * k
    out = []
    for dx in range(0, k, 2):
        for dy in range(0, k, 2):
            im = Image.new("L", (w, h), 0)
            ImageDraw.Draw(im).text((k + dx - l, k + dy - t), text, fill=255, font=font)
            out.append(np.asarray(im, np.float32).reshape(h // k, k, w // k, k).mean(axis=(1, 3)))
    return out


def correlation(area, tpl):
    """Normalised correlation of the template at every place in the area."""
    t = tpl - tpl.mean()
    win = sliding_window_view(area, tpl.shape)
    d = win - win.mean(axis=(2, 3), keepdims=True)
    return (d * t).sum(axis=(2, 3)) / (np.sqrt((d * d).sum(axis=(2, 3))) * np.sqrt((t * t).sum()) + 1e-6)


def best_match(area, text, near=None):
    """The best correlation of the text anywhere in the area, or only with its corner within 3
    pixels of `near` (row, column); returns the score and the corner."""
    best = (-1.0, (0, 0))
    for tpl in text_templates(text):
        r0, c0 = (max(near[0] - 3, 0), max(near[1] - 3, 0)) if near else (0, 0)
        part = area[r0:near[0] + 3 + tpl.shape[0], c0:near[1] + 3 + tpl.shape[1]] if near else area
        if tpl.shape[0] > part.shape[0] or tpl.shape[1] > part.shape[1]:
            continue
        s = correlation(part, tpl)
        i = np.unravel_index(np.argmax(s), s.shape)
        best = max(best, (float(s[i]), (int(i[0]) + r0, int(i[1]) + c0)))
    return best


def check_text(shot_path, x0, y0, x1, y1, text, rivals):
    grey = np.asarray(Image.open(shot_path).convert("L"), np.float32)
    area = grey[y0:y1, x0:x1]
    score, (ty, tx) = best_match(area, text)
    print("text %r: %.3f at (%d, %d)" % (text, score, x0 + tx, y0 + ty))
    ok = score > 0.85
    # A rival that reads better where the text was found is what the window really says.
    for rival in rivals:
        s, _ = best_match(area, rival, (ty, tx))
        if s >= score:
            print("  reads better as %r: %.3f" % (rival, s))
            ok = False
    return ok


def main(argv):
    what, rest = argv[1], argv[2:]
    if what == "photo":
        ok = check_photo(rest[0], rest[1], *map(float, rest[2:6]))
    elif what == "rows":
        ok = check_rows(rest[0], rest[1], *map(float, rest[2:6]), len(rest) > 6 and rest[6] == "lit")
    elif what == "handle":
        ok = check_handle(rest[0], float(rest[1]), float(rest[2]), rest[3] if len(rest) > 3 else None)
    elif what == "text":
        ok = check_text(rest[0], *map(int, rest[1:5]), rest[5], rest[6:])
    else:
        print("unknown check " + what)
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
