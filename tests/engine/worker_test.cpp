// The engine worker, load threads and preview threads, with the scripted engine.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/worker.h"
#include "engine/engine_fixture.h"
#include "model/noise.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedEngine;
using testing::spit;
using testing::TempDir;

// Polls up to 1000 times with a 10 ms pause, so it gives up after about 10 s. A timeout is a
// non-fatal failure and hands back an empty Progress, so the calling test goes on and must check
// the kind it expected.
EngineEvent next_event(EngineHandle& h) {
    for (int i = 0; i < 1000; ++i) {
        auto r = h.events.try_recv();
        if (r.has_message()) return std::move(*r.value);
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no event within 10 s";
    return engine_event::Progress{};
}

// The constructor writes script.txt into the photo's work folder, so a Photo has to exist before
// its job is sent. A test that needs a slow run adds sleep.txt, in seconds, beside it, also before
// sending.
struct Photo {
    PhotoPaths paths;
    Photo(const ScriptedEngine& e, const std::string& name, const std::string& script) {
        paths.path = e.dir.path / "photos" / (name + ".jpg");
        paths.work = e.dir.path / "photos" / ".tessary" / (name + ".jpg");
        spit(paths.work / "script.txt", script);
    }
};

TEST(EngineWorker, JobsRunOneAfterAnotherWithEventsInRunOrder) {
    ScriptedEngine e;
    testing::RepaintCounter repaints;
    EngineHandle h = start_engine(repaints.fn(), [root = e.root] { return std::optional<fs::path>(root); });
    Photo a(e, "a", "PROGRESS a1\nPROGRESS a2\nDONE a done\n");
    Photo b(e, "b", "PROGRESS b1\nERROR b failed\n");
    // Keeps a's run going while b waits in the queue. If the two ran side by side, b's events
    // would come before a's and the order checked below would break.
    spit(a.paths.work / "sleep.txt", "0.3");
    send_engine_job(h, a.paths, job::Prepare{});
    send_engine_job(h, b.paths, job::Export{b.paths.work / "layers_1.bin", e.dir.path / "out.jpg", 0, {1, 1, 1}});

    std::vector<std::string> seen;
    // Five events in all: two progress lines and the end of a, then one progress line and the
    // failure of b.
    for (int i = 0; i < 5; ++i) {
        EngineEvent ev = next_event(h);
        std::visit(
            [&](auto& x) {
                using T = std::decay_t<decltype(x)>;
                // The kinds differ in their fields: Progress is read without a kind, Done and
                // Failed with one. Whatever else arrives becomes "other", which the expected list
                // does not hold.
                if constexpr (std::is_same_v<T, engine_event::Progress>)
                    seen.push_back(x.photo.stem().string() + " progress " + x.text);
                else if constexpr (std::is_same_v<T, engine_event::Done>)
                    seen.push_back(x.photo.stem().string() + " done " + x.text + " " + std::to_string(x.kind));
                else if constexpr (std::is_same_v<T, engine_event::Failed>)
                    seen.push_back(x.photo.stem().string() + " failed " + x.text + " " + std::to_string(x.kind));
                else
                    seen.push_back("other");
            },
            ev);
    }
    // The number at the end is the job's kind, 0 for Prepare and 3 for Export. "a done a done 0"
    // is thus photo a, the word done, the text "a done" and kind 0.
    EXPECT_EQ(seen, (std::vector<std::string>{"a progress a1", "a progress a2", "a done a done 0", "b progress b1",
                                               "b failed b failed 3"}));
    EXPECT_GE(repaints.wait(5), 5);
}

TEST(EngineWorker, CredentialsAreReadWhenTheJobStarts) {
    ScriptedEngine e;
    EngineHandle h = start_engine(nullptr, [root = e.root] { return std::optional<fs::path>(root); });
    Photo slow(e, "slow", "DONE ok\n");
    Photo m1(e, "m1", "DONE ok\n");
    // Holds the worker for a second, so that m2 is still queued when the credentials are stored.
    spit(slow.paths.work / "sleep.txt", "1.0");
    send_engine_job(h, m1.paths, job::Maps{});  // runs before any key is stored
    // Waits for the end of m1, so its call is over before anything is stored.
    next_event(h);
    send_engine_job(h, slow.paths, job::Prepare{});
    Photo m2(e, "m2", "DONE ok\n");
    send_engine_job(h, m2.paths, job::Maps{});  // queued now, runs after the store below
    while (!fs::exists(slow.paths.work / "call.json")) std::this_thread::sleep_for(5ms);
    // The clock starts once slow has written call.json and is therefore running. A store that
    // waited for that run would take about a second, well over the 500 ms allowed.
    auto t0 = std::chrono::steady_clock::now();
    h.credentials->store(ServicePair{"http://127.0.0.1:5000", "k-123"});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "storing never waits for a running job";
    // Takes the two Done events, of slow and then of m2. Only after the second is m2's call.json
    // sure to be there to read.
    next_event(h);
    next_event(h);
    auto first = nlohmann::json::parse(testing::slurp(m1.paths.work / "call.json"))["env"];
    auto second = nlohmann::json::parse(testing::slurp(m2.paths.work / "call.json"))["env"];
    // Indexing a non-const JSON object with a missing key gives null, so this holds whether the
    // variable was left out or recorded as null.
    EXPECT_TRUE(first["TESSARY_KEY"].is_null());
    EXPECT_EQ(second["TESSARY_KEY"], "k-123");
    EXPECT_EQ(second["TESSARY_SERVER"], "http://127.0.0.1:5000");
}

TEST(EngineWorker, ASilentEngineIsToldOnItsPhotoAndStillFinishes) {
    ScriptedEngine e;
    testing::RepaintCounter repaints;
    // The last argument is the silence limit. The engine's 0.8 s of quiet is more than five times
    // 150 ms, which leaves slack for the two notices asked for below.
    EngineHandle h = start_engine(repaints.fn(), [root = e.root] { return std::optional<fs::path>(root); }, 150ms);
    Photo quiet(e, "quiet", "DONE at last\n");
    spit(quiet.paths.work / "sleep.txt", "0.8");
    send_engine_job(h, quiet.paths, job::Maps{});
    std::vector<uint32_t> silent;
    std::optional<engine_event::Done> done;
    // The number of Silent events depends on timing, so the loop runs until Done, with 20 events
    // as its bound.
    for (int i = 0; i < 20 && !done; ++i) {
        EngineEvent ev = next_event(h);
        if (auto* s = std::get_if<engine_event::Silent>(&ev)) {
            EXPECT_EQ(s->photo, quiet.paths.path);
            silent.push_back(s->seconds);
        } else if (auto* d = std::get_if<engine_event::Done>(&ev)) {
            done = std::move(*d);
        }
    }
    ASSERT_TRUE(done) << "the job is never interrupted";
    EXPECT_EQ(done->text, "at last");
    EXPECT_GE(silent.size(), 2u);
    // One repaint for each Silent event and one more for Done.
    EXPECT_GE(repaints.wait(static_cast<int>(silent.size()) + 1), static_cast<int>(silent.size()) + 1)
        << "each one wakes the window";
}

TEST(EngineWorker, DroppingTheHandleLetsTheRunningJobFinish) {
    ScriptedEngine e;
    Photo p(e, "p", "DONE ok\n");
    spit(p.paths.work / "sleep.txt", "0.3");
    {
        // The handle lives only in this block, which ends once call.json shows that the job has
        // started. The engine's folder belongs to the outer scope and so outlives the handle.
        EngineHandle h = start_engine(nullptr, [root = e.root] { return std::optional<fs::path>(root); });
        send_engine_job(h, p.paths, job::Prepare{});
        while (!fs::exists(p.paths.work / "call.json")) std::this_thread::sleep_for(5ms);
    }
    // Allows up to 3 s for the run to end, so the test does not depend on the handle's destructor
    // waiting for it.
    for (int i = 0; i < 300 && !fs::exists(p.paths.work / "finished.txt"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(p.paths.work / "finished.txt"));
}

TEST(EnginePreview, SizesFitInto220) {
    struct Case {
        uint32_t w, h, ew, eh;
    };
    // The longer side becomes 220 in both directions: 4000x3000 scales by 0.055 to 220x165, and
    // 100x50 grows by 2.2 to 220x110. For 1x10000 the width would come to 0.022, and it is held at
    // 1.
    for (Case c : {Case{4000, 3000, 220, 165}, Case{3000, 4000, 165, 220}, Case{100, 50, 220, 110},
                   Case{1, 10000, 1, 220}, Case{220, 220, 220, 220}}) {
        picture::Size s = preview_size(c.w, c.h);
        EXPECT_EQ(s.width, c.ew) << c.w << "x" << c.h;
        EXPECT_EQ(s.height, c.eh) << c.w << "x" << c.h;
    }
}

TEST(EnginePreview, BoxFilterAveragesCellsAndEnlarges) {
    // Both rows start with 10 10; the first goes on with 30 30, the second with 50 50.
    picture::Image src{4, 2, 3, {}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c) src.pixels.push_back(static_cast<uint8_t>(x < 2 ? 10 : 30 + y * 20));
    picture::Image small = box_resample_rgba(src, 2, 1);
    // Each target pixel covers a 2x2 cell: the left one is all 10, the right one (30 + 30 + 50 +
    // 50) / 4 = 40. Alpha is added as 255.
    EXPECT_EQ(small.pixels, (std::vector<uint8_t>{10, 10, 10, 255, 40, 40, 40, 255}));
    picture::Image big = box_resample_rgba(src, 8, 4);
    EXPECT_EQ(big.pixels[0], 10);
    // Column 7 of row 3 in the 8x4 picture falls in source column 3 of row 1, which is 50.
    EXPECT_EQ(big.pixels[(3 * 8 + 7) * 4], 50);
}

TEST(EnginePreview, PhotoJpgGivesAFittedPreviewWithNoiseOfTheWholePicture) {
    TempDir t;
    PhotoPaths paths;
    paths.path = t.path / "big.jpg";
    paths.work = t.path / ".tessary" / "big.jpg";
    const int w = 4000, h = 3000;
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    // A fixed seed gives the same picture on every run. The top four bits of each step add 0 to
    // 15, so the values lie between 100 and 115.
    uint32_t seed = 1;
    for (auto& v : rgb) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<uint8_t>(100 + (seed >> 28));
    }
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &buf, &size, TJSAMP_444, 90, 0), 0);
    spit(paths.work / "photo.jpg", std::string(reinterpret_cast<char*>(buf), size));
    tjFree(buf);
    tjDestroy(tj);
    // JPEG is lossy, so the expected noise is taken from the decoded file and not from rgb. Only
    // then can the comparison below be exact.
    auto decoded = decode_jpeg_file(paths.work / "photo.jpg", 3);
    ASSERT_TRUE(decoded);
    float want_noise = estimate_noise(w, h, decoded->pixels);

    testing::RepaintCounter repaints;
    // There is no engine root here: the preview comes from photo.jpg alone.
    EngineHandle hd = start_engine(repaints.fn(), [] { return std::optional<fs::path>(); });
    start_preview_thread(hd, paths);
    EngineEvent ev = next_event(hd);
    auto* p = std::get_if<engine_event::Preview>(&ev);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->photo, paths.path);
    EXPECT_EQ(p->image.width, 220u);
    EXPECT_EQ(p->image.height, 165u);
    EXPECT_EQ(p->image.channels, 4u);
    EXPECT_EQ(p->image.pixels[3], 255);
    EXPECT_EQ(p->noise, want_noise);
    EXPECT_EQ(repaints.wait(1), 1);
}

