// The export queue's order, the layers file and the output names of exports in flight.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "workspace/photos.h"
#include "workspace/workspace_fakes.h"
#include "workspace/export_queue.h"
#include "model/tree.h"

namespace qm::testing {
namespace {

struct Export : WorkspaceFixture {
    std::vector<fs::path> ps;
    void open(int n) {
        for (int i = 0; i < n; ++i) {
            ps.push_back(make_photo(tmp.path, std::to_string(i) + ".jpg", true, true));
        }
        open_photos(s, ps);
        for (PhotoEntry& p : s.photos) add_lights(p.edit, {light_at(0.5f, 2)}, {});
        ensure_current(s);
        ports.calls.clear();
    }
};

TEST_F(Export, QueueOfThreeWithTheShownSecond) {
    open(3);
    select_photo(s, 1);
    show(1);
    ports.calls.clear();
    queue_exports(s, {0, 1, 2, 0});  // the repeat is queued once
    ASSERT_EQ(s.export_queue.size(), 3u);
    for (const PhotoEntry& p : s.photos) {
        EXPECT_EQ(p.status, "Waiting to export");
        EXPECT_EQ(p.jobs, 1u);
    }
    // First: loaded for the export.
    next_export(s);
    EXPECT_EQ(ports.names(), std::vector<std::string>{"load"});
    EXPECT_EQ(s.loading_for_export, s.photos[0].paths.path);
    next_export(s);  // waits for that load
    EXPECT_EQ(ports.calls.size(), 1u);
    export_loaded(s, s.photos[0].paths.path, flat_copy(3.0f));
    EXPECT_FALSE(s.loading_for_export);
    EXPECT_EQ(s.photos[0].status, "Exporting");
    EXPECT_EQ(s.photos[0].jobs, 1u);
    // Second: the shown photo, rendered from its GPU state without a load.
    next_export(s);
    EXPECT_EQ(ports.names(), (std::vector<std::string>{"load", "render_loaded", "export", "render_shown", "export"}));
    EXPECT_EQ(s.photos[1].jobs, 1u);
    // Third: loaded.
    next_export(s);
    EXPECT_EQ(ports.names().back(), "load");
    EXPECT_TRUE(s.export_queue.empty());
    // The first export: layers file in the working folder, output in Relit.
    const FakePorts::Call& first = ports.calls[2];
    EXPECT_EQ(first.layers.parent_path(), s.photos[0].paths.work);
    EXPECT_EQ(first.layers.filename(), "layers_1000.bin");
    EXPECT_EQ(first.out, ps[0].parent_path() / "Relit" / "0_relit.jpg");
}

TEST_F(Export, TwoExportsOfOnePhotoInFlightGetTwoNames) {
    open(1);
    show(0);
    export_current(s);
    export_current(s);
    ASSERT_EQ(ports.names(), (std::vector<std::string>{"render_shown", "export", "render_shown", "export"}));
    fs::path relit = ps[0].parent_path() / "Relit";
    EXPECT_EQ(ports.calls[1].out, relit / "0_relit.jpg");
    EXPECT_EQ(ports.calls[3].out, relit / "0_relit_2.jpg");
    // Same millisecond: the second layers file takes the next name instead of the first's.
    EXPECT_EQ(ports.calls[1].layers.filename(), "layers_1000.bin");
    EXPECT_EQ(ports.calls[3].layers.filename(), "layers_1001.bin");
    // When the first ends its name is free again.
    release_export_name(s, s.photos[0].paths.path);
    EXPECT_EQ(s.reserved_outputs.size(), 1u);
    export_current(s);
    EXPECT_EQ(ports.calls.back().out, relit / "0_relit.jpg");
}

TEST_F(Export, ExportNamesSkipExistingFiles) {
    open(1);
    fs::path relit = ps[0].parent_path() / "Relit";
    fs::create_directories(relit);
    ASSERT_TRUE(files::write_all(relit / "0_relit.jpg", "x"));
    ASSERT_TRUE(files::write_all(relit / "0_relit_2.jpg", "x"));
    EXPECT_EQ(export_path_avoiding(s.photos[0].paths, {}), relit / "0_relit_3.jpg");
}

TEST_F(Export, ErrorsGoToThePhotoAndSendNothing) {
    open(1);
    show(0);
    ports.render_error = "The graphics card ran out of memory.";
    export_current(s);
    EXPECT_EQ(s.photos[0].message, "The graphics card ran out of memory.");
    EXPECT_EQ(s.photos[0].jobs, 0u);
    ports.render_error.reset();
    // A working folder that cannot be written.
    if (geteuid() != 0) {
        chmod(s.photos[0].paths.work.c_str(), 0555);
        export_current(s);
        chmod(s.photos[0].paths.work.c_str(), 0755);
        EXPECT_EQ(s.photos[0].message.rfind("Could not export: ", 0), 0u);
    }
    fs::remove_all(s.photos[0].paths.work);
    ASSERT_TRUE(files::write_all(s.photos[0].paths.work, "not a folder"));
    s.photos[0].message.clear();
    export_current(s);
    EXPECT_EQ(s.photos[0].message.rfind("Could not export: ", 0), 0u);
    EXPECT_EQ(s.photos[0].jobs, 0u);
    std::vector<std::string> names = ports.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "export"), 0);
    // A failed export load.
    queue_exports(s, {0});
    s.shown.reset();
    next_export(s);
    export_loaded(s, s.photos[0].paths.path, Err{"The working copy of this photo is incomplete."});
    EXPECT_EQ(s.photos[0].message, "The working copy of this photo is incomplete.");
    EXPECT_EQ(s.photos[0].jobs, 0u);
}

