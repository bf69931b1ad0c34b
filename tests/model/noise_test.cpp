// The noise figure (against a numpy transcription of the method) and stroke simplification.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/noise.h"

namespace qm {
namespace {

// Blocks of different brightness and grain: base and amplitude change from block to block.
std::vector<uint8_t> test_picture(uint32_t W, uint32_t H) {
    std::vector<uint8_t> a(static_cast<std::size_t>(W) * H * 3);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            uint32_t bx = x / 24, by = y / 24;
            uint32_t base = 30 + 7 * ((bx + 3 * by) % 20);
            uint32_t amp = 4 + 3 * ((bx + by) % 6);
            for (uint32_t c = 0; c < 3; ++c) {
                uint32_t h = (x * 73 + y * 151 + c * 29 + 1) * 2654435761u;
                a[(static_cast<std::size_t>(y) * W + x) * 3 + c] = static_cast<uint8_t>(base + (h >> 24) % amp);
            }
        }
    return a;
}

TEST(Noise, MatchesReference) {
    // Reference: numpy, full-image blur with reflect padding, 20th percentile of block figures.
    auto a = test_picture(150, 100);  // 24 qualifying blocks: position 4
    EXPECT_NEAR(estimate_noise(150, 100, a), 2.439376449545819, 1e-4);
    auto b = test_picture(250, 130);  // 50 blocks, with ragged right and bottom edges
    EXPECT_NEAR(estimate_noise(250, 130, b), 2.780158325998677, 1e-4);
}

TEST(Noise, NothingToMeasure) {
    auto small = test_picture(23, 1000);
    EXPECT_EQ(estimate_noise(23, 1000, small), 0.0f);
    auto twenty = test_picture(24, 480);
    EXPECT_EQ(estimate_noise(24, 480, twenty), 0.0f);
    std::vector<uint8_t> flat(200 * 200 * 3, 128);
    EXPECT_EQ(estimate_noise(200, 200, flat), 0.0f);
    std::vector<uint8_t> black(200 * 200 * 3, 0), white(200 * 200 * 3, 255);
    EXPECT_EQ(estimate_noise(200, 200, black), 0.0f);
    EXPECT_EQ(estimate_noise(200, 200, white), 0.0f);
    // Too few bytes for the stated size: nothing is read past the end.
    auto a = test_picture(150, 100);
    EXPECT_EQ(estimate_noise(150, 101, a), 0.0f);
}

TEST(Noise, Kernel) {
    auto k = gaussian_kernel();
    EXPECT_EQ(k[6], 1.0f);
    EXPECT_FLOAT_EQ(k[0], std::exp(-36.0f / 4.5f));
    EXPECT_EQ(k[1], k[11]);
}

using Pts = std::vector<std::array<float, 2>>;

TEST(Stroke, TooFewPoints) {
    EXPECT_FALSE(simplify_stroke({}, 1));
    EXPECT_FALSE(simplify_stroke({{0.5f, 0.5f}}, 1));
    EXPECT_FALSE(simplify_stroke({{0.5f, 0.5f}, {0.50005f, 0.5f}, {0.5f, 0.50009f}}, 1));
}

TEST(Stroke, StraightLineKeepsEnds) {
    Pts line;
    for (int i = 0; i <= 50; ++i) line.push_back({0.1f + 0.01f * static_cast<float>(i), 0.2f});
    auto s = simplify_stroke(line, 1.5f);
    ASSERT_TRUE(s);
    EXPECT_NEAR(s->middle[0], 0.35f, 1e-6);
    EXPECT_NEAR(s->middle[1], 0.2f, 1e-6);
    ASSERT_EQ(s->offsets.size(), 2u);
    EXPECT_NEAR(s->offsets[0][0], -0.25f, 1e-6);
    EXPECT_NEAR(s->offsets[1][0], 0.25f, 1e-6);
}

TEST(Stroke, CornersAndAspect) {
    // A corner that sticks out 0.002 is dropped; 0.0025 is kept.
    auto flat = simplify_stroke({{0, 0}, {0.5f, 0.002f}, {1, 0}}, 1);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->offsets.size(), 2u);
    auto bent = simplify_stroke({{0, 0}, {0.5f, 0.0025f}, {1, 0}}, 1);
    EXPECT_EQ(bent->offsets.size(), 3u);
    // With aspect 2 a sideways offset of 0.0015 counts as 0.003.
    auto wide = simplify_stroke({{0, 0}, {0.0015f, 0.5f}, {0, 1}}, 2);
    EXPECT_EQ(wide->offsets.size(), 3u);
    auto narrow = simplify_stroke({{0, 0}, {0.0015f, 0.5f}, {0, 1}}, 1);
    EXPECT_EQ(narrow->offsets.size(), 2u);
    // An L: the middle lies along the length, on the first leg here (legs 0.6 and 0.2).
    auto l = simplify_stroke({{0, 0}, {0.6f, 0}, {0.6f, 0.2f}}, 1);
    ASSERT_EQ(l->offsets.size(), 3u);
    EXPECT_NEAR(l->middle[0], 0.4f, 1e-6);
    EXPECT_NEAR(l->middle[1], 0.0f, 1e-6);
}

TEST(Stroke, ZigzagKeepsAtMostSixteen) {
    Pts zig;
    for (int i = 0; i < 100; ++i) zig.push_back({0.01f * static_cast<float>(i), (i % 2) ? 0.05f : 0.0f});
    auto s = simplify_stroke(zig, 1);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->offsets.size(), 16u);
    // The first and last points are always kept.
    EXPECT_NEAR(s->offsets.front()[0] + s->middle[0], 0.0f, 1e-6);
    EXPECT_NEAR(s->offsets.back()[0] + s->middle[0], 0.99f, 1e-6);
}

}  // namespace
}  // namespace qm
