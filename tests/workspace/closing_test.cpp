// A close of the window while exports and paid maps are on their way: what it waits for, what the
// window says, and when it closes.
#include "workspace/photos.h"
#include "workspace/closing.h"
#include "workspace/charges.h"
#include "workspace/engine_events.h"
#include "workspace/workspace_fakes.h"
#include "workspace/export_queue.h"
#include "model/tree.h"

namespace qm::testing {
namespace {

struct Closes : WorkspaceFixture {
    std::vector<fs::path> ps;
    std::optional<Closing> closing;
    void open(const std::vector<std::string>& names) {
        for (const std::string& n : names) ps.push_back(make_photo(tmp.path, n, true, true));
        open_photos(s, ps);
        for (PhotoEntry& p : s.photos) add_lights(p.edit, {light_at(0.5f, 2)}, {});
        ensure_current(s);
        ports.calls.clear();
    }
    std::vector<std::string> lines() { return finishing_lines(s, *closing); }
    // The engine answers the oldest export job it was sent.
    void export_written() {
        ASSERT_FALSE(s.reserved_outputs.empty());
        engine_done(s, s.reserved_outputs.front().first, "Saved", job_kind_of<job::Export>);
    }
};

TEST_F(Closes, NothingOnItsWayClosesAtOnceAndPrepareOrColourDoNotCount) {
    open({"a.jpg", "b.jpg"});
    s.photos[0].jobs = 2;  // a prepare and a colour job
    s.photos[0].status = "Preparing";
    EXPECT_TRUE(close_now(s, closing));
    EXPECT_FALSE(closing);
    EXPECT_FALSE(closing_done(s, closing));
}

TEST_F(Closes, AQueueOfThreeIsWaitedForOneByOneAndTheWindowThenCloses) {
    open({"first.jpg", "second.jpg", "third.jpg"});
    select_photo(s, 1);
    show(1);
    queue_exports(s, {0, 1, 2});
    next_export(s);  // the first loads for its export
    ASSERT_TRUE(s.loading_for_export);

    EXPECT_FALSE(close_now(s, closing)) << "the first close waits";
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->exports, 3u);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Finishing the export of first.jpg (1 of 3)…", "Close again to quit now."}));

    // The queue goes on without the user: load, render, job; the next photo; and so on.
    export_loaded(s, s.photos[0].paths.path, flat_copy(3.0f));
    next_export(s);  // the shown second: rendered at once, its job sent
    next_export(s);  // the third loads
    EXPECT_EQ(s.reserved_outputs.size(), 2u);
    EXPECT_EQ(lines().front(), "Finishing the export of first.jpg (1 of 3)…");
    export_written();
    EXPECT_EQ(lines().front(), "Finishing the export of second.jpg (2 of 3)…");
    export_loaded(s, s.photos[2].paths.path, flat_copy(3.0f));
    export_written();
    EXPECT_EQ(lines().front(), "Finishing the export of third.jpg (3 of 3)…");
    EXPECT_FALSE(closing_done(s, closing));
    // A failed export has ended too: the window closes.
    engine_failed(s, s.reserved_outputs.front().first, "The engine stopped unexpectedly.", job_kind_of<job::Export>);
    EXPECT_TRUE(finishing_work(s).empty());
    EXPECT_TRUE(closing_done(s, closing));
}

TEST_F(Closes, PaidMapsAreWaitedForBesideAnExportAndASecondCloseQuits) {
    open({"room.jpg", "hall.jpg", "gone.jpg"});
    show(0);
    export_current(s);
    uint32_t balance = 20;
    reserve_and_request_maps(s, balance, 1, 4, {}, {}, [](std::size_t n) { return static_cast<uint32_t>(n); });
    // A queued photo that has left the list is dropped by the queue, so it is not waited for.
    s.export_queue.push_back(tmp.path / "elsewhere.jpg");

    EXPECT_FALSE(close_now(s, closing));
    EXPECT_EQ(lines(), (std::vector<std::string>{"Finishing the export of room.jpg…", "Finishing the maps of hall.jpg…",
                                                 "Close again to quit now."}));
    export_written();
    EXPECT_EQ(lines(), (std::vector<std::string>{"Finishing the maps of hall.jpg…", "Close again to quit now."}));
    EXPECT_FALSE(closing_done(s, closing));
    // The second close quits whatever is left.
    EXPECT_TRUE(close_now(s, closing));
    EXPECT_FALSE(s.photos[1].charge == std::nullopt);
    engine_done(s, s.photos[1].paths.path, "maps", job_kind_of<job::Maps>);
    EXPECT_TRUE(closing_done(s, closing));
}

TEST(ClosesNames, AFileNameThatIsNotUtf8IsShownWithReplacementCharacters) {
    Workspace s;
    s.reserved_outputs.emplace_back(fs::path("/p/caf\xe9.jpg"), fs::path("/p/Relit/caf\xe9_relit.jpg"));
    std::optional<Closing> closing;
    EXPECT_FALSE(close_now(s, closing));
    EXPECT_EQ(finishing_lines(s, *closing).front(), "Finishing the export of caf\xef\xbf\xbd.jpg…");
}

}  // namespace
}  // namespace qm::testing