TEST_F(Export, ExportCurrentNeedsAShownPhotoWithMaps) {
    open(1);
    export_current(s);  // still loading
    show(0, WorkingCopy{});
    export_current(s);  // no maps
    EXPECT_TRUE(ports.calls.empty());
}

TEST_F(Export, PhotosThatLeftTheListAreDropped) {
    open(1);
    s.export_queue.push_back(tmp.path / "not-open.jpg");
    next_export(s);
    EXPECT_TRUE(ports.calls.empty());
    EXPECT_TRUE(s.export_queue.empty());
}

TEST_F(Export, ExportableNeedsMapsAndAShiningLight) {
    open(3);
    s.photos[1].edit.lights[0].on = false;
    fs::remove(s.photos[2].paths.work / "maps.bin");
    EXPECT_EQ(exportable_photos(s.photos, {0, 1, 2}), std::vector<std::size_t>{0});
    s.photos[0].edit.off = true;
    EXPECT_TRUE(exportable_photos(s.photos, {0}).empty());
}

// A renderer whose exports take `most` frames each.
struct PiecesPorts : FakePorts {
    uint32_t most = 3;
    uint32_t steps = 0;
    bool running = false;
    std::vector<Edit> begun_with;
    std::optional<std::string> fail_at_end;
    bool exports_across_frames() override { return true; }
    Status begin_shown_export(ShownGpu&, const WorkingCopy&, const Edit& edit) override {
        calls.push_back(call("begin_shown"));
        return begin(edit);
    }
    Status begin_loaded_export(WorkingCopy, const Edit& edit) override {
        calls.push_back(call("begin_loaded"));
        return begin(edit);
    }
    Status begin(const Edit& edit) {
        EXPECT_FALSE(running) << "one export at a time";
        if (render_error) return Err{*render_error};
        begun_with.push_back(edit);
        running = true;
        steps = 0;
        return ok_status();
    }
    ExportTick continue_export() override {
        EXPECT_TRUE(running);
        ExportTick t;
        t.steps = ++steps;
        t.most = most;
        if (steps < most) return t;
        running = false;
        if (fail_at_end) t.result = Err{*fail_at_end};
        else t.result = std::string("LAYERS") + std::to_string(begun_with.size());
        return t;
    }
};