TEST(EnginePreview, MissingPhotoJpgSendsNothing) {
    TempDir t;
    PhotoPaths paths;
    paths.path = t.path / "none.jpg";
    paths.work = t.path / ".tessary" / "none.jpg";
    testing::RepaintCounter repaints;
    EngineHandle h = start_engine(repaints.fn(), [] { return std::optional<fs::path>(); });
    start_preview_thread(h, paths);
    spit(t.path / "bad" / "photo.jpg", "not a jpeg");
    // The second case: this photo.jpg exists but cannot be decoded, while the first one is
    // missing.
    start_preview_thread(h, PhotoPaths{t.path / "bad.jpg", t.path / "bad", "bad", "bad.jpg"});
    // There is no event to wait for, so both threads get 300 ms in which to send one.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(h.events.try_recv().state, RecvState::Empty);
    EXPECT_EQ(repaints.count(), 0);
}

TEST(EngineLoad, IncompleteWorkingFilesArriveAsAnError) {
    TempDir t;
    fs::path photo = t.path / "raw.cr3";
    spit(photo, "not really a raw");
    EngineHandle h = start_engine(nullptr, [] { return std::optional<fs::path>(); });
    // No working files were written for this photo, so the load has to fail, and the failure
    // travels inside a Loaded event.
    start_load_thread(h, photo);
    EngineEvent ev = next_event(h);
    auto* l = std::get_if<engine_event::Loaded>(&ev);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->photo, photo);
    ASSERT_TRUE(l->result);
    EXPECT_FALSE(l->result->ok());
    EXPECT_FALSE(l->result->error().empty());
}

