// The export worker on a device of its own: the blocking loop's bytes, its reports, and giving up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "render/export_worker.h"
#include "render/render_fixture.h"
#include "render/test_device.h"

namespace qm {
namespace {

using namespace fixture;

// What one export reported. The outer optional of totals says whether the export ended at all, the
// Result inside it whether it succeeded. sums is filled only when the end report carries light
// sums.
struct Seen {
    std::vector<ExportProgress> steps;
    std::optional<Result<std::vector<uint8_t>>> totals;
    std::optional<LightSums> sums;
};

// Takes reports until the export has ended (or a minute has gone).
Seen until_ended(ExportWorker& w) {
    Seen seen;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!seen.totals && std::chrono::steady_clock::now() < give_up) {
        std::optional<ExportReport> rep = w.take();
        // take() returns at once when there is nothing to report, so the loop polls with a short
        // sleep. If the minute runs out, totals stays empty and the caller's ASSERT fails instead
        // of the test hanging.
        if (!rep) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if (auto* p = std::get_if<ExportProgress>(&*rep)) seen.steps.push_back(*p);
        else {
            seen.totals = std::move(std::get<ExportEnded>(*rep).totals);
            seen.sums = std::move(std::get<ExportEnded>(*rep).sums);
        }
    }
    return seen;
}

TEST(ExportWorker, GivesTheBlockingLoopsBytesAndTellsEachStep) {
    WorkingCopy wc = wall_and_floor(20, 28);
    wc.glow.assign(20 * 28 * 5, 0.3f);
    fill_cam(wc, 36, 50, 0.4f, 0.35f, 0.3f);
    Edit e = edit_with({light_at(1, 0.3f, 0.4f, 1.2f), light_at(2, 0.7f, 0.5f, 2.0f)});
    auto p = upload(wc);
    ASSERT_TRUE(p);
    // The reference is rendered on the shared test device, while the worker has its own, so equal
    // bytes also mean that the two devices agree.
    auto blocking = render_for_export(*gpu().r, *p, wc, e);
    ASSERT_TRUE(blocking) << blocking.error();

    // Declared before the worker, so it is still there if the callback runs while the worker is
    // being destroyed. It is atomic because the callback may come from another thread.
    std::atomic<int> woken = 0;
    auto w = ExportWorker::start([&woken] { ++woken; });
    ASSERT_TRUE(w) << w.error();
    // Two exports in turn on the same worker: each its own run from the first step.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        (*w)->begin(std::make_shared<const WorkingCopy>(wc), wc.cam, e);
        Seen seen = until_ended(**w);
        ASSERT_TRUE(seen.totals);
        ASSERT_TRUE(*seen.totals) << seen.totals->error();
        EXPECT_EQ(**seen.totals, *blocking);
        // With a glow map and no air each light needs 48 steps; every step is told, in order.
        ASSERT_FALSE(seen.steps.empty());
        for (size_t k = 0; k < seen.steps.size(); ++k) {
            // Steps are counted from 1: the first report says 1 of 48 and the last 48 of 48.
            EXPECT_EQ(seen.steps[k].steps, k + 1);
            EXPECT_EQ(seen.steps[k].most, 48u);
        }
        // There are two lights but 48 steps in all, not 96, so one step serves both.
        EXPECT_EQ(seen.steps.size(), 48u);
    }
    // Only some wake-up is required, not one per report.
    EXPECT_GT(woken, 0);
}

TEST(ExportWorker, CameraPixelsOfTheWrongSizeEndTheExportWithASentence) {
    WorkingCopy wc = wall_and_floor(20, 28);
    fill_cam(wc, 36, 50, 0.4f, 0.35f, 0.3f);
    Edit e = edit_with({light_at(1, 0.3f, 0.4f, 1.2f)});
    auto w = ExportWorker::start({});
    ASSERT_TRUE(w) << w.error();
    // 8 bytes short of the full camera image. The mismatch must come back as an error in the end
    // report, since begin() itself has no result that is checked here.
    ByteBuffer short_cam(wc.cam.begin(), wc.cam.end() - 8);
    (*w)->begin(std::make_shared<const WorkingCopy>(without_camera(wc)), std::move(short_cam), e);
    Seen seen = until_ended(**w);
    ASSERT_TRUE(seen.totals);
    ASSERT_FALSE(*seen.totals);
    EXPECT_EQ(seen.totals->error(), "The working copy of this photo is damaged.");
}