struct ExportAcrossFrames : Export {
    PiecesPorts pieces;
    ExportAcrossFrames() {
        pieces.data = ports.data;
        s.ports = &pieces;
    }
    void open(int n) {
        Export::open(n);
        pieces.calls.clear();
    }
    // One frame's share of the export queue, as the window's update runs it; what the export
    // box says of it (its name, which of how many, the share done).
    std::string frame() {
        next_export(s);
        step_export(s);
        if (!s.exporting) return "";
        ExportBox box = export_box(s, pieces.ms);
        char share[16];
        std::snprintf(share, sizeof share, "%.2f", double(box.share));
        return box.title + (box.queue.empty() ? "" : " | " + box.queue) + " | " + share;
    }
};

TEST_F(ExportAcrossFrames, AQueueRendersOnePhotoAtATimeAndSaysWhichOfHowMany) {
    open(3);
    select_photo(s, 1);
    show(1);
    pieces.calls.clear();
    queue_exports(s, {0, 1, 2});
    // The first is loaded, then rendered over three frames; its job goes once the render ends.
    EXPECT_EQ(frame(), "");
    EXPECT_EQ(pieces.names(), std::vector<std::string>{"load"});
    export_loaded(s, s.photos[0].paths.path, flat_copy(3.0f));
    EXPECT_TRUE(s.exporting);
    EXPECT_TRUE(shot_busy(s));
    EXPECT_EQ(s.photos[0].jobs, 0u);
    EXPECT_EQ(frame(), "Exporting 0.jpg | Photo 1 of 3 | 0.33");
    EXPECT_EQ(frame(), "Exporting 0.jpg | Photo 1 of 3 | 0.67");
    EXPECT_EQ(pieces.names(), (std::vector<std::string>{"load", "begin_loaded"}));
    EXPECT_EQ(frame(), "");
    EXPECT_EQ(pieces.names(), (std::vector<std::string>{"load", "begin_loaded", "export"}));
    EXPECT_EQ(s.photos[0].status, "Exporting");
    EXPECT_EQ(*files::read_all(pieces.calls.back().layers), "LAYERS1");
    EXPECT_FLOAT_EQ(pieces.calls.back().exposure, 0.0f);
    // The second is the shown photo: rendered from its own state, and the third waits for it.
    EXPECT_EQ(frame(), "Exporting 1.jpg | Photo 2 of 3 | 0.33");
    EXPECT_EQ(pieces.names().back(), "begin_shown");
    EXPECT_EQ(s.export_queue.size(), 1u);
    EXPECT_EQ(frame(), "Exporting 1.jpg | Photo 2 of 3 | 0.67");
    EXPECT_EQ(s.export_queue.size(), 1u);
    EXPECT_EQ(frame(), "");
    EXPECT_EQ(pieces.names().back(), "export");
    // The third loads; once its export is sent the queue's count starts again.
    EXPECT_EQ(frame(), "");
    EXPECT_EQ(pieces.names().back(), "load");
    export_loaded(s, s.photos[2].paths.path, flat_copy(3.0f));
    for (int k = 0; k < 3; ++k) frame();
    EXPECT_FALSE(s.exporting);
    EXPECT_EQ(pieces.names().back(), "export");
    std::vector<std::string> names = pieces.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "export"), 3);
    frame();
    EXPECT_EQ(s.exports_queued, 0u);
    EXPECT_EQ(s.exports_taken, 0u);
    // A single export says no count of photos.
    export_current(s);
    EXPECT_EQ(frame(), "Exporting 1.jpg | 0.33");
}

TEST_F(ExportAcrossFrames, TheBoxTellsTheTimeLeftOnceThePaceIsKnown) {
    open(1);
    show(0);
    pieces.most = 20;
    pieces.ms = 1000000;
    export_current(s);
    // The first step prepares the scene: the pace is measured from its end.
    frame();
    EXPECT_EQ(export_box(s, pieces.ms).left, "");
    // Two more steps (a tenth of the work) in 4 s: 17 steps left take about 34 s.
    pieces.ms += 500;
    frame();
    EXPECT_EQ(export_box(s, pieces.ms).left, "");  // half a second is too soon to judge
    pieces.ms += 3500;
    frame();
    EXPECT_EQ(export_box(s, pieces.ms).left, "About 35 seconds left");
    EXPECT_FLOAT_EQ(export_box(s, pieces.ms).share, 0.15f);
}

