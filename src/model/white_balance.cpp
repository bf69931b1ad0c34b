// White balance through CIE 1960 (u, v) and Robertson's isotemperature lines.
#include "model/white_balance.h"

#include <cmath>

namespace qm {

// Converts between a white given as temperature and tint and the same white as camera colour.
// White_gains finds the point between two rows by mired, steps off the locus by the tint, and
// carries the colour through XYZ and sRGB into camera RGB to get the gains. As_shot_white runs the
// other way, from camera colour to the two rows around it. Both depend on the rows rising in
// mired, and must keep the same blend and tint scale to undo each other. Photo_gains picks the
// inputs for an edit.
const std::array<std::array<double, 4>, 31> ISOTHERMS{{
    {0, 0.18006, 0.26352, -0.24341},   {10, 0.18066, 0.26589, -0.25479},
    {20, 0.18133, 0.26846, -0.26876},  {30, 0.18208, 0.27119, -0.28539},
    {40, 0.18293, 0.27407, -0.30470},  {50, 0.18388, 0.27709, -0.32675},
    {60, 0.18494, 0.28021, -0.35156},  {70, 0.18611, 0.28342, -0.37915},
    {80, 0.18740, 0.28668, -0.40955},  {90, 0.18880, 0.28997, -0.44278},
    {100, 0.19032, 0.29326, -0.47888}, {125, 0.19462, 0.30141, -0.58204},
    {150, 0.19962, 0.30921, -0.70471}, {175, 0.20525, 0.31647, -0.84901},
    {200, 0.21142, 0.32312, -1.0182},  {225, 0.21807, 0.32909, -1.2168},
    {250, 0.22511, 0.33439, -1.4512},  {275, 0.23247, 0.33904, -1.7298},
    {300, 0.24010, 0.34308, -2.0637},  {325, 0.24792, 0.34655, -2.4681},
    {350, 0.25591, 0.34951, -2.9641},  {375, 0.26400, 0.35200, -3.5814},
    {400, 0.27218, 0.35407, -4.3633},  {425, 0.28039, 0.35577, -5.3762},
    {450, 0.28863, 0.35714, -6.7262},  {475, 0.29685, 0.35823, -8.5955},
    {500, 0.30505, 0.35907, -11.324},  {525, 0.31320, 0.35968, -15.628},
    {550, 0.32129, 0.36011, -23.325},  {575, 0.32931, 0.36038, -40.770},
    {600, 0.33724, 0.36051, -116.45},
}};

namespace {

// Points along the row's isotemperature line. Row 0 with slope -0.24341 has length 1.0292 and
// gives about (0.972, -0.237).
std::array<double, 2> unit_normal(int k) {
    double s = ISOTHERMS[static_cast<std::size_t>(k)][3];
    double len = std::sqrt(1.0 + s * s);
    return {1.0 / len, s / len};
}

// fmax drops a NaN, so a NaN input comes out as lo.
float clampf(float x, float lo, float hi) { return std::fmin(std::fmax(x, lo), hi); }

}  // namespace

std::array<double, 2> isotherm_normal(int a, int b, double t) {
    auto na = unit_normal(a), nb = unit_normal(b);
    double u = t * na[0] + (1 - t) * nb[0];
    double v = t * na[1] + (1 - t) * nb[1];
    // A blend of two different unit vectors is shorter than 1; without this step the tint would be
    // scaled down between rows.
    double len = std::sqrt(u * u + v * v);
    return {u / len, v / len};
}

std::array<float, 3> white_gains(const Mat3& m, const std::array<float, 3>& neutral,
                                 const std::array<float, 2>& kelvin_tint) {
    // 1-3: the point on the black-body locus and the isotemperature line's direction.
    double K = std::fmin(std::fmax(static_cast<double>(kelvin_tint[0]), 1700.0), 1000000.0);
    double mired = 1000000.0 / K;
    int i = 28;
    // Picks the row pair around the mired value. 6500 K is 153.8 mired, which falls between 150
    // and 175, so i is 12 and t below is 21.2 / 25, about 0.85 in favour of the 150 row.
    for (int k = 0; k <= 28; ++k)
        if (mired < ISOTHERMS[static_cast<std::size_t>(k + 1)][0]) {
            i = k;
            break;
        }
    const auto& r0 = ISOTHERMS[static_cast<std::size_t>(i)];
    const auto& r1 = ISOTHERMS[static_cast<std::size_t>(i + 1)];
    double t = (r1[0] - mired) / (r1[0] - r0[0]);
    double uL = t * r0[1] + (1 - t) * r1[1];
    double vL = t * r0[2] + (1 - t) * r1[2];
    auto n = isotherm_normal(i, i + 1, t);
    // 4: off the locus by the tint.
    double tint = static_cast<double>(kelvin_tint[1]);
    // A tint of 30 moves the point 0.01 against n; as_shot_white multiplies by the same -3000 to
    // get the tint back.
    double u = uL + n[0] * (tint / -3000.0);
    double v = vL + n[1] * (tint / -3000.0);
    // 5: to xy, then XYZ with Y = 1, in f32 from here on.
    double den = u - 4 * v + 2;
    float x = static_cast<float>(1.5 * u / den);
    float y = static_cast<float>(v / den);
    float X = x / y;
    float Z = (1 - x - y) / y;
    // 6: linear sRGB of that white.
    float R = 3.2404552f * X - 1.5371389f - 0.49853164f * Z;
    float G = -0.96926653f * X + 1.8760111f + 0.04155608f * Z;
    float B = 0.055643417f * X - 0.20402586f + 1.0572253f * Z;
    // 7: camera RGB through the inverse matrix (adjugate over determinant).
    float a = m[0][0], b = m[0][1], c = m[0][2];
    float d = m[1][0], e = m[1][1], f = m[1][2];
    float g = m[2][0], h = m[2][1], k = m[2][2];
    float A = e * k - f * h, Bc = -(d * k - f * g), C = d * h - e * g;
    // Expands along the first row, reusing its cofactors. The matrix must be invertible, as each
    // entry is divided by det.
    float det = a * A + b * Bc + c * C;
    Mat3 inv{{{A / det, -(b * k - c * h) / det, (b * f - c * e) / det},
              {Bc / det, (a * k - c * g) / det, -(a * f - c * d) / det},
              {C / det, -(a * h - b * g) / det, (a * e - b * d) / det}}};
    std::array<float, 3> cam{};
    for (std::size_t r = 0; r < 3; ++r) cam[r] = inv[r][0] * R + inv[r][1] * G + inv[r][2] * B;
    // 8: the gains that make it neutral, green 1.
    std::array<float, 3> q{};
    // The floor keeps the gain finite and positive-signed when the white falls outside what the
    // camera matrix can reach and a channel is zero or negative.
    for (std::size_t r = 0; r < 3; ++r) q[r] = neutral[r] / std::fmax(cam[r], 0.01f);
    return {clampf(q[0] / q[1], 0.05f, 20.0f), 1.0f, clampf(q[2] / q[1], 0.05f, 20.0f)};
}

std::array<float, 2> as_shot_white(const Mat3& m, const std::array<float, 3>& white) {
    std::array<float, 3> s{};
    for (std::size_t r = 0; r < 3; ++r)
        s[r] = m[r][0] * white[0] + m[r][1] * white[1] + m[r][2] * white[2];
    float X = 0.4124564f * s[0] + 0.3575761f * s[1] + 0.1804375f * s[2];
    float Y = 0.2126729f * s[0] + 0.7151522f * s[1] + 0.072175f * s[2];
    float Z = 0.0193339f * s[0] + 0.119192f * s[1] + 0.9503041f * s[2];
    double den = static_cast<double>(X) + 15.0 * Y + 3.0 * Z;
    double u = 4.0 * X / den, v = 6.0 * Y / den;
    // Signed distance from the line of row k: positive while the point lies on its higher-mired
    // side. The first row that is not positive therefore closes the pair around the point.
    auto dist = [&](int k) {
        const auto& row = ISOTHERMS[static_cast<std::size_t>(k)];
        auto n = unit_normal(k);
        return n[0] * (v - row[2]) - n[1] * (u - row[1]);
    };
    int h = 30;
    for (int k = 1; k <= 29; ++k)
        if (dist(k) <= 0) {
            h = k;
            break;
        }
    // The weight of the lower row grows with the distance from the upper one. A point exactly on
    // line h has a = 0, so B is 0 and row h counts alone.
    double a = std::fmax(-dist(h), 0.0), b = std::fmax(dist(h - 1), 0.0);
    double B = a + b == 0 ? 0.0 : a / (a + b);
    const auto& p = ISOTHERMS[static_cast<std::size_t>(h - 1)];
    const auto& q = ISOTHERMS[static_cast<std::size_t>(h)];
    double mired = B * p[0] + (1 - B) * q[0];
    // The floor of 1 mired avoids dividing by zero at row 0 and caps the result at 1000000 K, the
    // same upper limit as in white_gains.
    double kelvin = 1000000.0 / std::fmax(mired, 1.0);
    auto n = isotherm_normal(h - 1, h, B);
    double ou = u - B * p[1] - (1 - B) * q[1];
    double ov = v - B * p[2] - (1 - B) * q[2];
    // The part of the offset from the locus that lies along the isotemperature line.
    double tint = -3000.0 * (n[0] * ou + n[1] * ov);
    return {static_cast<float>(kelvin), static_cast<float>(tint)};
}

std::array<float, 3> photo_gains(const Edit& edit, const Meta& meta) {
    if (!edit.white) return {1, 1, 1};
    const auto& w = *edit.white;
    if (meta.finished) {
        // Returns exact ones for no shift, rather than a round trip through the table that may be
        // slightly off.
        if (w[0] == 0 && w[1] == 0) return {1, 1, 1};
        std::array<float, 2> ref = as_shot_white(kIdentity3, {1, 1, 1});
        // The shift is made in mired, not kelvin. From a reference near 6500 K, about 154 mired,
        // w[0] = 100 takes off 90 and gives about 64 mired, or roughly 15700 K.
        float kelvin = 1000000.0f / (w[0] * -0.9f + 1000000.0f / ref[0]);
        return white_gains(kIdentity3, {1, 1, 1}, {kelvin, ref[1] + w[1]});
    }
    if (!meta.neutral) return {1, 1, 1};
    return white_gains(meta.cam_to_srgb, *meta.neutral, w);
}

}  // namespace qm
