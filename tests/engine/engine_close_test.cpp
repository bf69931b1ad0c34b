// The first close of the window: the engine runs it does not wait for end at once (prepare,
// colour, thumbnails, and any engine reported silent), an export queued behind them still runs,
// and nothing but export and maps runs starts afterwards. In a binary of its own, since the
// close holds for the rest of the process.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "engine/engine_fixture.h"
#include "engine/thumbnail.h"
#include "engine/worker.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedEngine;
using testing::spit;

struct Ended {
    bool done = false;
    std::string text;
};

TEST(EngineClose, TheFirstCloseEndsWhatIsRedoneAndLetsTheExportFinish) {
    ScriptedEngine e;
    EngineHandle h = start_engine(nullptr, [root = e.root] { return std::optional<fs::path>(root); }, 200ms);
    auto photo = [&](const std::string& name) {
        return PhotoPaths{e.dir.path / "photos" / name, e.dir.path / "photos/.tessary" / name, {}};
    };
    PhotoPaths maps = photo("maps.jpg"), prepare = photo("prepare.jpg"), color = photo("color.jpg");
    PhotoPaths out = photo("out.jpg"), hung = photo("hung.jpg");
    // A maps run that never answers (with a grandchild), an export, a prepare and a colour run
    // behind it, then an export that falls silent after the close.
    spit(maps.work / "sleep.txt", "600");
    spit(maps.work / "grandchild.txt", "600");
    spit(out.work / "script.txt", "PROGRESS writing\nDONE Saved out_relit.jpg\n");
    spit(prepare.work / "script.txt", "DONE ok\n");
    spit(color.work / "script.txt", "DONE ok\n");
    spit(hung.work / "sleep.txt", "600");
    send_engine_job(h, maps, job::Maps{});
    send_engine_job(h, prepare, job::Prepare{});
    send_engine_job(h, out, job::Export{e.dir.path / "layers.bin", e.dir.path / "out_relit.jpg"});
    send_engine_job(h, color, job::Color{});
    send_engine_job(h, hung, job::Export{e.dir.path / "layers2.bin", e.dir.path / "hung_relit.jpg"});

    // The maps run is reported silent first; a thumbnail run hangs beside it.
    bool silent = false;
    std::map<fs::path, Ended> ended;
    auto drain = [&] {
        while (true) {
            auto r = h.events.try_recv();
            if (!r.has_message()) return;
            if (auto* s = std::get_if<engine_event::Silent>(&*r.value)) silent = silent || s->photo == maps.path;
            if (auto* d = std::get_if<engine_event::Done>(&*r.value)) ended[d->photo] = {true, d->text};
            if (auto* f = std::get_if<engine_event::Failed>(&*r.value)) ended[f->photo] = {false, f->text};
        }
    };
    for (int i = 0; i < 1000 && !silent; ++i) {
        drain();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(silent);
    pid_t grandchild = testing::wait_for_pid_file(maps.work / "grandchild.pid");
    ASSERT_GT(grandchild, 0);
    fs::path thumb_photo = e.dir.path / "photos/slow.heic";
    spit(thumb_photo, "not a picture");
    spit(fs::path(thumb_photo.string() + ".sleep"), "600");
    auto thumb = std::async(std::launch::async, [&] {
        return engine_thumbnail_in(e.root, e.dir.path / "data", thumb_photo, 400, engine_thumb_limit_s);
    });
    for (int i = 0; i < 500 && !fs::exists(thumb_photo.string() + ".ran"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(thumb_photo.string() + ".ran"));

    end_engine_runs_at_close();

    // The thumbnail run ends at once, and one asked for now does not start.
    ASSERT_EQ(thumb.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(thumb.get().has_value());
    fs::path later = e.dir.path / "photos/later.heic";
    spit(later, "x");
    EXPECT_FALSE(engine_thumbnail_in(e.root, e.dir.path / "data", later, 400, engine_thumb_limit_s).has_value());
    EXPECT_FALSE(fs::exists(later.string() + ".ran"));

    for (int i = 0; i < 1000 && ended.size() < 5; ++i) {
        drain();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(ended.size(), 5u);
    // The silent maps run ended, with its grandchild.
    EXPECT_FALSE(ended[maps.path].done);
    EXPECT_EQ(ended[maps.path].text, engine_stopped_text);
    for (int i = 0; i < 200 && testing::process_alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(testing::process_alive(grandchild));
    // The export behind it ran to its end.
    EXPECT_TRUE(ended[out.path].done) << ended[out.path].text;
    EXPECT_EQ(ended[out.path].text, "Saved out_relit.jpg");
    EXPECT_TRUE(fs::exists(out.work / "finished.txt"));
    // The prepare and colour runs never started.
    for (const PhotoPaths* p : {&prepare, &color}) {
        EXPECT_FALSE(ended[p->path].done);
        EXPECT_FALSE(fs::exists(p->work / "call.json")) << p->path;
    }
    // The export that fell silent after the close ended once it was reported.
    EXPECT_TRUE(fs::exists(hung.work / "call.json"));
    EXPECT_FALSE(ended[hung.path].done);
    EXPECT_FALSE(fs::exists(hung.work / "finished.txt"));
    EXPECT_EQ(running_engine_processes(), 0u);
    EXPECT_TRUE(end_engine_processes(1s));
}

}  // namespace
}  // namespace qm
