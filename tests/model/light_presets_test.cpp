// Presets, light colour and white balance against values worked out by hand (a small Python
// transcription of the formulas, in double precision).
#include <gtest/gtest.h>

#include <cmath>

#include "model/edit.h"
#include "model/working_copy.h"
#include "model/presets.h"
#include "model/tree.h"
#include "model/white_balance.h"

namespace qm {
namespace {

// The tolerance is relative with a floor of 1e-6, so a wanted 0 can still match. At 2e-4, a wanted
// 3.873855 allows about 0.00077, while 2.661404e-05 falls back to the floor.
void expect_near3(const std::array<float, 3>& got, std::array<double, 3> want, double rel = 1e-4) {
    for (int i = 0; i < 3; ++i) {
        double w = want[static_cast<std::size_t>(i)];
        EXPECT_NEAR(got[static_cast<std::size_t>(i)], w, std::max(1e-6, std::fabs(w) * rel)) << "channel " << i;
    }
}

Light colored(float kelvin, std::array<float, 3> tint = {1, 1, 1}, float saturation = 1) {
    Light l = default_light();
    l.kelvin = kelvin;
    l.tint = tint;
    l.saturation = saturation;
    return l;
}

TEST(Presets, Table) {
    const auto& p = presets();
    // The order counts as well as the size, since the checks below reach presets by index: 13 is
    // the last of 14.
    ASSERT_EQ(p.size(), 14u);
    EXPECT_EQ(p.front().light.name, "Plain light");
    EXPECT_EQ(p.back().light.name, "Neon");
    for (const Preset& x : p) {
        EXPECT_EQ(x.light.name, x.light.kind);
        EXPECT_EQ(x.light.id, 0u);
        EXPECT_FALSE(x.description.empty());
    }
    const Preset& street = p[4];
    EXPECT_EQ(street.light.name, "Street light");
    EXPECT_EQ(street.offset, 0.8f);
    EXPECT_EQ(street.light.open, 40.0f);
    EXPECT_EQ(street.light.aim, (std::array<float, 3>{0, 1, 0}));
    EXPECT_EQ(street.light.saturation, 0.75f);
    EXPECT_EQ(street.light.z, 3.0f);  // untouched fields keep the default
    EXPECT_EQ(p[13].light.tint, (std::array<float, 3>{1, 0.25f, 0.75f}));
    EXPECT_EQ(p[1].description, "Tiny, very warm, only lights what's right beside it");
    Light lamp = default_light();
    lamp.kind = "Lamp";
    // The odd strength shows that reset_light takes its values from the preset whose kind matches,
    // not from the light passed in.
    lamp.strength = 99;
    EXPECT_EQ(reset_light(lamp).strength, 12.0f);
    lamp.kind = "Unknown";
    EXPECT_TRUE(light_eq(reset_light(lamp), default_light()));
    Preset made = preset("X", "d", 0.5f, default_light());
    EXPECT_EQ(made.light.kind, "X");
    EXPECT_EQ(made.light.name, "X");
}

TEST(LightColor, Formula) {
    // 5500 K is the neutral point: with a white tint all channels are 1. The rows after it keep
    // luminance 1 too; for 1000 K, 0.2126 * 3.873855 + 0.7152 * 0.2466674 = 1.0, with next to
    // nothing from blue.
    expect_near3(light_color(colored(5500)), {1, 1, 1});
    expect_near3(light_color(colored(1000)), {3.873855, 0.2466674, 2.661404e-05}, 2e-4);
    expect_near3(light_color(colored(6601)), {0.8908622, 1.011697, 1.205498});
    expect_near3(light_color(colored(9500)), {0.7428186, 1.013957, 1.619045});
    expect_near3(light_color(colored(2000, {1, 1, 1}, 0.8f)), {2.080103, 0.7592628, 0.2042273});
    // Saturation above 1 pushes green below zero, where it stops at 0, and the result still has
    // luminance 1: 0.2126 * 4.406396 + 0.0722 * 0.87535 = 1.0.
    expect_near3(light_color(colored(3800, {1, 0.25f, 0.75f}, 1.3f)), {4.406396, 0, 0.87535});
    // 6600 K takes the first branch and full blue; saturation 0 is grey of luminance 1.
    auto at6600 = light_color(colored(6600));
    EXPECT_NEAR(0.2126 * at6600[0] + 0.7152 * at6600[1] + 0.0722 * at6600[2], 1.0, 1e-5);
    expect_near3(light_color(colored(2100, {0.3f, 2, 1}, 0)), {1, 1, 1});
    // Black has no luminance to scale to 1, so it stays black at full saturation, while saturation
    // 0 gives grey whatever the tint.
    expect_near3(light_color(colored(4000, {0, 0, 0}, 1)), {0, 0, 0});
    expect_near3(light_color(colored(4000, {0, 0, 0}, 0)), {1, 1, 1});
    EXPECT_EQ(light_color(colored(4000, {-1, 0.5f, 1})), light_color(colored(4000, {0, 0.5f, 1})));
}

TEST(LightColor, OnScreen) {
    // The flag changes the level of the result: the same white comes out as 90 without it and 255
    // with it.
    EXPECT_EQ(light_screen_color(colored(5500), false), (std::array<uint8_t, 3>{90, 90, 90}));
    EXPECT_EQ(light_screen_color(colored(5500), true), (std::array<uint8_t, 3>{255, 255, 255}));
    // 1000 K: green 0.2466674 / 3.873855 = 0.0636751, ^(1/2.2) * 255 = 72.93, truncated.
    auto warm = light_screen_color(colored(1000), true);
    EXPECT_EQ(warm[0], 255);
    EXPECT_EQ(warm[1], 72);
    // A black tint, or a saturation that is no number, has 0 as its brightest channel: black.
    const std::array<uint8_t, 3> black{0, 0, 0};
    EXPECT_EQ(light_screen_color(colored(4000, {0, 0, 0}), true), black);
    EXPECT_EQ(light_screen_color(colored(4000, {1, 1, 1}, std::nanf("")), true), black);
}

// Each row sums to 1, as in 1.8 - 0.6 - 0.2, so equal camera channels stay equal after the matrix.
const Mat3 kCam{{{1.8f, -0.6f, -0.2f}, {-0.25f, 1.5f, -0.25f}, {0.05f, -0.55f, 1.5f}}};

TEST(White, Gains) {
    // Gains are relative to green. Asking for 5000 K, below the roughly 6502 K of this white,
    // lowers red and raises blue, which cools the picture.
    expect_near3(white_gains(kIdentity3, {1, 1, 1}, {5000, 0}), {0.7917121358, 1, 1.2598438516});
    expect_near3(white_gains(kCam, {0.45f, 1, 0.62f}, {3200, 10}), {0.3114962916, 1, 1.1684731778});
    // Clamped temperatures and gains.
    EXPECT_EQ(white_gains(kIdentity3, {1, 1, 1}, {1000, 0}), white_gains(kIdentity3, {1, 1, 1}, {1700, 0}));
    EXPECT_EQ(white_gains(kIdentity3, {1, 1, 1}, {5e6f, 0}), white_gains(kIdentity3, {1, 1, 1}, {1e6f, 0}));
    // Blue would go higher at 1700 K but is held at the gain limit of 20.
    expect_near3(white_gains(kIdentity3, {1, 1, 1}, {1700, 0}), {0.1831584628, 1, 20});
    for (float k : {1700.f, 3000.f, 6500.f, 20000.f}) EXPECT_EQ(white_gains(kCam, {0.4f, 1, 0.7f}, {k, 33})[1], 1.0f);
}

TEST(White, AsShot) {
    auto srgb = as_shot_white(kIdentity3, {1, 1, 1});
    EXPECT_NEAR(srgb[0], 6502.0825894, 0.01);
    EXPECT_NEAR(srgb[1], 9.7667057, 1e-3);
    auto cam = as_shot_white(kCam, {0.45f, 1, 0.62f});
    EXPECT_NEAR(cam[0], 7096.5763137, 0.05);
    EXPECT_NEAR(cam[1], 219.9326561, 0.01);
    auto red = as_shot_white(kIdentity3, {1, 0.2f, 0.01f});
    EXPECT_NEAR(red[0], 1788.0210627, 0.01);
    EXPECT_NEAR(red[1], -9.6083557, 1e-3);
    // Redder than the table's end (beyond 600 mired): still a temperature, from rows 29 and 30.
    auto deep = as_shot_white(kIdentity3, {1, 0.02f, 0});
    EXPECT_TRUE(std::isfinite(deep[0]) && std::isfinite(deep[1]));
    // 600 mired is 1e6 / 600, about 1667 K, so the result is not held at 1700 K, the lowest
    // temperature white_gains works with.
    EXPECT_LT(deep[0], 1700.0f);
    // Going round: the gains for the as-shot white of a neutral make it neutral.
    auto g = white_gains(kCam, {0.45f, 1, 0.62f}, cam);
    expect_near3(g, {1, 1, 1}, 2e-3);
}

TEST(White, PhotoGains) {
    Meta raw;
    raw.cam_to_srgb = kCam;
    Edit e;
    EXPECT_EQ(photo_gains(e, raw), (std::array<float, 3>{1, 1, 1}));
    e.white = std::array<float, 2>{3200, 10};
    EXPECT_EQ(photo_gains(e, raw), (std::array<float, 3>{1, 1, 1}));  // no neutral
    raw.neutral = std::array<float, 3>{0.45f, 1, 0.62f};
    expect_near3(photo_gains(e, raw), {0.3114962916, 1, 1.1684731778});

    Meta done;
    done.finished = true;
    // For a finished picture the pair is warmth and tint relative to the picture as it is, so
    // zeros change nothing and no neutral is needed.
    e.white = std::array<float, 2>{0, 0};
    EXPECT_EQ(photo_gains(e, done), (std::array<float, 3>{1, 1, 1}));
    // Warmth 10, tint 5: kelvin = 1e6 / (10 * -0.9 + 1e6 / 6502.08) = 6906.226.
    e.white = std::array<float, 2>{10, 5};
    expect_near3(photo_gains(e, done), {1.0702802325, 1, 0.9691646747});
    // 30 * -0.9 takes 27 mired off 153.8, giving about 7887 K; the higher temperature raises red
    // and lowers blue.
    e.white = std::array<float, 2>{30, 0};
    auto warmer = photo_gains(e, done);
    EXPECT_GT(warmer[0], 1.0f);
    EXPECT_LT(warmer[2], 1.0f);
}

TEST(White, Isotherms) {
    EXPECT_EQ(ISOTHERMS[0][0], 0.0);
    EXPECT_EQ(ISOTHERMS[30][3], -116.45);
    // Both rows are 3, so the fraction 0.25 can't matter and the result is the unit vector along
    // (1, s), s being the slope in column 3.
    auto n = isotherm_normal(3, 3, 0.25);
    double s = ISOTHERMS[3][3];
    EXPECT_NEAR(n[0], 1 / std::sqrt(1 + s * s), 1e-12);
    EXPECT_NEAR(n[1], s / std::sqrt(1 + s * s), 1e-12);
}

}  // namespace
}  // namespace qm
