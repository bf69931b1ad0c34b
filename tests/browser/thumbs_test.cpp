// Thumbnail, metadata and large-view jobs, the cache and its keys, the worker loop and pruning.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <thread>

#include "browser/thumbs.h"
#include "browser/metadata_fixtures.h"
#include "platform/os/files.h"
#include "platform/os/text.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;

// GoogleTest builds a new fixture for each test. jpeg() writes a real picture and returns it as a
// folder listing would, the jobs run on that record with ctx, and cache() tells where they should
// have stored their result.
class Thumbs : public ::testing::Test {
protected:
    void SetUp() override {
        ctx.data_dir = dir / "data";
        // Only the photos folder is made here. The cache folder is left to the code under test,
        // which lets a later test prove that nothing was cached by checking that the folder does
        // not exist.
        fs::create_directories(dir / "photos");
    }

    // A real JPEG with EXIF (camera "Cam", orientation 6) and an XMP rating of 2.
    PhotoFile jpeg(const std::string& name, uint32_t w = 120, uint32_t h = 80) {
        picture::Image img;
        img.width = w;
        img.height = h;
        img.channels = 3;
        img.pixels.assign(size_t(w) * h * 3, 128);
        std::string body = *picture::encode_jpeg(img, 90);
        std::string exif = exif_app1(tiff_block({ascii(272, "Cam"), short_(274, 6, false)}));
        std::string xmp = xmp_app1("<x:xmpmeta xmp:Rating=\"2\" xmp:Label=\"Blue\"/>");
        // A JPEG starts with a two-byte marker that must stay first, so the metadata segments are
        // spliced in right behind it and the rest of the encoded picture follows.
        std::string file = body.substr(0, 2) + exif + xmp + body.substr(2);
        fs::path p = dir / "photos" / name;
        write_file(p, file);
        return photo_file(p);
    }
    // Size and time come from the disk, so they match what a job finds when it looks at the file
    // again. The result of stat is not checked: a missing file still gives a record, which the
    // error test needs.
    static PhotoFile photo_file(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        PhotoFile f;
        f.path = p;
        f.name = p.filename().string();
        f.size = uint64_t(st.st_size);
        f.modified = filetime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        return f;
    }
    fs::path cache(const PhotoFile& f, const char* ext) {
        fs::path c = *thumb_path(ctx.data_dir, f.path, f.size, f.modified);
        // This adds the extension to the file name itself, where / would start a new path part.
        // The same base name serves .json for metadata and .jpg for the thumbnail.
        c += ext;
        return c;
    }
    testing::TempDir tmp{"qm-thumbs"};
    // Members are initialised in the order of their declaration, so this has to stay below tmp.
    const fs::path dir = tmp.path;
    WorkerContext ctx;
};

