// White balance: camera gains from a temperature and tint, and the temperature and tint of a
// camera white, through CIE 1960 (u, v) and Robertson's isotemperature lines.
#pragma once

#include <array>

#include "model/edit.h"
#include "model/working_copy.h"

namespace qm {

// Robertson's 31 rows: mired, u, v, slope of the isotemperature line.
extern const std::array<std::array<double, 4>, 31> ISOTHERMS;

// normalize(t * n_a + (1 - t) * n_b) with n_k the unit vector (1, slope_k).
std::array<double, 2> isotherm_normal(int a, int b, double t);
// Camera gains (red, 1, blue; each 0.05..20) that make the white (kelvin, tint) neutral.
std::array<float, 3> white_gains(const Mat3& cam_to_srgb, const std::array<float, 3>& neutral,
                                 const std::array<float, 2>& kelvin_tint);
// Temperature and tint of a white given in camera RGB.
std::array<float, 2> as_shot_white(const Mat3& cam_to_srgb, const std::array<float, 3>& white);
// The gains an Edit asks of its photo (render, export, panel): (1, 1, 1) when white is absent,
// a warmth shift for a finished picture, kelvin and tint for a RAW with a neutral.
std::array<float, 3> photo_gains(const Edit& edit, const Meta& meta);

inline constexpr Mat3 kIdentity3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

}  // namespace qm