TEST(ExportWorker, AnExportGivenUpEndsWithASentenceAndTheNextOneWorks) {
    WorkingCopy wc = wall_and_floor(64, 48);
    Edit e = edit_with({light_at(1, 0.5f, 0.4f, 1.0f)});
    auto w = ExportWorker::start({});
    ASSERT_TRUE(w) << w.error();
    (*w)->begin(std::make_shared<const WorkingCopy>(wc), wc.cam, e);
    // Once it is under way, give it up.
    while (true) {
        std::optional<ExportReport> rep = (*w)->take();
        if (rep && std::holds_alternative<ExportProgress>(*rep)) break;
        // An export that ended on its own would leave nothing to stop, and the check for the error
        // below would mean nothing.
        ASSERT_FALSE(rep && std::holds_alternative<ExportEnded>(*rep)) << "ended before it could be stopped";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (*w)->stop();
    // Steps reported before the stop took effect may still arrive first; until_ended reads past
    // them to the end.
    Seen seen = until_ended(**w);
    ASSERT_TRUE(seen.totals);
    ASSERT_FALSE(*seen.totals);
    EXPECT_EQ(seen.totals->error(), "The export was stopped.");

    auto p = upload(wc);
    auto blocking = render_for_export(*gpu().r, *p, wc, e);
    ASSERT_TRUE(blocking);
    (*w)->begin(std::make_shared<const WorkingCopy>(wc), wc.cam, e);
    Seen again = until_ended(**w);
    ASSERT_TRUE(again.totals && *again.totals);
    // Equal bytes show that nothing of the abandoned export leaked into this one.
    EXPECT_EQ(**again.totals, *blocking);
    // Ended with an export in hand, the worker gives it up rather than waiting for it.
    (*w)->begin(std::make_shared<const WorkingCopy>(wc), wc.cam, e);
    // This resets the pointer held by the result and so destroys the worker, unlike the calls
    // through (*w)->, which reach the worker itself.
    w->reset();
}

TEST(ExportWorker, GoesOnFromTheWindowsSumsAndHandsThemBackForTheWindowToMix) {
    WorkingCopy wc = wall_and_floor(20, 28);
    fill_cam(wc, 36, 50, 0.4f, 0.35f, 0.3f, true);
    // Every fourth pixel gets 1.0 in entry 6 of its 8 values: indices 6, 38, 70 and so on, 140 of
    // the 560 pixels.
    for (uint64_t i = 0; i < 20 * 28; i += 4) wc.maps[i * 8 + 6] = 1.0f;  // metal: the mix reads the camera
    Edit e = edit_with({light_at(1, 0.3f, 0.4f, 1.2f), light_at(2, 0.7f, 0.5f, 2.0f)});
    // The reference uses an upload of its own, so the 30 steps run on the window's copy can't
    // affect it.
    auto fresh = upload(wc);
    auto blocking = render_for_export(*gpu().r, *fresh, wc, e);
    ASSERT_TRUE(blocking) << blocking.error();

    auto window = upload(wc);
    for (int k = 0; k < 30; ++k) {
        ASSERT_TRUE(render_step(*gpu().r, *window, wc, e, ViewMode::LitPhoto, false));
        // Each step is waited for before the next is issued, so all 30 are finished when the sums
        // are taken.
        ASSERT_TRUE(gpu().ctx->wait(window->last));
    }
    auto sums = take_sums(*gpu().r, *window);
    ASSERT_TRUE(sums) << sums.error();
    auto w = ExportWorker::start({});
    ASSERT_TRUE(w) << w.error();
    (*w)->begin_from(std::make_shared<const WorkingCopy>(without_camera(wc)), e, std::move(*sums));
    Seen seen = until_ended(**w);
    ASSERT_TRUE(seen.totals && *seen.totals) << (seen.totals ? seen.totals->error() : "no end");
    // The end is a success with no bytes: this kind of export hands over sums, and the mixing is
    // left to the window, which still has the camera pixels.
    EXPECT_TRUE((*seen.totals)->empty());
    ASSERT_TRUE(seen.sums);
    // It ran only the steps the window had left.
    ASSERT_FALSE(seen.steps.empty());
    // 96 steps in all less the 30 already done leaves 66, counted from 1 again by the worker.
    EXPECT_EQ(seen.steps.back().steps, 96u - 30u);
    ASSERT_TRUE(give_sums(*gpu().r, *window, e, *seen.sums));
    // With the sums back in place no light steps remain, so the call below has only the mix to do.
    EXPECT_TRUE(lighting_done(*window, wc, e));
    auto totals = render_for_export(*gpu().r, *window, wc, e);
    ASSERT_TRUE(totals) << totals.error();
    // 30 steps here and 66 in the worker must give the very bytes of one unbroken run.
    EXPECT_EQ(*totals, *blocking);
}

}  // namespace
}  // namespace qm
