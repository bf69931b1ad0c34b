// The aim control's pure parts (see editor/aim.h).
#include "editor/aim.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"

namespace qm {

// Keeps a lamp's direction as a vector with x to the right, y down and z into the photo, turns it
// by drags or buttons, and paints a ball showing the result. The sign chosen here is meant to be
// taken once at the start of a drag and passed to every aim_drag call of it, so the turn does not
// reverse when the aim crosses z = 0 midway. An opening of 100 or more means light in every
// direction, which aiming first narrows to 50.
float aim_roll_sign(const Vec3& aim) { return aim[2] > 0.01f ? -1.0f : 1.0f; }

void aim_drag(Vec3& aim, float& open, float roll_sign, float dx, float dy) {
    if (dx == 0.0f && dy == 0.0f) return;
    // This comes before the tiny-turn check, so even a drag too small to rotate narrows the light;
    // a frame without movement has already returned.
    if (open >= 100.0f) open = 50.0f;
    // With sign 1, aim (0, 0, -1) and dx = 40, the turn is one radian and gives about (0.84, 0,
    // -0.54). From (0, 0, 1) the sign is -1, and the same drag also moves x to the right.
    float jx = roll_sign * dx / aim_drag_points_per_radian;
    float jy = roll_sign * dy / aim_drag_points_per_radian;
    float theta = std::sqrt(jx * jx + jy * jy);
    // Written as a negation so that NaN is rejected too, and the divisions by theta below never
    // see zero.
    if (!(theta >= 1e-6f)) return;
    // Rodrigues' rotation about k = (J.y, -J.x, 0) / theta.
    float kx = jy / theta, ky = -jx / theta, kz = 0.0f;
    float vx = aim[0], vy = aim[1], vz = aim[2];
    float c = std::cos(theta), s = std::sin(theta);
    float cx = ky * vz - kz * vy, cy = kz * vx - kx * vz, cz = kx * vy - ky * vx;
    float kv = kx * vx + ky * vy + kz * vz;
    float rx = vx * c + cx * s + kx * kv * (1 - c);
    float ry = vy * c + cy * s + ky * kv * (1 - c);
    float rz = vz * c + cz * s + kz * kv * (1 - c);
    // Dividing by the length keeps rounding errors from building up over many frames.
    float len = std::sqrt(rx * rx + ry * ry + rz * rz);
    // A vector that lost its length (NaN input) is left as it was.
    if (!(len > 1e-6f)) return;
    aim = {rx / len, ry / len, rz / len};
}

std::string aim_words(const Vec3& aim) {
    std::string out;
    auto add = [&](float v, const char* pos, const char* neg) {
        // (0.2, 0.7, 0.69) gives "Down, Into the photo". A unit vector always has a component
        // above 0.3, so only short or NaN input gives an empty text.
        if (!(std::fabs(v) > 0.3f)) return;
        if (!out.empty()) out += ", ";
        out += v > 0 ? pos : neg;
    };
    add(aim[1], "Down", "Up");
    add(aim[0], "Right", "Left");
    add(aim[2], "Into the photo", "Toward you");
    return out;
}

void aim_button(Vec3& aim, float& open, const Vec3& to) {
    // Stored as given, without normalizing, so `to` should already be a unit vector.
    aim = to;
    if (open >= 100.0f) open = 50.0f;
}

namespace {
float smooth(float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
}  // namespace

std::vector<uint8_t> aim_ball_picture(const Vec3& aim, float open, const std::array<uint8_t, 3>& color) {
    const int n = aim_ball_pixels;
    // Half the picture's width in ball radii: the ball has radius 1, about 69 of the 260 pixels,
    // and the rest is room for the glow.
    const float R = 1.875f;
    const float col[3] = {color[0] / 255.0f, color[1] / 255.0f, color[2] / 255.0f};
    const bool every_way = open >= 100.0f;
    // The clamp would let NaN through, hence the separate test. The minimum of 1 also keeps
    // `inner` and `outer` apart, as their difference is a divisor below.
    const float oc = std::isnan(open) ? 1.0f : std::clamp(open, 1.0f, 100.0f);
    // The cone's half angle: 50 gives 90 degrees, so `outer` is 0 and half the ball is lit.
    const float a = oc / 100.0f * 3.14159265f;
    const float outer = std::cos(a), inner = std::cos(0.75f * a);
    std::vector<uint8_t> px(static_cast<size_t>(n) * n * 4);
    for (int r = 0; r < n; ++r) {
        float Y = ((r + 0.5f) / n * 2.0f - 1.0f) * R;
        for (int c = 0; c < n; ++c) {
            float X = ((c + 0.5f) / n * 2.0f - 1.0f) * R;
            float N = X * X + Y * Y;
            float rgb[3];
            float surface;
            if (N >= 1.0f) {
                rgb[0] = rgb[1] = rgb[2] = 0.085f;
                surface = R;
            } else {
                float Zs = std::sqrt(1.0f - N);
                float shade = std::max(0.64f * Zs - 0.45f * X - 0.62f * Y, 0.0f);
                float grey = 0.13f + 0.42f * shade + 0.35f * std::pow(shade, 24.0f);
                float lit = 1.0f, back = 0.09f;
                if (!every_way) {
                    // The aim's dot product with the near surface point (X, Y, -Zs); `behind` does
                    // the same for the far one, whose light shows through faintly.
                    float front = aim[0] * X + aim[1] * Y - aim[2] * Zs;
                    float behind = aim[0] * X + aim[1] * Y + aim[2] * Zs;
                    lit = smooth((front - (outer - 0.02f)) / 0.04f);
                    back = 0.09f * smooth((behind - (outer - 0.02f)) / 0.04f);
                }
                float glow_in = 0.45f + 0.9f * std::exp(-4.0f * N);
                // Blends the outermost fortieth of the radius into the background, which smooths
                // the rim.
                float edge = std::min((1.0f - std::sqrt(N)) * 40.0f, 1.0f);
                for (int k = 0; k < 3; ++k)
                    rgb[k] = edge * (lit * glow_in * col[k] + (1.0f - lit) * (grey + back * col[k]) - 0.085f) + 0.085f;
                surface = -Zs;
            }
            float glow = 0.0f;
            for (int k = 0; k < 28; ++k) {
                // Midpoints of 28 equal steps from -R to R along the line of sight. Depth grows
                // with k, so the loop can stop at the ball's surface.
                float t = (k + 0.5f) * 3.75f / 28.0f - R;
                if (t > surface) break;
                float rr = std::sqrt(t * t + N);
                if (rr < 1.0f) continue;
                float g = std::max(1.0f - rr / R, 0.0f) / rr * 3.75f / 28.0f;
                if (!every_way) g *= smooth(((aim[0] * X + aim[1] * Y + aim[2] * t) / rr - outer) / (inner - outer));
                glow += g;
            }
            uint8_t* p = &px[(static_cast<size_t>(r) * n + c) * 4];
            for (int k = 0; k < 3; ++k) p[k] = to_byte((rgb[k] + glow * col[k]) * 255.0f);
            p[3] = 255;
        }
    }
    return px;
}

}  // namespace qm