// In a process of `limit` bytes of address space, so the allocation fails on any machine: whether
// the load ends in a Loaded event that says the photo is too large.
bool loads_with_the_memory_sentence(const fs::path& photo, uint64_t limit) {
    // Sets the soft and the hard limit together, which an unprivileged process cannot raise again.
    // This must therefore run in a child process that ends afterwards.
    rlimit r{limit, limit};
    ::setrlimit(RLIMIT_AS, &r);
    EngineHandle h = start_engine(nullptr, [] { return std::optional<fs::path>(); });
    start_load_thread(h, photo);
    EngineEvent ev = next_event(h);
    auto* l = std::get_if<engine_event::Loaded>(&ev);
    return l && l->result && !l->result->ok() && l->result->error() == load_memory_text;
}

TEST(EngineLoadDeathTest, AWorkingCopyTooLargeForMemoryArrivesAsASentence) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit in a limited address space";
#endif
    // This style starts the test program afresh for the child instead of only forking, which
    // matters in a program that has run threads. The child repeats the setup below before it
    // reaches the EXPECT_EXIT.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir t;
    fs::path photo = t.path / "big.jpg";
    spit(photo, "photo");
    PhotoPaths paths = photo_paths(photo);
    spit(paths.work / "meta.json", R"({"exposure": 1, "cam_to_srgb": [[1,0,0],[0,1,0],[0,0,1]], "fx": 1, "fy": 1})");
    // 16384 x 12000 pixels, within what a working copy may have: a cam.bin of 1.5 GiB, all holes,
    // whose header matches its size, loaded with 1 GiB of memory.
    std::string head(8, '\0');
    uint32_t w = 16384, hgt = 12000;
    // The header is the width in the first four bytes and the height in the next four.
    std::memcpy(head.data(), &w, 4);
    std::memcpy(head.data() + 4, &hgt, 4);
    spit(paths.work / "cam.bin", head);
    // Eight bytes a pixel after the header: 8 + 8 * 16384 * 12000 = 1,572,864,008 bytes, above the
    // limit of 1,073,741,824.
    fs::resize_file(paths.work / "cam.bin", 8 + uint64_t(8) * w * hgt);
    // _Exit turns the answer into the exit code, 0 for true, and leaves without running static
    // destructors or exit handlers while the load thread may still exist.
    EXPECT_EXIT(std::_Exit(loads_with_the_memory_sentence(photo, uint64_t(1) << 30) ? 0 : 1),
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm
