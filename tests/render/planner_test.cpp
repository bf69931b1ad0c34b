// The render step's planner and the scene preparation, without a GPU.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <random>
#include <set>

#include <sched.h>

#include "render/plan.h"
#include "render/render_fixture.h"
#include "model/tree.h"

namespace qm {
namespace {

using namespace fixture;

// Runs the planner against a PhotoState filled in by hand, so no device is needed. The state lives
// on between calls: each step takes in the edit it is given, and the next step plans only what
// differs from it or is still short of its frames. The tests therefore call step, then complete,
// then step again to see what a change costs.
struct Planner {
    WorkingCopy wc;
    PhotoState st;

    explicit Planner(WorkingCopy copy, bool glow = false) : wc(std::move(copy)) {
        // Five floats a pixel, all zero: enough to count as a glow map without giving off light.
        // It is sized from the member wc, since the parameter has been moved from by now.
        if (glow) wc.glow.assign(uint64_t(wc.map_w) * wc.map_h * 5, 0.0f);
        st.has_maps = !wc.maps.empty();
        st.glow = glow;
        // Without maps the state takes a map of 1 × 1 pixels, the size prepare_scene_data also
        // gives an empty working copy, so sizes derived from it are never zero.
        st.map_w = st.has_maps ? wc.map_w : 1;
        st.map_h = st.has_maps ? wc.map_h : 1;
        st.photo_w = wc.cam_w;
        st.photo_h = wc.cam_h;
        st.to_camera = invert3(wc.meta.cam_to_srgb);
    }

    // What render_step does before recording: the scene, then the plan.
    StepPlan step(const Edit& e, ViewMode mode = ViewMode::LitPhoto, bool clip = false) {
        // The scene has to be taken before planning, because take_scene changes the state that
        // plan_step reads. Planning writes to the state as well, so a call made only to look at
        // the plan still counts as a step.
        if (scene_outdated(st, e)) take_scene(st, prepare_scene_data(wc, e, 2), e);
        return plan_step(st, wc, e, mode, clip);
    }

    // Stands in for the many steps a photo needs to settle by setting both frame counters to the
    // limit. It reaches only slots that exist already, so a step must have come first. What the
    // state remembers of the edit stays untouched, and the next plan shows real changes only.
    void complete() {
        for (auto& s : st.slots) {
            s.frames = kFrameLimit;
            s.air_frames = kFrameLimit;
        }
    }
};

// A plan boiled down to what the tests compare. The slot numbers are sets, so several passes for
// one slot count once, while mixes and views count every pass.
struct Seen {
    std::set<size_t> light, air;
    size_t mixes = 0, views = 0;
    bool clearing = false;
};

Seen seen(const StepPlan& p) {
    Seen s;
    for (const PassRun& r : p.passes) {
        if (auto* l = std::get_if<LightPassRun>(&r)) s.light.insert(l->slot);
        if (auto* a = std::get_if<AirPassRun>(&r)) s.air.insert(a->slot);
        if (auto* m = std::get_if<MixPassRun>(&r)) {
            ++s.mixes;
            // A mix pass without a slot adds no light: it clears the picture when there is nothing
            // to mix.
            s.clearing |= !m->slot.has_value();
        }
        if (std::holds_alternative<ViewPassRun>(r)) ++s.views;
    }
    return s;
}

// Two lights in a group whose atmosphere has mist on; the second has a cone and a long reach.
Edit base_edit() {
    // The two lights differ on purpose. The first has no cone, so its aim must not matter, while
    // the second has one and its aim must. Both sit in a group with mist, so each has an air sum
    // that can restart.
    Light a = light_at(1, 0.4f, 0.5f, 2.5f);
    Light b = light_at(2, 0.6f, 0.5f, 2.0f);
    b.open = 60;
    b.reach = 20;
    Edit e;
    e.lights = {a, b};
    Group g;
    g.id = 10;
    g.name = "Group";
    g.air.mist.on = true;
    g.items = {Node::light(1), Node::light(2)};
    e.tree = {Node::group(g)};
    return e;
}

// Works only while the first node of the tree is a group, as base_edit makes it; as_group is not
// checked here. The reference points into e and must not outlive a change of e.tree.
Group& group(Edit& e) { return *e.tree[0].as_group(); }

// Each row settles a fresh planner, makes one change and checks which sums start again. A restart
// throws away the frames gathered so far, so a change that only scales or tints a finished sum has
// to get by with a new mix.
TEST(GpuPlan, ChangeTable) {
    struct Row {
        const char* name;
        std::function<void(Edit&)> change;
        std::set<size_t> light;  // slots whose light restarts
        std::set<size_t> air;    // slots whose air restarts
        bool mix;                // mix and view run
        ViewMode mode = ViewMode::LitPhoto;
        bool clip = false;
    };
    // The expected sets name slots, which are positions in the light list. A change to one light
    // touches its own slot, one to depth, thickness or flip touches both, and one to the group's
    // air touches the air sums but leaves the light sums alone.
    const std::vector<Row> rows = {
        {"nothing", [](Edit&) {}, {}, {}, false},
        {"x of a light", [](Edit& e) { e.lights[0].x = 0.45f; }, {0}, {0}, true},
        {"z of a light", [](Edit& e) { e.lights[1].z = 2.2f; }, {1}, {1}, true},
        {"size", [](Edit& e) { e.lights[0].size = 0.3f; }, {0}, {0}, true},
        {"strength", [](Edit& e) { e.lights[0].strength = 40; }, {}, {}, true},
        {"kelvin", [](Edit& e) { e.lights[1].kelvin = 6000; }, {}, {}, true},
        {"haze and shine", [](Edit& e) { e.lights[0].haze = 3; e.lights[0].shine = 2; }, {}, {}, true},
        {"aim without a cone", [](Edit& e) { e.lights[0].aim = {0, 1, 0}; }, {}, {}, true},
        {"aim with a cone", [](Edit& e) { e.lights[1].aim = {0, 1, 0}; }, {1}, {1}, true},
        {"open", [](Edit& e) { e.lights[1].open = 70; }, {1}, {1}, true},
        {"spread", [](Edit& e) { e.lights[0].spread = 0.5f; }, {0}, {0}, true},
        {"shadows", [](Edit& e) { e.lights[0].shadows = false; }, {0}, {0}, true},
        {"reach past the pass's clamp", [](Edit& e) { e.lights[1].reach = 30; }, {1}, {}, true},
        {"a light switched off", [](Edit& e) { e.lights[1].on = false; }, {}, {}, true},
        {"all off", [](Edit& e) { e.off = true; }, {}, {}, true},
        {"group switched off", [](Edit& e) { group(e).on = false; }, {}, {}, true},
        {"depth adjust", [](Edit& e) { e.depth.max = 90; }, {0, 1}, {0, 1}, true},
        {"thickness adjust", [](Edit& e) { e.thickness.contrast = 2; }, {0, 1}, {0, 1}, true},
        {"flip", [](Edit& e) { e.flip[0] = true; }, {0, 1}, {0, 1}, true},
        {"translucency without a glow map", [](Edit& e) { e.translucency.min = 10; }, {}, {}, false},
        {"air seed", [](Edit& e) { group(e).air.seed = 5; }, {}, {0, 1}, true},
        {"mist patchy", [](Edit& e) { group(e).air.mist.patchy = 10; }, {}, {0, 1}, true},
        {"mist amount", [](Edit& e) { group(e).air.mist.amount = 90; }, {}, {}, true},
        {"dust switched on", [](Edit& e) { group(e).air.dust.on = true; }, {}, {0, 1}, true},
        {"dust warmth while off", [](Edit& e) { group(e).air.dust.warmth = 50; }, {}, {}, true},
        {"stops", [](Edit& e) { e.stops = 1.5f; }, {}, {}, true},
        {"white balance", [](Edit& e) { e.white = std::array<float, 2>{20, 5}; }, {}, {}, true},
        {"view mode", [](Edit&) {}, {}, {}, true, ViewMode::Depth},
        {"clipping", [](Edit&) {}, {}, {}, true, ViewMode::LitPhoto, true},
        {"stops in light only", [](Edit& e) { e.stops = 2.0f; }, {}, {}, true, ViewMode::LightOnly},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Planner p(flat_wall(8, 6, 2.5f));
        Edit e = base_edit();
        // The first plan makes the slots and complete fills them, so the empty plan asserted next
        // proves that the starting point is settled and that later passes come from the row's
        // change.
        p.step(e);
        p.complete();
        ASSERT_TRUE(p.step(e).passes.empty()) << "a settled photo records nothing";
        if (row.mode == ViewMode::LightOnly) {
            // Stops are ignored in light only: switching there re-mixes once, the stops nothing.
            ASSERT_EQ(seen(p.step(e, row.mode)).mixes, 2u);
            // The step just before has already taken in the new view mode, so the stops are the
            // only thing left that could cause a pass here.
            row.change(e);
            EXPECT_TRUE(p.step(e, row.mode).passes.empty());
            continue;
        }
        row.change(e);
        StepPlan plan = p.step(e, row.mode, row.clip);
        Seen s = seen(plan);
        EXPECT_EQ(s.light, row.light);
        EXPECT_EQ(s.air, row.air);
        EXPECT_EQ(s.views, row.mix ? 1u : 0u);
        // One step cannot bring a restarted sum to its limit, so more must be set exactly when a
        // row restarts something. A change that only mixes again is finished within its one step.
        EXPECT_EQ(plan.more, !row.light.empty() || !row.air.empty()) << "more frames while a restarted sum is short";
        // Only a lower bound, because the number of mixes depends on how many lights shine: two
        // for the base edit, and a single clearing pass when there are none.
        if (row.mix) {
            EXPECT_GE(s.mixes, 1u);
        }
        // Once complete again, the same edit records nothing.
        p.complete();
        // Mode and clipping are passed again because they are part of what the plan compares; the
        // defaults would look like another change.
        StepPlan settled = p.step(e, row.mode, row.clip);
        EXPECT_TRUE(settled.passes.empty());
        EXPECT_FALSE(settled.more);
    }
}

// A NaN is unequal to itself, so a plain comparison of old and new values would find a change on
// every step and restart the sums for ever. The NaNs are put into a light's position, an aim, the
// depth adjustment and the air, as each is compared in its own place.
TEST(GpuPlan, NanInAnEditSettles) {
    Planner p(flat_wall(8, 6, 2.5f));
    Edit e = base_edit();
    e.lights[0].x = NAN;
    e.lights[1].aim = {NAN, 0, 1};
    e.depth.contrast = NAN;
    group(e).air.mist.size = NAN;
    p.step(e);
    p.complete();
    StepPlan again = p.step(e);
    EXPECT_TRUE(again.passes.empty()) << "NaN keys must match themselves";
    EXPECT_FALSE(again.more);
}

// The same trap reached through the photo's metadata, which no edit can put right.
TEST(GpuPlan, NanInMetaSettles) {
    WorkingCopy wc = flat_wall(8, 6, 2.5f);
    wc.meta.fx = NAN;
    Planner p(wc);
    Edit e = base_edit();
    p.step(e);
    p.complete();
    EXPECT_TRUE(p.step(e).passes.empty());
}

// Every word of the air pass's record counts for its change test. A float word matches -0 for 0
// and a NaN for another NaN; a whole-number word only its own bits.
TEST(GpuPlan, EveryWordOfTheAirRecordCounts) {
    // Offsets of the words compared by their bits. The loop below covers the entire record by its
    // size, so a new float field is tested without further work, but a new whole-number field must
    // be added here or its -0 check fails.
    const std::set<size_t> whole = {offsetof(AirU, w),       offsetof(AirU, h),  offsetof(AirU, frame),
                                    offsetof(AirU, samples), offsetof(AirU, shadows), offsetof(AirU, on),
                                    offsetof(AirU, cone),    offsetof(AirU, glow), offsetof(AirU, seed)};
    // Copies the raw bits in, so that a NaN keeps its payload and no conversion to float takes
    // place.
    auto with_word = [](size_t at, uint32_t bits) {
        AirU u{};
        std::memcpy(reinterpret_cast<char*>(&u) + at, &bits, 4);
        return u;
    };
    const AirU zero{};
    for (size_t at = 0; at < sizeof(AirU); at += 4) {
        SCOPED_TRACE(at);
        const bool is_whole = whole.count(at) > 0;
        // As a float, the bit pattern 1 is the smallest number above zero, about 1.4e-45. Even
        // that has to count as a change, which rules out comparing with a tolerance.
        EXPECT_FALSE(same_air_u(zero, with_word(at, 1)));
        // The top bit alone is -0 in a float word, equal to 0, but 2147483648 in a whole-number
        // word.
        EXPECT_EQ(same_air_u(zero, with_word(at, 0x80000000u)), !is_whole);
        // Two NaNs that differ only in their payload: the same for a float word, two different
        // numbers for a whole one.
        EXPECT_EQ(same_air_u(with_word(at, 0x7fc00000u), with_word(at, 0x7fc00001u)), !is_whole);
        EXPECT_TRUE(same_air_u(with_word(at, 0x7fc00000u), with_word(at, 0x7fc00000u)));
    }
}

// Both runs end at the same frame limit, but with glow in 48 steps instead of 96, so a step there
// adds two frames on average.
TEST(GpuPlan, FramesAndPassesPerStep) {
    for (bool glow : {false, true}) {
        SCOPED_TRACE(glow ? "glow" : "no glow");
        Planner p(flat_wall(8, 6, 2.5f), glow);
        Edit e = edit_with({light_at(1, 0.5f, 0.5f, 1.5f)});
        int steps = 0;
        bool more = true;
        // The bound of 200 turns a planner that never settles into a failed count instead of a
        // test that hangs.
        while (more && steps < 200) {
            StepPlan plan = p.step(e);
            more = plan.more;
            ++steps;
            size_t lights = seen(plan).light.size();
            // Holds for the last step too: the plan that reports no more frames still carries the
            // light pass that completes the sum.
            EXPECT_EQ(lights, 1u);
        }
        EXPECT_EQ(steps, glow ? 48 : 96);
        EXPECT_EQ(p.st.slots[0].frames, kFrameLimit);
        EXPECT_TRUE(p.step(e).passes.empty());
    }
}

TEST(GpuPlan, AirNeedsItsOwnNinetySixSteps) {
    Planner p(flat_wall(8, 6, 2.5f), true);
    Edit e = base_edit();
    int steps = 0;
    while (p.step(e).more && steps < 200) ++steps;
    // The loop does not count the step that returns false, hence the 1 added: 95 counted steps and
    // the final one. Glow halves the steps for the light sums but not for the air, so here the air
    // decides when the photo is finished.
    EXPECT_EQ(steps + 1, 96);
    EXPECT_EQ(p.st.slots[0].air_frames, kFrameLimit);
}

// The edit has two lights that are on, yet without maps there is nothing to light: no slots are
// made. One clearing mix and one view must still run, or the photo would not be shown at all.
TEST(GpuPlan, NoMapsAndNoLights) {
    WorkingCopy none;
    none.meta = meta(true);
    fill_cam(none, 4, 4, 0.5f, 0.5f, 0.5f);
    Planner p(none);
    Edit e = base_edit();
    StepPlan first = p.step(e);
    Seen s = seen(first);
    EXPECT_TRUE(s.clearing);
    EXPECT_EQ(s.mixes, 1u);
    EXPECT_EQ(s.views, 1u);
    EXPECT_FALSE(first.more);
    EXPECT_EQ(first.slot_count, 0u);
    EXPECT_TRUE(p.step(e).passes.empty());
    e.stops = 1;
    // Exposure still takes effect on a photo without maps, through the view pass.
    EXPECT_EQ(seen(p.step(e)).views, 1u);

    // The other way to end up with nothing to mix: the maps are there but every light is off.
    Planner q(flat_wall(8, 6, 2.5f));
    Edit off = base_edit();
    off.off = true;
    StepPlan plan = q.step(off);
    EXPECT_TRUE(seen(plan).clearing);
    EXPECT_TRUE(seen(plan).light.empty());
    EXPECT_FALSE(plan.more);
}

TEST(GpuPlan, SlotsFollowTheLightList) {
    Planner p(flat_wall(8, 6, 2.5f));
    Edit e = base_edit();
    p.step(e);
    p.complete();
    // Removing the first light: slot 0 now serves the former second light and restarts.
    e.lights.erase(e.lights.begin());
    // The light's node leaves the group along with its entry in the list, so the tree does not
    // name a light that is gone.
    group(e).items.erase(group(e).items.begin());
    StepPlan plan = p.step(e);
    EXPECT_EQ(plan.slot_count, 1u);
    // Slots go by position, not by light id. Slot 0 was complete, but for the light that was
    // removed, so its sum must not be handed to the light that moved up.
    EXPECT_EQ(seen(plan).light, std::set<size_t>{0});
    // Switching every effect off drops the air buffer.
    p.complete();
    group(e).air.mist.on = false;
    plan = p.step(e);
    EXPECT_EQ(plan.drop_air, std::vector<size_t>{0});
    EXPECT_FALSE(p.st.slots[0].has_air);
    group(e).air.mist.on = true;
    plan = p.step(e);
    EXPECT_EQ(plan.make_air, std::vector<size_t>{0});
    // The air count is 1 rather than the limit set by complete: dropping the buffer also gave up
    // its frames, and the new one starts from nothing.
    EXPECT_EQ(p.st.slots[0].air_frames, 1u);
}

// Pins the numbers handed to the light pass where input is extreme: a reach of 0, a very narrow
// cone and a path with more points than the record holds.
TEST(GpuPlan, UniformValues) {
    Planner p(flat_wall(8, 6, 2.5f));
    Edit e = base_edit();
    e.lights[0].reach = 0;
    e.lights[1].open = 0.5f;
    e.lights[1].aim = {0, 0, 1};
    Light drawn = light_at(3, 0.5f, 0.5f, 2.0f);
    drawn.path.assign(20, {0, 0});
    // The twenty points run from x = 0 to 0.19, all different, so the path has a length.
    for (size_t k = 0; k < 20; ++k) drawn.path[k] = {0.01f * k, 0.0f};
    e.lights.push_back(drawn);
    e.tree.push_back(Node::light(3));
    StepPlan plan = p.step(e);
    std::vector<LightU> us;
    for (auto& r : plan.passes)
        if (auto* l = std::get_if<LightPassRun>(&r)) us.push_back(l->u);
    ASSERT_EQ(us.size(), 3u);
    // A reach of 0 is raised to 0.01 and so stays above zero.
    EXPECT_FLOAT_EQ(us[0].reach, 0.01f);
    EXPECT_EQ(us[0].cone, 0u);
    EXPECT_EQ(us[1].cone, 1u);
    // An open of 0.5 is expected to put the cone's edge at 0.01 × pi radians, which is 1.8
    // degrees.
    EXPECT_FLOAT_EQ(us[1].outer, std::cos(0.01f * 3.14159265f));
    // Twenty points go in and sixteen come out. The fourth number of each point runs from 0 at the
    // first to 1 at the last, so the reduced path still covers the whole stroke.
    EXPECT_EQ(us[2].count, 16u);
    EXPECT_EQ(us[2].cone, 0u);
    EXPECT_FLOAT_EQ(us[2].path[0][3], 0.0f);
    EXPECT_FLOAT_EQ(us[2].path[15][3], 1.0f);
    EXPECT_GT(us[2].long_, 0.0f);
    // x = 0.5 lies on the camera's axis and the offset grows with distance: 2.5 × (0.4 - 0.5) =
    // -0.25.
    EXPECT_FLOAT_EQ(us[0].pos[0], 2.5f * (0.4f - 0.5f));
    EXPECT_EQ(us[0].samples, 3u);
    EXPECT_EQ(us[0].steps, 56u);
}

TEST(GpuPlan, LightsAirWalkIsBounded) {
    Edit e = edit_with({});
    e.lights = {light_at(1, 0.5f, 0.5f, 2)};
    // A hand-edited tree: a group holding a group with its own id, which holds the light.
    Group inner;
    inner.id = 7;
    inner.name = "B";
    inner.items = {Node::light(1)};
    Group outer;
    // Both groups have id 7, so a walk that climbs from group to parent by id would find the same
    // id again and never reach the top.
    outer.id = 7;
    outer.name = "A";
    outer.items = {Node::group(inner)};
    e.tree = {Node::group(outer)};
    std::vector<Air> airs = lights_air(e);  // must return
    ASSERT_EQ(airs.size(), 1u);
    EXPECT_FALSE(airs[0].any_on());

    // A light directly in a group with air takes that air; a group's switch plays no part.
    outer.items = {Node::light(1)};
    outer.air.rays.on = true;
    outer.on = false;
    e.tree = {Node::group(outer)};
    EXPECT_TRUE(lights_air(e)[0].rays.on);
    // Here the group's switch does count. The same tree gives the light its rays but leaves it
    // dark, so neither function can stand in for the other.
    EXPECT_EQ(lights_shining(e), std::vector<bool>{false});
}

TEST(GpuScene, WithoutMaps) {
    WorkingCopy wc;
    wc.meta = meta(true);
    SceneData s = prepare_scene_data(wc, Edit{}, 4);
    // One pixel of four floats: the normal in the first three, here facing the camera with z = -1,
    // and the distance in the fourth.
    ASSERT_EQ(s.geo.size(), 4u);
    EXPECT_EQ(s.geo[2], -1.0f);
    EXPECT_EQ(s.geo[3], 3.0f);
    for (float v : s.aux) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(s.zmin, 1.0f);
    EXPECT_EQ(s.zmax, 10.0f);
    EXPECT_EQ(s.scene, 3.0f);
    EXPECT_EQ(s.ground, 1.0f);
    EXPECT_EQ(s.ground_slope, 0.0f);
    EXPECT_TRUE(s.fine.empty());
}

// Seeded, so one build gets the same scene every time. The order in which the arguments of
// set_pixel draw their numbers is up to the compiler, so tests may compare results with each other
// but should not rely on particular values.
WorkingCopy random_scene(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> U(0.0f, 1.0f);
    WorkingCopy wc;
    wc.meta = meta(false);
    wc.meta.depth_curve = {0.8f, 1.5f, 4.0f, 9.0f};
    wc.map_w = w;
    wc.map_h = h;
    wc.maps.resize(uint64_t(w) * h * 8);
    for (uint64_t i = 0; i < uint64_t(w) * h; ++i) {
        // Every seventh pixel jumps to a random depth while the rest follow a gentle ramp from 0.3
        // to 0.4. The lone jumps are what gives the search for floating pixels something to find.
        float code = (i % 7 == 0) ? U(rng) : 0.3f + 0.1f * float(i % w) / float(w);
        set_pixel(wc, i, code, U(rng) - 0.5f, U(rng) - 0.5f, -U(rng), U(rng), U(rng), U(rng), U(rng));
    }
    wc.glow.resize(uint64_t(w) * h * 5);
    for (float& v : wc.glow) v = U(rng);
    wc.loose.resize(uint64_t(w) * h);
    for (float& v : wc.loose) v = U(rng) * 0.02f - 0.005f;
    fill_cam(wc, w, h, 0.5f, 0.5f, 0.5f);
    return wc;
}

// The result on one thread is the reference, and every other thread count must match it bit for
// bit. Work is split by rows, so a mistake at a block's edge shows up as a difference here.
TEST(GpuScene, SameResultForAnyThreadCount) {
    // A full scene, and one whose map and glow files stop short of the map size (zeros after);
    // then maps of many blocks: a few rows each, and one row each (a floating-pixel test then
    // reads two blocks on either side).
    WorkingCopy full = random_scene(61, 37, 3);
    WorkingCopy cut = full;
    // Of 2257 pixels the maps keep 2207, the glow 1957 and the loose values 1557. The last pixel
    // is missing from all three, which the checks at the end rely on.
    cut.maps.resize((61 * 37 - 50) * 8);
    cut.glow.resize((61 * 37 - 300) * 5);
    cut.loose.resize(61 * 37 - 700);
    WorkingCopy tall = random_scene(700, 40, 7);
    WorkingCopy wide = random_scene(2100, 9, 5);
    wide.meta.fy = 8.0f;  // steep enough across rows for floating pixels on so few rows
    for (const WorkingCopy* wc : {&full, &cut, &tall, &wide}) {
        Edit e;
        e.flip = {true, false};
        e.thickness.contrast = 1.5f;
        SceneData one = prepare_scene_data(*wc, e, 1);
        std::vector<uint32_t> marked;
        for (uint32_t i = 0; i < wc->map_w * wc->map_h; ++i)
            if (one.aux[i * 4] == -1.0f) marked.push_back(i);
        // The search can be run again on the finished scene because it reads geo, while the marks
        // are written to the thickness in aux.
        EXPECT_EQ(marked, find_floating_pixels(wc->map_h, wc->map_w, one.geo, wc->meta.fx, wc->meta.fy));
        // The march's packed reads are the very values of the buffers they come from, floating
        // marks included.
        ASSERT_EQ(one.march.size(), march_floats(wc->map_w, wc->map_h));
        for (uint32_t i = 0; i < wc->map_w * wc->map_h; ++i) {
            // Four floats a pixel: distance, thickness, the larger of the two fine values, and
            // trans or 0 where there is none.
            const float want[4] = {one.geo[i * 4 + 3], one.aux[i * 4], std::max(one.fine[i * 2], one.fine[i * 2 + 1]),
                                   one.trans.empty() ? 0.0f : one.trans[i]};
            ASSERT_EQ(std::memcmp(&one.march[i * 4], want, 16), 0) << i;
        }
        // Without enough marked pixels the comparison of marks across blocks would pass while
        // testing nothing.
        if (wc == &tall || wc == &wide) {
            EXPECT_GT(marked.size(), 20u);
        }
        // 3000 is far more than the rows of any of these scenes, so most of those threads can have
        // no row of their own.
        for (unsigned t : {2u, 3u, 7u, 16u, 64u, 3000u}) {
            SCOPED_TRACE(t);
            SceneData many = prepare_scene_data(*wc, e, t);
            for (auto [a, b] : {std::pair{&one.geo, &many.geo}, {&one.aux, &many.aux}, {&one.fine, &many.fine},
                                {&one.trans, &many.trans}, {&one.back, &many.back},
                                {&one.march, &many.march}}) {
                ASSERT_EQ(a->size(), b->size());
                EXPECT_EQ(std::memcmp(a->data(), b->data(), a->size() * 4), 0);
            }
            for (auto [a, b] : {std::pair{&one.zmin, &many.zmin}, {&one.zmax, &many.zmax}, {&one.scene, &many.scene},
                                {&one.ground, &many.ground}, {&one.ground_slope, &many.ground_slope}})
                EXPECT_EQ(std::memcmp(a, b, 4), 0);
        }
        // Pixels past the end of the data read as zero. Their distance of 0 then becomes the
        // nearest one of the whole scene.
        if (wc == &cut) {
            const uint64_t last = 61 * 37 - 1;
            for (int c = 0; c < 4; ++c) EXPECT_EQ(one.geo[last * 4 + c], 0.0f);
            EXPECT_EQ(one.trans[last], 0.0f);
            EXPECT_EQ(one.fine[last * 2 + 1], 0.0f);
            EXPECT_EQ(one.zmin, 0.0f);
        }
    }
}

// Each tile of the reduced depth map, against the pixels it covers taken one by one: the nearest
// distance and the farthest distance + thickness + 0.01 of those that can block.
TEST(GpuScene, TheReducedDepthMapHoldsTheNearestAndFarthestBlockerOfEachTile) {
    WorkingCopy tall = random_scene(700, 40, 7);  // with floating pixels
    WorkingCopy odd = random_scene(61, 37, 3);
    WorkingCopy tiny = random_scene(3, 2, 4);
    for (const WorkingCopy* wc : {&tall, &odd, &tiny}) {
        const uint32_t w = wc->map_w, h = wc->map_h;
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        Edit e;
        SceneData s = prepare_scene_data(*wc, e, 3);
        // The levels must go on until two tiles or fewer remain on each side. For 61 × 37 that
        // takes at least level 5: (61 + 31) >> 5 = 2 and (37 + 31) >> 5 = 2.
        const uint32_t top = march_levels(w, h);
        EXPECT_LE(((w + (1u << top) - 1) >> top), 2u);
        EXPECT_LE(((h + (1u << top) - 1) >> top), 2u);
        // A floating pixel (thickness -1) never blocks.
        size_t floating = 0;
        for (uint64_t i = 0; i < uint64_t(w) * h; ++i) floating += s.march[i * 4 + 1] < 0.0f;
        if (wc == &tall) EXPECT_GT(floating, 20u);
        for (uint32_t l = 1; l <= top; ++l) {
            // Tile counts round up so that a partly filled last tile is kept: 700 pixels at level
            // 3 give 707 >> 3 = 88 tiles.
            const uint32_t tw = (w + (1u << l) - 1) >> l, th = (h + (1u << l) - 1) >> l;
            // march_level_at counts in pairs of floats, nearest and farthest, hence the 2.
            const float* tiles = &s.march[march_level_at(w, h, l) * 2];
            for (uint32_t ty = 0; ty < th; ++ty)
                for (uint32_t tx = 0; tx < tw; ++tx) {
                    // A tile with no blocker keeps these two infinities, and the stored tile must
                    // hold them as well: an empty range that nothing falls into.
                    float nearest = INFINITY, farthest = -INFINITY;
                    // A tile spans two tile widths, so it overlaps its neighbour by half. At level
                    // 1, tile 3 covers pixels 6 to 9, not just 6 and 7. The overlap is cut off at
                    // the edge of the map.
                    for (uint32_t y = ty << l; y < std::min(h, (ty + 2) << l); ++y)
                        for (uint32_t x = tx << l; x < std::min(w, (tx + 2) << l); ++x) {
                            const float d = s.march[(uint64_t(y) * w + x) * 4], t = s.march[(uint64_t(y) * w + x) * 4 + 1];
                            // Written as a negated comparison so that a NaN thickness is left out
                            // along with the -1 of a floating pixel.
                            if (!(t >= 0.0f) || std::isnan(d)) continue;
                            nearest = std::min(nearest, d);
                            // The sum is made in double, rounded to float and moved up by one
                            // float. Rounding could otherwise land just below the true end of the
                            // blocker, and a bound that is too small would skip it.
                            farthest = std::max(farthest, std::nextafter(float(double(d) + t + 0.01), INFINITY));
                        }
                    ASSERT_EQ(tiles[(ty * tw + tx) * 2], nearest) << l << " " << tx << " " << ty;
                    ASSERT_EQ(tiles[(ty * tw + tx) * 2 + 1], farthest) << l << " " << tx << " " << ty;
                }
        }
    }
}

// Narrows the allowed processors to one and expects the count to follow, which a count of the
// installed processors would not do. The first allowed one is picked because processor 0 may not
// be in the set.
TEST(GpuScene, ThreadsFollowTheProcessorsAllowed) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(scene_threads(), static_cast<unsigned>(CPU_COUNT(&all)));
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(scene_threads(), 1u);
    // The setting belongs to the thread and outlasts the test, so it is put back for those that
    // follow.
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

TEST(GpuScene, ThreadsThatCannotStartLeaveTheirBlocksToTheOthers) {
    struct Case {
        const char* name;
        StartThread start;
    };
    std::atomic<int> asked{0};
    const std::vector<Case> cases = {
        {"every start fails",
         [](std::function<void()>) -> threads::Thread { throw std::system_error(EAGAIN, std::generic_category()); }},
        {"every second start fails",
         [&](std::function<void()> f) {
             // Numbers 0, 2, 4 start and 1, 3, 5 fail, so successes and failures alternate within
             // one call.
             if (asked++ % 2) throw std::system_error(EAGAIN, std::generic_category());
             return threads::Thread(std::move(f));
         }},
        {"a start gives no thread", [](std::function<void()>) { return threads::Thread(); }},
        {"all start", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr uint64_t N = 200;
        // Atomic, since blocks run on several threads at once. A count of 0 would mean a lost
        // block, and 2 a block taken over although its thread had run it.
        std::vector<std::atomic<int>> runs(N);
        run_blocks(6, N, [&](uint64_t b) { ++runs[b]; }, c.start);
        for (uint64_t b = 0; b < N; ++b) EXPECT_EQ(runs[b].load(), 1) << b;
    }
    // A block's failure reaches the caller, after every thread has ended.
    try {
        run_blocks(4, 50, [](uint64_t b) {
            if (b == 17) throw std::runtime_error("block 17");
        });
        ADD_FAILURE() << "no failure raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "block 17");
    }
}

// Follows single pixels through the preparation with a curve from 2 m to 4 m. Both flips are on:
// they negate x and y of the normal and leave z alone.
TEST(GpuScene, SurfaceValues) {
    WorkingCopy wc = flat_wall(4, 3, 2.0f);
    wc.meta.depth_curve = {2.0f, 4.0f};
    set_pixel(wc, 0, 1.0f, 0.2f, 0.3f, -0.9f, 0.9f, 0.1f, 0.2f, 0.3f);
    set_pixel(wc, 1, 0.5f, 0, 0, -1, 0.8f);
    set_pixel(wc, 2, 0.5f, 0, 0, -1, 0.94f);
    Edit e;
    e.flip = {true, true};
    SceneData s = prepare_scene_data(wc, e, 2);
    EXPECT_FLOAT_EQ(s.geo[0], -0.2f);
    EXPECT_FLOAT_EQ(s.geo[1], -0.3f);
    EXPECT_FLOAT_EQ(s.geo[2], -0.9f);
    EXPECT_FLOAT_EQ(s.geo[3], 4.0f);
    // Distances are blended as reciprocals: halfway between 2 m and 4 m is 1 / (0.25 + 0.125) =
    // 2.67 m, not 3 m.
    EXPECT_FLOAT_EQ(s.geo[4 + 3], 1.0f / (0.5f / 2.0f + 0.5f / 4.0f));
    EXPECT_FLOAT_EQ(s.aux[4], 0.8f);  // thickness up to 0.8 as it stands
    EXPECT_FLOAT_EQ(s.aux[8], 5.0f);  // 0.94 and above: 5 m
    // A thickness of 0.9 lies between the two limits, where the value climbs from 0.8 towards 5 m,
    // so it must come out larger than it went in.
    EXPECT_GT(s.aux[0], 0.9f);
    EXPECT_FLOAT_EQ(s.aux[1], 0.1f);
    EXPECT_FLOAT_EQ(s.zmax, 4.0f);
    EXPECT_EQ(s.fine.size(), 24u);
    EXPECT_TRUE(s.trans.empty());
}

TEST(GpuScene, FloatingPixels) {
    // 5 × 5: only the centre is tested. A centre halfway between near and far neighbours floats.
    std::vector<float> geo(25 * 4, 0.0f);
    auto put = [&](int i, float d, float nz) {
        geo[i * 4 + 2] = nz;
        geo[i * 4 + 3] = d;
    };
    for (int i = 0; i < 25; ++i) put(i, 2.0f, -1.0f);
    for (int y = 0; y < 5; ++y) put(y * 5 + 4, 6.0f, -1.0f);  // far column at x = 4
    put(12, 4.0f, -1.0f);
    // The size is passed as rows, then columns. Pixel 12 is row 2, column 2, with 2 m on its left
    // and 6 m on its right.
    EXPECT_EQ(find_floating_pixels(5, 5, geo, 20.0f, 20.0f), std::vector<uint32_t>{12});
    put(12, 4.0f, -0.3f);  // seen edge-on: never floating
    EXPECT_TRUE(find_floating_pixels(5, 5, geo, 20.0f, 20.0f).empty());
    // With four rows no pixel has two rows both above and below it, so nothing can be tested and
    // the result is empty.
    EXPECT_TRUE(find_floating_pixels(4, 5, std::vector<float>(20 * 4, 1.0f), 1, 1).empty());

    // The scene marks the same pixels, whatever the threads: a wall at 2 m, a far strip at 6 m
    // from x = 9, and a column at 4 m at x = 7 hanging between them.
    WorkingCopy wc = flat_wall(12, 9, 2.0f);
    wc.meta.depth_curve = {2.0f, 6.0f};
    wc.meta.fx = wc.meta.fy = 20.0f;
    std::vector<uint32_t> column;
    for (uint32_t y = 0; y < 9; ++y)
        for (uint32_t x = 0; x < 12; ++x) {
            const uint32_t i = y * 12 + x;
            const float z = x >= 9 ? 6.0f : x == 7 ? 4.0f : 2.0f;
            set_pixel(wc, i, code_for(wc.meta, z), 0, 0, -1);
            // Pushed in rising order, the order in which the search must return its pixels for the
            // vectors to be equal.
            if (x == 7 && y >= 2 && y < 7) column.push_back(i);  // the outer rows are not tested
        }
    for (unsigned threads : {1u, 4u}) {
        SceneData scene = prepare_scene_data(wc, Edit{}, threads);
        EXPECT_EQ(find_floating_pixels(9, 12, scene.geo, 20.0f, 20.0f), column);
        for (uint32_t i = 0; i < 9 * 12; ++i) {
            const bool floats = std::find(column.begin(), column.end(), i) != column.end();
            EXPECT_EQ(scene.aux[i * 4] == -1.0f, floats) << i << " on " << threads << " threads";
        }
    }
}

TEST(GpuScene, MedianUsesTotalOrder) {
    // The index is the fraction times the count, rounded down: 0.5 × 2 = 1, so the median of an
    // even count is the upper of the middle two.
    EXPECT_EQ(pick_fraction({1.0f, 5.0f}, 0.5f), 5.0f);
    EXPECT_EQ(pick_fraction({3.0f}, 0.5f), 3.0f);
    // NaN sorts last (positive NaN), -0 before +0: no comparator misuse.
    std::vector<float> v = {NAN, 2.0f, -1.0f, 0.0f, -0.0f, NAN, 7.0f};
    // Sorted, the seven values are -1, -0, 0, 2, 7, NaN, NaN. 0.15 × 7 gives index 1, the -0; 0.6
    // × 7 gives index 4, the 7; 0.99 × 7 gives index 6, a NaN.
    EXPECT_EQ(pick_fraction(v, 0.0f), -1.0f);
    EXPECT_TRUE(std::signbit(pick_fraction(v, 0.15f)));
    EXPECT_EQ(pick_fraction(v, 0.6f), 7.0f);
    EXPECT_TRUE(std::isnan(pick_fraction(v, 0.99f)));
}

TEST(GpuScene, SubjectDistanceAndGround) {
    // 98 pixels sample pixels 0 and 97; their median is the larger.
    WorkingCopy wc = flat_wall(98, 1, 2.0f);
    wc.meta.depth_curve = {1.0f, 5.0f};
    set_pixel(wc, 0, 0.0f, 0, 0, -1);
    set_pixel(wc, 97, 1.0f, 0, 0, -1);
    // The two samples are 1 m and 5 m. Every other pixel is at neither distance, so reading the
    // wrong ones would change the result.
    EXPECT_FLOAT_EQ(prepare_scene_data(wc, Edit{}, 2).scene, 5.0f);
    // Very near surfaces give at least 0.1 m.
    WorkingCopy nearby = flat_wall(10, 10, 0.01f);
    SceneData s = prepare_scene_data(nearby, Edit{}, 2);
    EXPECT_FLOAT_EQ(s.scene, 0.1f);
    EXPECT_EQ(s.ground_slope, 0.0f);
}

TEST(GpuSizes, BuffersWithAndWithoutMapsAndGlow) {
    struct Row {
        uint32_t w, h;
        bool glow;
        BufferSizes want;
    };
    // For 4 × 3 the march buffer takes 12 × 16 bytes and 2 × 2 tiles of 8, 224 in all. No buffer
    // is smaller than 16 bytes, even where one pixel needs 8 or there is no glow. The largest row
    // goes past 32 bits, so a product made in 32 bits would show.
    const Row rows[] = {
        // The march buffer: 16 bytes a pixel, then 8 a tile of the reduced depth map.
        {1, 1, false, {16, 16, 16, 16, 16, 16, 16, 16, 24}},
        {2, 1, false, {32, 32, 16, 16, 16, 32, 32, 32, 40}},
        {3, 1, false, {48, 48, 16, 16, 24, 48, 48, 48, 64}},
        {4, 3, true, {192, 192, 48, 192, 96, 192, 192, 192, 224}},
        {100000, 100000, false, {160000000000ull, 160000000000ull, 16, 16, 80000000000ull, 160000000000ull,
                                 160000000000ull, 160000000000ull, 186666694264ull}},
    };
    for (const Row& r : rows) {
        BufferSizes b = buffer_sizes(r.w, r.h, r.glow);
        // Compares the whole struct at once, so a field added to BufferSizes is compared too and
        // needs a value in each row.
        EXPECT_EQ(std::memcmp(&b, &r.want, sizeof b), 0) << r.w << "x" << r.h;
    }
}

// The rows fit one rule: a sixteenth of the step, but no more than the larger of a frame's budget
// and a sixteenth of an average pass. For 2001 passes of 275 ms a sixteenth of a pass is about 17
// ms, so the budget wins; for passes of 64 s it is 4000 ms.
TEST(GpuBands, TheLeastAFrameSendsIsBoundedInTime) {
    struct Case {
        double step_ms;
        size_t passes;
        double want;
    } cases[] = {
        {800, 3, 50},                      // a sixteenth of a small step
        {1600, 3, 100},                    // just a frame's budget
        {2001 * 275.0, 2001, kCpuFrameBudgetMs},  // a thousand lights' step: a frame's budget
        {4 * 16 * 4000.0, 4, 4000},        // passes of 64 s: a sixteenth of one
        {16000, 0, 1000},                  // no passes counted: the whole step is one
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(least_band_ms(c.step_ms, c.passes), c.want) << c.step_ms;
}

TEST(GpuSizes, InverseMatrix) {
    Mat3 id{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    EXPECT_EQ(invert3(id), id);
    // The entry off the diagonal tells an inverse from a transposed one: it must come back as -0.5
    // in the same corner.
    Mat3 m{{{2, 0, 0}, {0, 4, 0}, {1, 0, 1}}};
    Mat3 inv = invert3(m);
    EXPECT_FLOAT_EQ(inv[0][0], 0.5f);
    EXPECT_FLOAT_EQ(inv[1][1], 0.25f);
    EXPECT_FLOAT_EQ(inv[2][0], -0.5f);
}

TEST(GpuTotals, Layout) {
    std::vector<std::byte> gain(12 * 16), add(12 * 16);
    for (size_t i = 0; i < 12 * 4; ++i) {
        // Every float is different and the second buffer starts at 1000, so a swapped buffer or a
        // shifted channel gives a wrong number.
        float g = float(i), a = 1000.0f + float(i);
        std::memcpy(gain.data() + i * 4, &g, 4);
        std::memcpy(add.data() + i * 4, &a, 4);
    }
    std::vector<uint8_t> t = light_totals(4, 3, gain, add);
    // 8 bytes of width and height, then 24 for each of 12 pixels: 8 + 288 = 296. The inputs hold
    // four floats a pixel, and the fourth of each is dropped.
    ASSERT_EQ(t.size(), 296u);
    const uint8_t head[8] = {4, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(std::memcmp(t.data(), head, 8), 0);
    for (size_t i = 0; i < 12; ++i) {
        float v[6];
        std::memcpy(v, t.data() + 8 + 24 * i, 24);
        // Three floats of gain come first, then three of add. For pixel 1 they start at 4 and
        // 1004.
        EXPECT_EQ(v[0], float(i * 4));
        EXPECT_EQ(v[2], float(i * 4 + 2));
        EXPECT_EQ(v[3], 1000.0f + float(i * 4));
        EXPECT_EQ(v[5], 1000.0f + float(i * 4 + 2));
    }
}

TEST(ExportPacing, TheWindowKeepsItsFramesAndTheLightingTakesTheRest) {
    // Frames that cost `frame` besides their piece, each piece taking exactly its budget: the
    // budget settles where one frame is the interval aimed at.
    struct Row {
        double frame;
        double budget;  // where it settles
    };
    // The last row costs more than the whole interval, so nothing would be left for the lighting;
    // the budget stops at a quarter of the interval instead.
    for (Row row : {Row{15.0, kCpuExportFrameMs - 15.0}, Row{80.0, kCpuExportFrameMs - 80.0},
                    Row{0.0, kCpuExportFrameMs}, Row{500.0, kCpuExportFrameMs / 4}}) {
        SCOPED_TRACE(row.frame);
        ExportPacing p;
        // The second argument is the whole interval between frames, the third the part spent on
        // the piece. Their difference is what the frame itself cost, and the budget moves step by
        // step towards the interval less that cost.
        for (int k = 0; k < 40; ++k) pace_export(p, p.budget_ms + row.frame, p.budget_ms);
        EXPECT_NEAR(p.budget_ms, row.budget, 0.01);
    }
    // One very slow frame (a screenshot) does not starve the lighting, and is soon forgotten.
    ExportPacing p;
    for (int k = 0; k < 20; ++k) pace_export(p, p.budget_ms + 15.0, p.budget_ms);
    pace_export(p, 2000.0, p.budget_ms);
    EXPECT_GE(p.budget_ms, kCpuExportFrameMs / 4);
    for (int k = 0; k < 10; ++k) pace_export(p, p.budget_ms + 15.0, p.budget_ms);
    EXPECT_NEAR(p.budget_ms, kCpuExportFrameMs - 15.0, 0.5);
    // A piece that seems to outlast its interval (clocks that disagree) counts as a free frame.
    pace_export(p, 10.0, 50.0);
    EXPECT_LE(p.budget_ms, kCpuExportFrameMs);
}

}  // namespace
}  // namespace qm