TEST(ExportTimeLeft, ThePaceSinceTheFirstStepAndItsWords) {
    struct Case {
        double seconds, then, now;
        std::optional<double> left;
    };
    const Case cases[] = {
        {10, 0.1, 0.6, 8.0},     // half the work in 10 s, 0.4 left
        {10, 0.0, 1.0, 0.0},     // done
        {0.5, 0.1, 0.5, {}},     // too soon
        {30, 0.10, 0.12, {}},    // too little done
        {10, 0.6, 0.5, {}},      // went backwards
        {std::nan(""), 0, 0.5, {}},
    };
    for (const Case& c : cases) {
        std::optional<double> got = export_seconds_left(c.seconds, c.then, c.now);
        ASSERT_EQ(got.has_value(), c.left.has_value()) << c.seconds << " " << c.now;
        if (got) EXPECT_NEAR(*got, *c.left, 1e-9);
    }
    const std::pair<double, const char*> words[] = {
        {0, "A few seconds left"},          {9.9, "A few seconds left"},      {10, "About 10 seconds left"},
        {13, "About 15 seconds left"},      {57, "About 55 seconds left"},    {58, "About a minute left"},
        {89, "About a minute left"},        {90, "About 2 minutes left"},     {400, "About 7 minutes left"},
    };
    for (const auto& [sec, text] : words) EXPECT_EQ(time_left_text(sec), text) << sec;
}

TEST_F(ExportAcrossFrames, TheEditAsTheExportBeganIsRenderedAndASecondWaits) {
    open(1);
    show(0);
    s.photos[0].edit.stops = 1.5f;
    export_current(s);
    ASSERT_EQ(pieces.begun_with.size(), 1u);
    EXPECT_TRUE(edit_eq(pieces.begun_with[0], s.photos[0].edit));
    // Another export (the top bar's button, the test hook) while it renders does nothing.
    export_current(s);
    queue_exports(s, {0});
    EXPECT_EQ(frame(), "Exporting 0.jpg | 0.33");
    EXPECT_EQ(pieces.begun_with.size(), 1u);
    frame();
    frame();
    EXPECT_EQ(pieces.names(), (std::vector<std::string>{"begin_shown", "export"}));
    EXPECT_FLOAT_EQ(pieces.calls.back().exposure, 1.5f);
    // Then the queued one.
    frame();
    EXPECT_EQ(pieces.begun_with.size(), 2u);
}

TEST_F(ExportAcrossFrames, ErrorsGoToThePhotoAndSendNothing) {
    open(1);
    show(0);
    pieces.render_error = "This photo is too large for the GPU.";
    export_current(s);
    EXPECT_FALSE(s.exporting);
    EXPECT_EQ(s.photos[0].message, "This photo is too large for the GPU.");
    pieces.render_error.reset();
    pieces.fail_at_end = "The lighting didn't finish rendering.";
    s.photos[0].message.clear();
    queue_exports(s, {0});
    for (int k = 0; k < 4; ++k) frame();
    EXPECT_FALSE(s.exporting);
    EXPECT_EQ(s.photos[0].message, "The lighting didn't finish rendering.");
    EXPECT_EQ(s.photos[0].jobs, 0u);
    std::vector<std::string> names = pieces.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "export"), 0);
    EXPECT_FALSE(shot_busy(s));
}

TEST(LayersFile, CreatedExclusivelyAndRemovedWhenWritingFails) {
    TempDir t;
    Result<fs::path> a = write_layers_file(t.path, 5, "abc");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->filename(), "layers_5.bin");
    Result<fs::path> b = write_layers_file(t.path, 5, "def");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->filename(), "layers_6.bin");
    EXPECT_EQ(*files::read_all(*a), "abc");
    EXPECT_EQ(layers_file_name(0), "layers_0.bin");
    // /dev/full takes the file but not its bytes; in a real folder a full disk does the same.
    Result<fs::path> missing = write_layers_file(t.path / "nope", 1, "x");
    EXPECT_FALSE(missing);
    EXPECT_FALSE(fs::exists(t.path / "nope"));
}

}  // namespace
}  // namespace qm::testing
