// The workspace's reaction to the engine worker's events.
#include "workspace/photos.h"
#include "workspace/charges.h"
#include "workspace/engine_events.h"
#include "workspace/workspace_fakes.h"
#include "workspace/strip_and_top_bar.h"
#include "workspace/export_queue.h"
#include "model/tree.h"

namespace qm::testing {
namespace {

// Drives the workspace's handlers for engine events directly, without a worker, by calling them
// with a photo's path, a text and a job kind. Each event is matched to its photo by path, then
// changes that photo's job count, status, message or charge in the workspace `s`. What the
// workspace asks for in return lands in the fake `ports`, as named calls in order and a count of
// refreshes. The tests therefore check both the state left behind and the exact follow-up
// requests, including that there are none. The last test covers finished loads, which are matched
// by path too.
struct Events : WorkspaceFixture {
    // `prepared` decides whether the photos start with their working copy and maps. The calls made
    // by opening are cleared at the end, so a test sees only what its own events cause; job counts
    // from opening stay.
    void open(int n, bool prepared = true) {
        std::vector<fs::path> ps;
        for (int i = 0; i < n; ++i) ps.push_back(make_photo(tmp.path, std::to_string(i) + ".jpg", prepared, prepared));
        open_photos(s, ps);
        ensure_current(s);
        ports.calls.clear();
    }
    fs::path path(std::size_t i) { return s.photos[i].paths.path; }
};

// The worker sends a job's place in JobKind; the workspace reads it back by the job's type.
TEST(EventKinds, TheWorkersNumberIsTheKindOfItsJobType) {
    EXPECT_EQ(job_kind_number(JobKind{job::Prepare{}}), job_kind_of<job::Prepare>);
    EXPECT_EQ(job_kind_number(JobKind{job::Color{}}), job_kind_of<job::Color>);
    EXPECT_EQ(job_kind_number(JobKind{job::Maps{}}), job_kind_of<job::Maps>);
    EXPECT_EQ(job_kind_number(JobKind{job::Export{}}), job_kind_of<job::Export>);
}

// The status line changes with or without a charge. Only with one does the second number of the
// pair go up, here from {4, 0} to {4, 1}, and a refresh follow.
TEST_F(Events, MapDoneLinesCountOnlyForAChargedJob) {
    open(1);
    engine_progress(s, path(0), "Depth map done");
    EXPECT_EQ(s.photos[0].status, "Depth map done");
    EXPECT_EQ(ports.refreshes, 0);
    s.photos[0].charge = std::make_pair(std::size_t{4}, std::size_t{0});
    engine_progress(s, path(0), "Normals map done");
    EXPECT_EQ(s.photos[0].charge->second, 1u);
    EXPECT_EQ(ports.refreshes, 1);
    engine_progress(s, tmp.path / "unknown.jpg", "x map done");  // dropped
    EXPECT_EQ(ports.refreshes, 1);
}

TEST_F(Events, MapsDoneSettlesAndReloadsTheCurrentPhoto) {
    open(1);
    PhotoEntry& p = s.photos[0];
    p.jobs = 1;
    // Two of four maps are counted so far; the end of the job still clears the whole charge and
    // refreshes once.
    p.charge = std::make_pair(std::size_t{4}, std::size_t{2});
    p.normals_asked = true;
    // These fields are set away from their defaults so that the reset by the finished maps shows.
    p.edit.flip = {true, true};
    p.note = "the sky is wrong";
    p.remake = {true, false, true, false, false};
    p.message = "old";
    engine_done(s, path(0), "Maps made", job_kind_of<job::Maps>);
    EXPECT_FALSE(p.charge);
    EXPECT_EQ(ports.refreshes, 1);
    EXPECT_EQ(p.jobs, 0u);
    EXPECT_TRUE(p.status.empty() && p.message.empty() && p.note.empty());
    EXPECT_EQ(p.edit.flip, (std::array<bool, 2>{false, false}));
    EXPECT_FALSE(p.normals_asked);
    EXPECT_EQ(p.remake, (std::array<bool, 5>{}));
    // No preview yet: one is made; the current photo is loaded again.
    EXPECT_EQ(ports.names(), (std::vector<std::string>{"preview", "load"}));
}

TEST_F(Events, ASilentEngineIsShownOnItsPhotoUntilItSpeaks) {
    // The text never says 0 minutes: 5 seconds is raised to 1 minute, and 61 seconds still reads
    // as 1.
    EXPECT_EQ(engine_silent_text(61), "The map engine has not answered for 1 minute.");
    EXPECT_EQ(engine_silent_text(120), "The map engine has not answered for 2 minutes.");
    EXPECT_EQ(engine_silent_text(5), "The map engine has not answered for 1 minute.");
    open(2);
    s.photos[0].jobs = 1;
    s.photos[0].status = "Making depth";
    engine_silent(s, path(0), 125);
    EXPECT_EQ(tile_state(s.photos[0]).text, "The map engine has not answered for 2 minutes.");
    engine_progress(s, path(0), "Making normals");
    EXPECT_EQ(s.photos[0].status, "Making normals");
    engine_silent(s, path(1), 60);  // no job of its own: a late word changes nothing
    EXPECT_EQ(s.photos[1].status, "");
    engine_done(s, path(0), "ok", job_kind_of<job::Color>);
    EXPECT_EQ(s.photos[0].status, "");
}

TEST_F(Events, FailedJobsReportAndReloadNothing) {
    open(1);
    s.photos[0].jobs = 2;
    s.photos[0].normals_asked = true;
    // One of two jobs fails, so one remains, but the request for normals is cleared at once.
    engine_failed(s, path(0), "The engine stopped unexpectedly. Details are in engine.log.", job_kind_of<job::Maps>);
    EXPECT_EQ(s.photos[0].jobs, 1u);
    EXPECT_FALSE(s.photos[0].normals_asked);
    EXPECT_EQ(s.photos[0].message, "The engine stopped unexpectedly. Details are in engine.log.");
    EXPECT_TRUE(ports.calls.empty());
    EXPECT_EQ(ports.refreshes, 0);  // no charge was held
    // One job is left: the first of these failures takes the count to 0 and the second finds
    // nothing to subtract.
    engine_failed(s, path(0), "x", job_kind_of<job::Prepare>);
    engine_failed(s, path(0), "x", job_kind_of<job::Prepare>);
    EXPECT_EQ(s.photos[0].jobs, 0u);  // never below 0
}

TEST_F(Events, ColorDoneOnlyTouchesTheShownPhoto) {
    open(2);
    s.photos[1].jobs = 1;
    engine_done(s, path(1), "", job_kind_of<job::Color>);
    EXPECT_EQ(s.photos[1].jobs, 0u);
    EXPECT_TRUE(ports.calls.empty());
    show(0);
    // Written after the photo is shown, so the neutral can only reach the shown copy if the event
    // reads this file again. No load is requested for it.
    ASSERT_TRUE(files::write_all(s.photos[0].paths.work / "meta.json",
                                 "{\"exposure\": 1, \"cam_to_srgb\": [[1,0,0],[0,1,0],[0,0,1]], \"fx\": 1, \"fy\": 1,"
                                 " \"neutral\": [0.5, 1, 0.7]}"));
    engine_done(s, path(0), "", job_kind_of<job::Color>);
    ASSERT_TRUE(s.shown->copy->meta.neutral);
    EXPECT_FLOAT_EQ((*s.shown->copy->meta.neutral)[2], 0.7f);
    EXPECT_TRUE(ports.calls.empty());
}

TEST_F(Events, ExportDoneShowsTheAnswerAndFreesTheName) {
    open(1);
    show(0);
    export_current(s);
    ASSERT_EQ(s.reserved_outputs.size(), 1u);
    // The answer goes to the workspace's own status, not to the photo's.
    engine_done(s, path(0), "Saved Relit/0_relit.jpg", job_kind_of<job::Export>);
    EXPECT_EQ(s.status, "Saved Relit/0_relit.jpg");
    EXPECT_TRUE(s.reserved_outputs.empty());
    EXPECT_EQ(s.photos[0].jobs, 0u);
    export_current(s);
    // A failure must free the reserved name as well, or the next export of this photo would be
    // given a numbered name.
    engine_failed(s, path(0), "Could not write", job_kind_of<job::Export>);
    EXPECT_TRUE(s.reserved_outputs.empty());
}

TEST_F(Events, PrepareDoneMakesThePreviewAndLoadsTheCurrentPhoto) {
    open(2, false);
    EXPECT_EQ(s.photos[0].jobs, 1u);
    // The engine made the working copy meanwhile.
    for (int i = 0; i < 2; ++i) {
        // The files must be there before the event arrives, because a preview and a load are
        // requested only for a whole working copy.
        fs::create_directories(s.photos[i].paths.work);
        ASSERT_TRUE(files::write_all(s.photos[i].paths.work / "cam.bin", "x"));
        ASSERT_TRUE(files::write_all(s.photos[i].paths.work / "photo.jpg", "x"));
        ASSERT_TRUE(files::write_all(s.photos[i].paths.work / "meta.json", "{}"));
    }
    engine_done(s, path(1), "Ready to light", job_kind_of<job::Prepare>);
    EXPECT_EQ(ports.names(), std::vector<std::string>{"preview"});  // not current: no load
    engine_done(s, path(0), "Ready to light", job_kind_of<job::Prepare>);
    EXPECT_EQ(ports.names(), (std::vector<std::string>{"preview", "preview", "load"}));
    EXPECT_EQ(s.loading_for_display, path(0));
}

TEST_F(Events, PrepareDoneWithoutTheWholeWorkingCopySaysSo) {
    // The engine said done but left nothing, or stopped before meta.json: no load would start,
    // so the photo says why instead of "Opening…" for good.
    for (bool partly : {false, true}) {
        // On either pass `back()` is the photo just opened: first one with no working files, then
        // one that lacks only meta.json.
        open_photos(s, {make_photo(tmp.path, partly ? "partly.jpg" : "none.jpg", false)});
        ports.calls.clear();
        PhotoEntry& p = s.photos.back();
        if (partly) {
            fs::create_directories(p.paths.work);
            ASSERT_TRUE(files::write_all(p.paths.work / "cam.bin", "x"));
            ASSERT_TRUE(files::write_all(p.paths.work / "photo.jpg", "x"));
        }
        engine_done(s, p.paths.path, "Ready to light", job_kind_of<job::Prepare>);
        EXPECT_EQ(p.message, kIncompleteText) << partly;
        EXPECT_EQ(p.jobs, 0u);
        EXPECT_TRUE(ports.names().empty()) << partly;
    }
}

TEST_F(Events, OnlyTheLatestDisplayLoadIsShown) {
    open(2);
    // Photo 0 was current after opening and its load had been requested; selecting photo 1
    // replaces it as the awaited one.
    select_photo(s, 1);  // the load for photo 0 is now stale
    EXPECT_EQ(load_use(s, path(0)), LoadUse::Stale);
    EXPECT_EQ(load_use(s, path(1)), LoadUse::Display);
    Result<WorkingCopy> failed = Err{"A working file is damaged."};
    // A failed load gives no result, puts its error on the photo and ends the wait, so the photo
    // can be loaded again.
    EXPECT_FALSE(take_display_load(s, path(1), failed));
    EXPECT_EQ(s.photos[1].message, "A working file is damaged.");
    EXPECT_FALSE(s.loading_for_display);
    // A RAW copy without a neutral asks for its colour.
    load_current(s);
    // The copy is marked unfinished and has no neutral, which together lead to the colour job. The
    // load returns the photo's index, 1, and that photo's job count rises to 1.
    WorkingCopy raw = flat_copy(3.0f);
    raw.meta.finished = false;
    Result<WorkingCopy> ok = std::move(raw);
    ports.calls.clear();
    EXPECT_EQ(take_display_load(s, path(1), ok), 1u);
    EXPECT_EQ(ports.names(), std::vector<std::string>{"color"});
    EXPECT_EQ(s.photos[1].jobs, 1u);
    // The same path that was stale above now counts as an export load, since the use depends on
    // what the workspace is waiting for when the load arrives.
    s.loading_for_export = path(0);
    EXPECT_EQ(load_use(s, path(0)), LoadUse::Export);
}

}  // namespace
}  // namespace qm::testing
