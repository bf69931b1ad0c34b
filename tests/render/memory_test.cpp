// What render steps hold over a long edit: the objects of the device layer come back to the same
// counts step after step, and the driver keeps nothing per dispatch.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>

#include "render/renderer.h"
#include "render/render_fixture.h"
#include "render/test_device.h"

namespace qm {
namespace vk {
void PrintTo(const Held& h, std::ostream* o) {
    *o << "{memories " << h.memories << ", pools " << h.descriptor_pools << ", command buffers "
       << h.command_buffers << ", submissions " << h.submissions << ", deletions " << h.deletions << "}";
}
}  // namespace vk
namespace {

using namespace fixture;

Edit three_lights() {
    Edit e = edit_with({light_at(1, 0.3f, 0.4f, 2.5f), light_at(2, 0.6f, 0.5f, 2.0f), light_at(3, 0.5f, 0.3f, 2.8f)});
    e.stops = 0.0f;
    return e;
}

// One step as a slider drag makes it: a new exposure, and now and then a light moved.
void edit_step(PhotoGpu& p, const WorkingCopy& wc, Edit& e, int k) {
    e.stops = float(std::sin(k * 0.3) * 2.0);
    if (k % 10 == 5) e.lights[1].x = 0.55f + 0.05f * float((k / 10) % 3);
    auto more = render_step(*gpu().r, p, wc, e, ViewMode::LitPhoto, false);
    ASSERT_TRUE(more) << more.error();
    ASSERT_TRUE(gpu().ctx->wait(p.last));
}

// Whole steps, and steps sent in bands within a frame budget as on a processor-run device.
class GpuMemory : public ::testing::TestWithParam<double> {
protected:
    void SetUp() override { gpu().r->frame_budget_ms = GetParam(); }
    void TearDown() override { gpu().r->frame_budget_ms = 0.0; }
};

TEST_P(GpuMemory, StepsWithChangesGiveBackWhatEachTakes) {
    WorkingCopy wc = wall_and_floor(64, 48);
    auto p = upload(wc);
    ASSERT_TRUE(p);
    Edit e = three_lights();
    for (int k = 0; k < 12; ++k) ASSERT_NO_FATAL_FAILURE(edit_step(*p, wc, e, k));
    const vk::Held before = gpu().ctx->held();
    for (int k = 12; k < 72; ++k) ASSERT_NO_FATAL_FAILURE(edit_step(*p, wc, e, k));
    EXPECT_EQ(gpu().ctx->held(), before);
    EXPECT_EQ(gpu().ctx->held().descriptor_pools, 0u) << "every finished batch gives its pools back";
    // The photo's own objects go too.
    const uint64_t with_photo = gpu().ctx->held().memories;
    p.reset();
    ASSERT_TRUE(gpu().ctx->wait_idle());
    auto flush = gpu().ctx->begin();
    ASSERT_TRUE(flush);
    auto t = gpu().ctx->submit(std::move(*flush));
    ASSERT_TRUE(t && gpu().ctx->wait(*t));
    EXPECT_LT(gpu().ctx->held().memories, with_photo);
    EXPECT_EQ(gpu().ctx->held().deletions, 0u);
}

// Lavapipe 22 compiled a fresh shader, about a megabyte, for every dispatch whose record steers a
// branch and never freed it; the heap in use must not grow with the steps.
TEST_P(GpuMemory, TheHeapDoesNotGrowWithTheSteps) {
    WorkingCopy wc = wall_and_floor(64, 48);
    auto p = upload(wc);
    ASSERT_TRUE(p);
    Edit e = three_lights();
    auto in_use = [] {
        struct mallinfo2 m = mallinfo2();
        return double(m.uordblks + m.hblkhd) / (1 << 20);
    };
    for (int k = 0; k < 12; ++k) ASSERT_NO_FATAL_FAILURE(edit_step(*p, wc, e, k));
    const double before = in_use();
    for (int k = 12; k < 52; ++k) ASSERT_NO_FATAL_FAILURE(edit_step(*p, wc, e, k));
    EXPECT_LT(in_use() - before, 8.0) << "MB more in use after 40 steps";
}

INSTANTIATE_TEST_SUITE_P(Budgets, GpuMemory, ::testing::Values(0.0, kCpuFrameBudgetMs),
                         [](const auto& info) { return info.param > 0 ? "banded" : "whole"; });

}  // namespace
}  // namespace qm