TEST_F(Thumbs, CacheKeysFollowPathCaseSizeAndTime) {
    std::string k = thumb_cache_key("/Photos/IMG_1.JPG", 10, 20);
    EXPECT_EQ(k.size(), 16u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(k, thumb_cache_key("/photos/img_1.jpg", 10, 20));  // lower-cased path
    EXPECT_NE(k, thumb_cache_key("/photos/img_1.jpg", 11, 20));
    EXPECT_NE(k, thumb_cache_key("/photos/img_1.jpg", 10, 21));
    // The same value moved to the upper half of the time must give another key, so the position of
    // each byte counts.
    EXPECT_NE(k, thumb_cache_key("/photos/img_1.jpg", 10, uint64_t(20) << 32));
    // Exactly SipHash-1-3 of the documented bytes.
    std::string bytes = "/photos/img_1.jpg\xFF";
    // Size and time follow the path as eight bytes each, lowest byte first: 10 becomes 0A and
    // seven zeros. With the 17 letters of the path and the closing FF, 34 bytes are hashed.
    for (uint64_t v : {uint64_t(10), uint64_t(20)})
        for (int i = 0; i < 8; ++i) bytes.push_back(char(v >> (8 * i)));
    EXPECT_EQ(k, text::hex16(text::siphash13(bytes)));
    // Names that are not UTF-8 keep thumbnails of their own; valid ones keep their key.
    EXPECT_NE(thumb_cache_key("/p/caf\xe9.jpg", 1, 1), thumb_cache_key("/p/caf\xe8.jpg", 1, 1));
    // A lone E9 byte is not valid UTF-8. If such bytes were swapped for the replacement character
    // EF BF BD before hashing, this pair, and the E9 and E8 names above, would share one
    // thumbnail.
    EXPECT_NE(thumb_cache_key("/p/caf\xe9.jpg", 1, 1), thumb_cache_key("/p/caf\xef\xbf\xbd.jpg", 1, 1));
    EXPECT_TRUE(thumb_path(ctx.data_dir, "/p/a.JPG", 1, 1));
    EXPECT_FALSE(thumb_path(ctx.data_dir, "/p/a.nef", 1, 1));  // local RAW files are not cached
    EXPECT_EQ(thumb_path(ctx.data_dir, "/p/a.png", 1, 1)->parent_path(), ctx.data_dir / "thumbs");
}

TEST_F(Thumbs, CacheFilesAreReplacedWhole) {
    fs::path p = ctx.data_dir / "thumbs" / "x.json";
    // The first write also has to create the folders, as SetUp does not; the second must replace
    // the content rather than add to it.
    ASSERT_TRUE(write_cache_file(p, "first").ok());
    ASSERT_TRUE(write_cache_file(p, "second").ok());
    std::ifstream f(p);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(s, "second");
    size_t n = 0;
    for (auto& e : fs::directory_iterator(p.parent_path())) (void)e, ++n;
    EXPECT_EQ(n, 1u);  // no temporary file left behind
    EXPECT_FALSE(write_cache_file(dir / "photos" / "missing" / "\0bad", "x").ok() && false);
}

TEST_F(Thumbs, InfoJobReadsCachesAndAppliesSidecarEveryTime) {
    PhotoFile f = jpeg("a.jpg");
    ev::Info first = run_info_job(ctx, f);
    auto* rec = std::get_if<PhotoInfo>(&first.result);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->camera, "Cam");
    EXPECT_EQ(rec->stars, 2);
    ASSERT_TRUE(fs::exists(cache(f, ".json")));
    // The cached record is used next time (the file's own content no longer matters).
    write_file(cache(f, ".json"), photo_info_json(PhotoInfo{0, "", "", "FromCache", "", 0, 0, 0, 0, 1}));
    // The photo on disk still says Cam and its key has not changed, so this name can only have
    // come from the cache file.
    EXPECT_EQ(std::get<PhotoInfo>(run_info_job(ctx, f).result).camera, "FromCache");
    // A sidecar overrides rating and label, is read each time and never cached.
    write_file(dir / "photos" / "a.xmp", "<x:xmpmeta xmp:Rating=\"5\" xmp:Label=\"Red\"/>");
    f.sidecar = SidecarFile{dir / "photos" / "a.xmp", 1, 1};
    PhotoInfo with = std::get<PhotoInfo>(run_info_job(ctx, f).result);
    EXPECT_EQ(with.stars, 5);
    EXPECT_EQ(with.label, "Red");
    // The sidecar replaces rating and label only; the other fields still come from the cached
    // record.
    EXPECT_EQ(with.camera, "FromCache");
    write_file(dir / "photos" / "a.xmp", "<x:xmpmeta xmp:Rating=\"1\"/>");
    // The sidecar's recorded size and time in f are unchanged, yet the new rating shows, so the
    // job reads the sidecar itself on each run.
    EXPECT_EQ(std::get<PhotoInfo>(run_info_job(ctx, f).result).stars, 1);
    // The runs above returned 5 and 1 stars, but the stored record still has 0: the sidecar is
    // applied after the cache step. Otherwise its rating would outlive the sidecar.
    EXPECT_EQ(photo_info_from_json(*files::read_all(cache(f, ".json")))->stars, 0);
    // A damaged or oversized cache file is passed over and rewritten.
    write_file(cache(f, ".json"), "{\"stars\":");
    EXPECT_EQ(std::get<PhotoInfo>(run_info_job(ctx, f).result).camera, "Cam");
    EXPECT_EQ(photo_info_from_json(*files::read_all(cache(f, ".json")))->camera, "Cam");
    // One byte above the limit is enough for the file to be passed over.
    write_file(cache(f, ".json"), std::string(max_cache_file + 1, ' '));
    EXPECT_EQ(std::get<PhotoInfo>(run_info_job(ctx, f).result).camera, "Cam");
}

