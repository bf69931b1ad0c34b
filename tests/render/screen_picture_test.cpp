// The picture on screen when steps are sent in bands (a device that runs on the processor):
// only whole pictures are shown, the picture follows the view, and the band sender keeps going.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "render/renderer.h"
#include "render/render_fixture.h"
#include "render/test_device.h"

namespace qm {
namespace {

using namespace fixture;

std::vector<uint8_t> picture(const vk::Image& img) {
    auto bytes = gpu().ctx->read_back_image(img);
    EXPECT_TRUE(bytes);
    std::vector<uint8_t> out(bytes ? bytes->size() : 0);
    if (bytes) std::memcpy(out.data(), bytes->data(), out.size());
    return out;
}

// A step run whole, as on a graphics card.
void whole_steps(PhotoGpu& p, const WorkingCopy& wc, const Edit& e, int n) {
    for (int k = 0; k < n; ++k) {
        ASSERT_TRUE(render_step(*gpu().r, p, wc, e, ViewMode::LitPhoto, false));
        ASSERT_TRUE(gpu().ctx->wait(p.last));
    }
}

// Frames on the processor's schedule with the given budget and estimates, each waited for;
// the calls until the step in flight has been sent. `each` sees the photo after every frame.
int banded_step(PhotoGpu& p, const WorkingCopy& wc, const Edit& e, double budget,
                const std::function<void(PhotoGpu&)>& each = {}) {
    GpuRenderer& r = *gpu().r;
    r.frame_budget_ms = budget;
    int calls = 0;
    do {
        auto more = render_step(r, p, wc, e, ViewMode::LitPhoto, false);
        EXPECT_TRUE(more) << (more ? "" : more.error());
        EXPECT_TRUE(gpu().ctx->wait(p.last));
        ++calls;
        if (each) each(p);
    } while (p.going && calls < 10000);
    r.frame_budget_ms = 0.0;
    return calls;
}

// A wall and floor under a photo larger than its maps, with a colour ramp.
WorkingCopy scene() {
    WorkingCopy wc = wall_and_floor(24, 16);
    fill_cam(wc, 64, 48, 0.5f, 0.4f, 0.3f, true);
    return wc;
}

TEST(ScreenPicture, ViewTargets) {
    struct Case {
        const char* name;
        std::array<float, 4> visible;
        float px_w, px_h;
        ViewTarget want;
    };
    const Case cases[] = {
        {"fitted, smaller than the photo", {0, 0, 1, 1}, 1043, 782, {0, 0, 4000, 3000, 1043, 782}},
        {"zoomed in past the photo's own size", {0.25f, 0.5f, 0.5f, 0.75f}, 3000, 2000, {1000, 1500, 2000, 2250, 1000, 750}},
        {"a part, smaller", {0.1f, 0.2f, 0.6f, 0.7f}, 800, 600, {400, 600, 2400, 2100, 800, 600}},
        {"panned out of sight", {0.5f, 0.5f, 0.5f, 0.5f}, 10, 10, {0, 0, 4000, 3000, 4000, 3000}},
        {"not a number", {NAN, 0, 1, 1}, 10, 10, {0, 0, 4000, 3000, 4000, 3000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewTarget t = view_target_for(4000, 3000, c.visible, c.px_w, c.px_h);
        EXPECT_EQ(t.x0, c.want.x0);
        EXPECT_EQ(t.y0, c.want.y0);
        EXPECT_EQ(t.x1, c.want.x1);
        EXPECT_EQ(t.y1, c.want.y1);
        EXPECT_EQ(t.w, c.want.w);
        EXPECT_EQ(t.h, c.want.h);
    }
}

TEST(ScreenPicture, OnlyWholePicturesAreShown) {
    // Estimates that make every pass go in many bands.
    GpuRenderer& r = *gpu().r;
    const auto learnt = r.group_ms;
    WorkingCopy wc = scene();
    Edit lit = edit_with({light_at(1, 0.5f, 0.35f, 1.0f), light_at(2, 0.3f, 0.6f, 1.5f)});
    // What a whole picture may be: the photo unlit (its totals still zero), or lit after the
    // first step, as a graphics card makes them.
    auto unlit_ref = upload(wc), lit_ref = upload(wc);
    whole_steps(*unlit_ref, wc, edit_with({}), 1);
    whole_steps(*lit_ref, wc, lit, 1);
    const std::vector<uint8_t> unlit = picture(unlit_ref->out), first = picture(lit_ref->out);
    ASSERT_NE(unlit, first);

    auto p = upload(wc);
    EXPECT_FALSE(p->has_picture);
    int shown_unlit = 0, shown_lit = 0, half = 0;
    r.group_ms = {5.0, 5.0, 5.0, 5.0};
    const int calls = banded_step(*p, wc, lit, 1e-9, [&](PhotoGpu& q) {
        if (q.going) ++half;
        if (!q.has_picture) return;
        EXPECT_EQ(q.shown, whole_photo(64, 48));
        EXPECT_NE(std::find(gpu().textures->live.begin(), gpu().textures->live.end(), q.out_id),
                  gpu().textures->live.end());
        const std::vector<uint8_t> now = picture(q.out);
        if (now == unlit) ++shown_unlit;
        else if (now == first) ++shown_lit;
        else ADD_FAILURE() << "a picture that is neither whole one is shown";
    });
    r.group_ms = learnt;
    EXPECT_GT(half, 2) << "the step went in bands";
    EXPECT_GT(shown_unlit, 0) << "the photo shows before its lights";
    EXPECT_EQ(shown_lit, 1) << "the lit picture once the step is sent";
    EXPECT_EQ(picture(p->out), first);
    EXPECT_LE(calls, 20);
    EXPECT_EQ(gpu().ctx->validation_errors(), 0u);
}

TEST(ScreenPicture, ABandedStepEndsWithinItsShareOfFrames) {
    // Estimates far above the truth, as when a slow window was counted in: each frame still
    // sends its share, so the step ends in a bounded number of frames.
    GpuRenderer& r = *gpu().r;
    const auto learnt = r.group_ms;
    WorkingCopy wc = scene();
    Edit e = edit_with({light_at(1, 0.5f, 0.35f, 1.0f)});
    auto p = upload(wc);
    banded_step(*p, wc, e, 100.0);  // the first step
    r.group_ms = {1e3, 1e3, 1e3, 1e3};
    Edit moved = e;
    moved.lights[0].x = 0.4f;
    const int calls = banded_step(*p, wc, moved, 100.0);
    r.group_ms = learnt;
    EXPECT_LE(calls, int(std::ceil(1.0 / kMinBandShare)) + 1);
}

TEST(ScreenPicture, TheEstimatesCountTheGpusWorkNotTheWindows) {
    GpuRenderer& r = *gpu().r;
    if (!r.clock) GTEST_SKIP() << "the device writes no timestamps";
    const auto learnt = r.group_ms;
    WorkingCopy wc = scene();
    Edit e = edit_with({light_at(1, 0.5f, 0.35f, 1.0f)});
    auto p = upload(wc);
    banded_step(*p, wc, e, 100.0);
    // Each band takes well under a millisecond on this map; the frames around it take 150 ms.
    r.group_ms = {0.01, 0.01, 0.01, 0.01};
    r.frame_budget_ms = 0.05;
    Edit moved = e;
    moved.lights[0].x = 0.4f;
    for (int k = 0; k < 6; ++k) {
        ASSERT_TRUE(render_step(r, *p, wc, moved, ViewMode::LitPhoto, false));
        ASSERT_TRUE(gpu().ctx->wait(p->last));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    r.frame_budget_ms = 0.0;
    const auto after = r.group_ms;
    r.group_ms = learnt;
    // Counted with the window's frames the light's estimate would have grown towards
    // 150 ms a band; by the GPU's clock it stays where the work is.
    EXPECT_LT(after[0], 0.5);
    (void)gpu().ctx->wait_idle();
}

TEST(ScreenPicture, ThePictureFollowsTheView) {
    WorkingCopy wc = scene();
    Edit e = edit_with({light_at(1, 0.5f, 0.35f, 1.0f)});
    // Both with the light complete, so that only the picture differs.
    auto whole = upload(wc);
    whole_steps(*whole, wc, e, int(kFrameLimit));
    const std::vector<uint8_t> full = picture(whole->out);

    // A part at the photo's own size is that part of the whole picture, byte for byte.
    auto p = upload(wc);
    p->asked = view_target_for(64, 48, {0.25f, 0.25f, 0.75f, 0.75f}, 32, 24);
    ASSERT_EQ(*p->asked, (ViewTarget{16, 12, 48, 36, 32, 24}));
    for (uint32_t k = 0; k < kFrameLimit; ++k) banded_step(*p, wc, e, 100.0);
    ASSERT_EQ(p->st.slots[0].frames, kFrameLimit);
    ASSERT_TRUE(p->has_picture);
    EXPECT_EQ(p->shown, *p->asked);
    ASSERT_EQ(p->out.width(), 32u);
    ASSERT_EQ(p->out.height(), 24u);
    std::vector<uint8_t> part = picture(p->out);
    int worst = 0;
    for (uint32_t y = 0; y < 24; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            for (int c = 0; c < 4; ++c)
                worst = std::max(worst, std::abs(int(part[(y * 32 + x) * 4 + c]) -
                                                 int(full[((y + 12) * 64 + x + 16) * 4 + c])));
    EXPECT_EQ(worst, 0);

    // Zoomed out to half the size: the same light, no light pass, about the mean of 2 × 2.
    const uint32_t frames = p->st.slots[0].frames;
    p->asked = view_target_for(64, 48, {0, 0, 1, 1}, 32, 24);
    banded_step(*p, wc, e, 100.0);
    EXPECT_EQ(p->st.slots[0].frames, frames);
    EXPECT_EQ(p->shown, (ViewTarget{0, 0, 64, 48, 32, 24}));
    std::vector<uint8_t> small = picture(p->out);
    ASSERT_EQ(small.size(), 32u * 24u * 4u);
    worst = 0;
    for (uint32_t y = 0; y < 24; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                for (int j = 0; j < 2; ++j)
                    for (int k = 0; k < 2; ++k) sum += full[((2 * y + j) * 64 + 2 * x + k) * 4 + c];
                worst = std::max(worst, std::abs(int(small[(y * 32 + x) * 4 + c]) - (sum + 2) / 4));
            }
    EXPECT_LE(worst, 3);
    EXPECT_EQ(gpu().ctx->validation_errors(), 0u);
}

TEST(ScreenPicture, AnExportIsTheSameWhateverTheScreenShowed) {
    WorkingCopy wc = scene();
    Edit e = edit_with({light_at(1, 0.5f, 0.35f, 1.0f), light_at(2, 0.3f, 0.6f, 1.5f)});
    auto p = upload(wc);
    p->asked = view_target_for(64, 48, {0.1f, 0.1f, 0.6f, 0.5f}, 20, 13);
    for (int k = 0; k < 5; ++k) banded_step(*p, wc, e, 1e-9);
    gpu().r->frame_budget_ms = 1e-9;
    ASSERT_TRUE(render_step(*gpu().r, *p, wc, e, ViewMode::LitPhoto, false));  // left half sent
    gpu().r->frame_budget_ms = 0.0;
    auto a = render_for_export(*gpu().r, *p, wc, e);
    auto fresh = upload(wc);
    auto b = render_for_export(*gpu().r, *fresh, wc, e);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace qm
