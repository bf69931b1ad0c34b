// What render steps hold over a long edit: the objects of the device layer come back to the same
// counts step after step, and the driver keeps nothing per dispatch.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>

#include "model/tree.h"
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

namespace qm {
namespace {

using namespace fixture;

size_t sums_held(const PhotoGpu& p) {
    size_t n = 0;
    for (const SlotBuffers& b : p.slot_buffers) n += b.acc ? 1 : 0;
    return n;
}

// Eight lights, the second switched off, with room for the sums of three: the first three that
// are on are lit, the others stay dark and in the edit, and the photo says so.
TEST(GpuLightBudget, TheFirstLightsThatFitAreLitAndTheRestAreNamed) {
    WorkingCopy wc = wall_and_floor(32, 24);
    auto p = upload(wc);
    ASSERT_TRUE(p);
    const uint64_t acc = buffer_sizes(32, 24, false).acc;
    p->st.light_budget = 3 * acc;
    std::vector<Light> lights;
    for (uint32_t k = 1; k <= 8; ++k) lights.push_back(light_at(k, 0.1f * float(k), 0.5f, 2.5f));
    lights[1].on = false;
    Edit e = edit_with(lights);
    const Edit before = e;
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(render_step(*gpu().r, *p, wc, e, ViewMode::LitPhoto, false));
        ASSERT_TRUE(gpu().ctx->wait(p->last));
    }
    EXPECT_TRUE(edit_eq(e, before));
    EXPECT_EQ(p->st.lit, 3u);
    EXPECT_EQ(p->st.refused, 4u);
    EXPECT_EQ(sums_held(*p), 3u);
    for (size_t i : {0, 2, 3}) EXPECT_TRUE(p->slot_buffers[i].acc) << i;
    EXPECT_EQ(refused_lights_sentence(p->st),
              "Only the first 3 of the 7 lights that are on are lit: more would not fit in this computer's memory. "
              "The others stay in the edit, dark.");

    // An export of it is refused with a sentence rather than made without four of its lights.
    auto all = render_for_export(*gpu().r, *p, wc, e);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error(),
              "The photo was not exported: only 3 of its 7 lights that are on fit in this computer's memory. "
              "Switch some off and export again.");
    // With the dark ones switched off it is made, and the photo says nothing.
    Edit three = e;
    for (size_t i = 4; i < three.lights.size(); ++i) three.lights[i].on = false;
    auto alone = render_for_export(*gpu().r, *p, wc, three);
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ(refused_lights_sentence(p->st), "");
    EXPECT_EQ(export_dark_lights_sentence(p->st), "");

    // The first light switched off: the next one in order is lit, and the one switched off gives
    // its sums up, since the budget has no room for them.
    e.lights[0].on = false;
    ASSERT_TRUE(render_step(*gpu().r, *p, wc, e, ViewMode::LitPhoto, false));
    ASSERT_TRUE(gpu().ctx->wait(p->last));
    EXPECT_EQ(p->st.lit, 3u);
    EXPECT_EQ(p->st.refused, 3u);
    EXPECT_EQ(sums_held(*p), 3u);
    EXPECT_FALSE(p->slot_buffers[0].acc);
    EXPECT_TRUE(p->slot_buffers[4].acc);
}

// With room, a light switched off keeps its sums, and one switched on again only re-mixes.
TEST(GpuLightBudget, WithRoomALightSwitchedOffKeepsItsSums) {
    WorkingCopy wc = wall_and_floor(32, 24);
    auto p = upload(wc);
    ASSERT_TRUE(p);
    Edit e = edit_with({light_at(1, 0.3f, 0.5f, 2.5f), light_at(2, 0.6f, 0.5f, 2.5f)});
    auto step = [&] {
        ASSERT_TRUE(render_step(*gpu().r, *p, wc, e, ViewMode::LitPhoto, false));
        ASSERT_TRUE(gpu().ctx->wait(p->last));
    };
    for (int k = 0; k < 100; ++k) ASSERT_NO_FATAL_FAILURE(step());
    e.lights[0].on = false;
    ASSERT_NO_FATAL_FAILURE(step());
    e.lights[0].on = true;
    StepPlan plan = plan_step(p->st, wc, e, ViewMode::LitPhoto, false);
    EXPECT_TRUE(plan.make_acc.empty());
    EXPECT_EQ(p->st.slots[0].frames, kFrameLimit);
    EXPECT_EQ(sums_held(*p), 2u);
}

// An edit of 100,000 lights in one group on a 512 × 341 map: the plan lights what the machine's
// budget holds, and its passes stay bounded.
TEST(GpuLightBudget, AHundredThousandLightsArePlannedWithinTheBudget) {
    // A quarter of the memory and half of the device's heap, with no ceiling of its own.
    EXPECT_EQ(light_budget(uint64_t(24) << 30, uint64_t(24) << 30), uint64_t(6) << 30);
    EXPECT_EQ(light_budget(uint64_t(256) << 30, uint64_t(256) << 30), uint64_t(64) << 30);
    EXPECT_EQ(light_budget(uint64_t(2) << 30, 0), uint64_t(512) << 20);
    EXPECT_EQ(light_budget(0, uint64_t(1) << 30), uint64_t(512) << 20);
    EXPECT_EQ(light_budget(0, 0), UINT64_MAX);
    EXPECT_EQ(most_lit_lights(4096), 512u);
    EXPECT_EQ(most_lit_lights(0), SIZE_MAX);

    WorkingCopy wc = wall_and_floor(512, 341);
    PhotoState st;
    st.has_maps = true;
    st.map_w = 512;
    st.map_h = 341;
    st.photo_w = 512;
    st.photo_h = 341;
    st.scene_key = Edit{};
    st.light_budget = light_budget(uint64_t(24) << 30, uint64_t(24) << 30);
    st.most_lit = most_lit_lights(UINT32_MAX);
    Edit e;
    Group g;
    g.id = 200000;
    g.name = "Group";
    for (uint32_t k = 1; k <= 100000; ++k) {
        e.lights.push_back(light_at(k, 0.2f + 0.6f * float(k % 100) / 100.0f, 0.5f, 2.5f));
        g.items.push_back(Node::light(k));
    }
    e.tree.push_back(Node::group(std::move(g)));
    StepPlan plan = plan_step(st, wc, e, ViewMode::LitPhoto, false);
    const uint64_t acc = buffer_sizes(512, 341, false).acc;
    EXPECT_EQ(st.lit, size_t((uint64_t(6) << 30) / acc));
    EXPECT_EQ(st.lit + st.refused, 100000u);
    EXPECT_EQ(plan.make_acc.size(), st.lit);
    EXPECT_LE(plan.passes.size(), 2 * st.lit + 1);
    EXPECT_NE(refused_lights_sentence(st).find("Only the first 2306 of the 100000 lights"), std::string::npos);

    // A device that holds few allocations bounds the count instead.
    PhotoState few = st;
    few.slots.clear();
    few.most_lit = most_lit_lights(4096);
    plan_step(few, wc, e, ViewMode::LitPhoto, false);
    EXPECT_EQ(few.lit, 512u);
    EXPECT_EQ(few.lit + few.refused, 100000u);
}

}  // namespace
}  // namespace qm