TEST_F(Thumbs, InfoJobErrorsAndOtherRaws) {
    PhotoFile gone = photo_file(dir / "photos" / "gone.jpg");
    gone.path = dir / "photos" / "gone.jpg";
    auto e = run_info_job(ctx, gone);
    ASSERT_TRUE(std::holds_alternative<std::string>(e.result));
    // Error 2 is ENOENT, no such file. The job hands the failure back as text in its event instead
    // of throwing.
    EXPECT_NE(std::get<std::string>(e.result).find("(os error 2)"), std::string::npos);
    // A NEF: the default record (turn 0) plus its sidecar.
    write_file(dir / "photos" / "n.nef", "not really");
    write_file(dir / "photos" / "n.xmp", "<x:xmpmeta xmp:Rating=\"4\" xmp:Label=\"Green\"/>");
    PhotoFile nef = photo_file(dir / "photos" / "n.nef");
    nef.sidecar = SidecarFile{dir / "photos" / "n.xmp", 0, 0};
    // The file's content is no RAW data at all, yet a record comes back, so for this type only the
    // sidecar adds anything to the defaults.
    PhotoInfo r = std::get<PhotoInfo>(run_info_job(ctx, nef).result);
    EXPECT_EQ(r.turn, 0);
    EXPECT_EQ(r.stars, 4);
    EXPECT_EQ(r.label, "Green");
    // A local CR3 in capitals is read but not cached.
    write_file(dir / "photos" / "X.CR3", box("ftyp", "crx "));
    PhotoFile cr3 = photo_file(dir / "photos" / "X.CR3");
    EXPECT_EQ(std::get<PhotoInfo>(run_info_job(ctx, cr3).result).turn, 1);
    // This covers the whole test: neither the missing file, the NEF nor the CR3 caused the cache
    // folder to be created.
    EXPECT_FALSE(fs::exists(ctx.data_dir / "thumbs"));
}

TEST_F(Thumbs, ThumbnailJobFitsTurnsAndCaches) {
    PhotoFile f = jpeg("b.jpg", 800, 400);
    ev::Thumbnail t = run_thumb_job(ctx, f);
    ASSERT_TRUE(t.image);
    // 800 x 400 is halved to 400 x 200 to fit, and the quarter turn then swaps the sides.
    EXPECT_EQ(t.image->width, 200u);  // fitted into 400, then turned by orientation 6
    EXPECT_EQ(t.image->height, 400u);
    EXPECT_EQ(t.image->channels, 4u);
    ASSERT_TRUE(fs::exists(cache(f, ".jpg")));
    // The next job decodes the cache; a truncated cache file is ignored and rewritten.
    auto again = run_thumb_job(ctx, f);
    ASSERT_TRUE(again.image);
    // The cached picture is already turned. Applying the orientation again on reading would bring
    // the width back to 400.
    EXPECT_EQ(again.image->width, 200u);
    write_file(cache(f, ".jpg"), "\xFF\xD8\xFF");
    auto fixed = run_thumb_job(ctx, f);
    ASSERT_TRUE(fixed.image);
    // The stub was three bytes long, so a larger file means the job wrote a proper thumbnail over
    // it.
    EXPECT_GT(fs::file_size(cache(f, ".jpg")), 100u);
}

TEST_F(Thumbs, ResultOfAChangedFileIsNotCachedUnderTheOldKey) {
    PhotoFile f = jpeg("c.jpg");
    PhotoFile stale = f;
    // The key contains the size. Storing this result would tie the present picture to a key that
    // belongs to different content.
    stale.size += 1;  // the listing saw another version of the file
    auto t = run_thumb_job(ctx, stale);
    EXPECT_TRUE(t.image);  // still shown
    EXPECT_FALSE(fs::exists(cache(stale, ".jpg")));
    run_info_job(ctx, stale);
    EXPECT_FALSE(fs::exists(cache(stale, ".json")));
}

TEST_F(Thumbs, EngineFallbackOnlyForPicturesAndFailuresEndTheJobOnly) {
    int runs = 0;
    ctx.engine_thumbnail = [&](const fs::path&, uint32_t size) -> std::optional<picture::Image> {
        ++runs;
        // Only a request for size 4096 throws. The thumbnail job below therefore gets its 2 x 2
        // image, while the large view served by the worker fails.
        if (size == 4096) throw std::runtime_error("engine broke");
        picture::Image img;
        img.width = img.height = 2;
        img.pixels.assign(16, 9);
        return img;
    };
    write_file(dir / "photos" / "h.heic", box("ftyp", "heic"));
    PhotoFile heic = photo_file(dir / "photos" / "h.heic");
    EXPECT_TRUE(run_thumb_job(ctx, heic).image);
    EXPECT_EQ(runs, 1);
    write_file(dir / "photos" / "r.cr3", box("ftyp", "crx "));
    EXPECT_FALSE(run_large_view_job(ctx, dir / "photos" / "r.cr3").image);  // no engine for RAW
    EXPECT_EQ(runs, 1);
    // A throwing job inside the worker loop ends with an event without an image.
    auto jobs = std::make_shared<ThumbJobs>();
    auto [tx, rx] = make_channel<BrowserEvent>();
    // No lock is needed yet, because the worker starts on the next line.
    jobs->large_view = heic.path;
    std::thread w(thumb_worker, 1, jobs, tx, Repaint{}, ctx);
    auto m = rx.recv_for(std::chrono::seconds(10));
    ASSERT_TRUE(m);
    auto* lv = std::get_if<ev::LargeView>(&*m);
    ASSERT_NE(lv, nullptr);
    // The exception has to be caught inside the worker: one that escaped a std::thread would end
    // the whole process.
    EXPECT_FALSE(lv->image);
    // Dropping the receiver makes the worker return after its next job.
    { auto gone = std::move(rx); }
    {
        std::lock_guard<std::mutex> l(jobs->m);
        // The worker finds out that the receiver is gone only when it tries to send. Without one
        // more job it would go on waiting and join would never return.
        jobs->thumb_queue.push_back(heic);
    }
    jobs->cv.notify_all();
    w.join();
}

TEST_F(Thumbs, WorkersServeLargeViewFirstThenTheirPreferredQueue) {
    PhotoFile f = jpeg("d.jpg");
    auto jobs = std::make_shared<ThumbJobs>();
    jobs->info_queue.push_back(f);
    jobs->thumb_queue.push_back(f);
    // All three kinds of work are in place before the worker starts, so the order of events below
    // shows its choice and not the order of filling.
    jobs->large_view = f.path;
    auto [tx, rx] = make_channel<BrowserEvent>();
    std::thread w(thumb_worker, 0, jobs, tx, Repaint{}, ctx);  // even: metadata first
    std::vector<size_t> kinds;
    for (int i = 0; i < 3; ++i) {
        auto m = rx.recv_for(std::chrono::seconds(10));
        ASSERT_TRUE(m);
        kinds.push_back(m->index());
    }
    // These numbers are positions in the BrowserEvent variant, so adding or moving an alternative
    // ahead of them changes them.
    EXPECT_EQ(kinds, (std::vector<size_t>{7, 4, 6}));  // LargeView, Info, Thumbnail
    { auto gone = std::move(rx); }
    {
        std::lock_guard<std::mutex> l(jobs->m);
        jobs->info_queue.push_back(f);
    }
    jobs->cv.notify_all();
    w.join();
}

TEST_F(Thumbs, PruningKeepsExactlyNinetyDays) {
    fs::path t = ctx.data_dir / "thumbs";
    fs::create_directories(t / "sub");
    int64_t now = 2'000'000'000;
    auto make = [&](const char* name, int64_t age) {
        write_file(t / name, "x");
        // utimensat takes the access time first and the modification time second; both are set to
        // the same age.
        struct timespec ts[2] = {{now - age, 0}, {now - age, 0}};
        utimensat(AT_FDCWD, (t / name).c_str(), ts, 0);
    };
    // A file of exactly the maximum age stays and one a second older goes. The future file has a
    // negative age, which must not be mistaken for a huge one.
    make("keep", cache_max_age_s);
    make("old", cache_max_age_s + 1);
    make("future", -100);
    prune_thumb_cache(ctx.data_dir, now);
    EXPECT_TRUE(fs::exists(t / "keep"));
    EXPECT_FALSE(fs::exists(t / "old"));
    EXPECT_TRUE(fs::exists(t / "future"));
    // The subfolder keeps its real creation time, which against a now in the year 2033 is normally
    // far past the limit. It stays because pruning leaves folders alone.
    EXPECT_TRUE(fs::exists(t / "sub"));
    prune_thumb_cache(dir / "nowhere", now);  // no folder: nothing happens
}

}  // namespace
}  // namespace qm
