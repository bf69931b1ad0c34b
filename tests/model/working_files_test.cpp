// Working files: what load_working_copy reads, its errors in order, hostile headers, the
// existence tests and the depth look-ups.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "model/edit.h"
#include "model/paths.h"
#include "model/working_copy.h"
#include "model/model_test_util.h"
#include "platform/os/files.h"
#include "support/stale_files.h"

namespace qm {
namespace {

// A complete and valid meta.json. "extra" is a key that the loader does not use; loading still has
// to succeed with it.
const char* kMeta = R"({"exposure": 1.5, "cam_to_srgb": [[1,0,0],[0,1,0],[0,0,1]], "fx": 0.8, "fy": 1.2,
  "depth_curve": [1, 2, 4], "finished": false, "neutral": [0.5, 1, 0.7], "extra": 1})";

// Width and height as two 32-bit numbers in the byte order of the machine. read_header expects the
// low byte first, so these files fit only on a little-endian machine.
std::string header(uint32_t w, uint32_t h) {
    std::string s(8, '\0');
    std::memcpy(s.data(), &w, 4);
    std::memcpy(s.data() + 4, &h, 4);
    return s;
}

// Each value is start plus its index, so reading one value back also shows that it came from the
// right place. Different starts keep the files apart: 100 for glow, 200 for loose.
std::string floats(std::size_t n, float start = 0) {
    std::string s(n * 4, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        float v = start + static_cast<float>(i);
        std::memcpy(s.data() + 4 * i, &v, 4);
    }
    return s;
}

// A pixel takes 8 bytes, four 16-bit floats, so 3 x 2 gives 48 bytes. The pattern is i * 7 modulo
// 256. At this size no value made from it is infinite or NaN, which matters because the loader
// sets such values to zero and the byte comparison in ReadsEverything would fail.
std::string cam(uint32_t w, uint32_t h) {
    std::string s = header(w, h);
    for (uint32_t i = 0; i < 8 * w * h; ++i) s += static_cast<char>(i * 7);
    return s;
}

struct Folder {
    TempDir dir;
    // Must stay below dir: members are initialised in the order of declaration, and this one uses
    // dir.path.
    PhotoPaths paths = paths_in(dir.path / "w");
    // Begins with the least that loads, meta.json and cam.bin. Tests then add optional files or
    // replace one of these to break it.
    Folder() {
        put("meta.json", kMeta);
        put("cam.bin", cam(3, 2));
    }
    void put(const char* name, const std::string& bytes) { write_file(paths.work / name, bytes); }
};

TEST(WorkingCopy, ReadsEverything) {
    Folder f;
    // Six cells with 8 floats each for maps make 48, 5 each for glow make 30, and 1 each for loose
    // make 6.
    f.put("maps.bin", header(2, 3) + floats(48));
    f.put("glow.bin", header(2, 3) + floats(30, 100));
    f.put("loose.bin", header(2, 3) + floats(6, 200));
    auto wc = load_working_copy(f.paths);
    ASSERT_TRUE(wc) << wc.error();
    EXPECT_EQ(wc->cam_w, 3u);
    EXPECT_EQ(wc->cam_h, 2u);
    ASSERT_EQ(wc->cam.size(), 48u);
    std::string c = cam(3, 2);
    // The 8 bytes of the header are skipped; cam holds pixels only.
    EXPECT_EQ(std::memcmp(wc->cam.data(), c.data() + 8, 48), 0);
    EXPECT_EQ(wc->map_w, 2u);
    EXPECT_EQ(wc->map_h, 3u);
    ASSERT_EQ(wc->maps.size(), 48u);
    EXPECT_EQ(wc->maps[47], 47.0f);
    ASSERT_EQ(wc->glow.size(), 30u);
    EXPECT_EQ(wc->glow[0], 100.0f);
    ASSERT_EQ(wc->loose.size(), 6u);
    EXPECT_EQ(wc->loose[5], 205.0f);
    EXPECT_EQ(wc->meta.exposure, 1.5f);
    EXPECT_EQ(wc->meta.fy, 1.2f);
    EXPECT_EQ((*wc->meta.neutral)[2], 0.7f);
}

TEST(WorkingCopy, OptionalFilesThatDoNotMatchAreDropped) {
    Folder f;
    f.put("maps.bin", header(2, 3) + floats(48));
    // 3 x 2 and 2 x 3 both need 30 floats, so the byte count fits. Only comparing width and height
    // with those of maps.bin reveals the mismatch.
    f.put("glow.bin", header(3, 2) + floats(30));       // same size, other shape
    f.put("loose.bin", header(2, 3) + floats(5));       // short
    auto wc = load_working_copy(f.paths);
    ASSERT_TRUE(wc) << wc.error();
    EXPECT_EQ(wc->maps.size(), 48u);
    EXPECT_TRUE(wc->glow.empty());
    EXPECT_TRUE(wc->loose.empty());
    // The largest possible header on an optional file must also end in the file being dropped, not
    // in an error or a huge allocation.
    f.put("glow.bin", header(0xFFFFFFFFu, 0xFFFFFFFFu) + floats(30));
    wc = load_working_copy(f.paths);
    ASSERT_TRUE(wc);
    EXPECT_TRUE(wc->glow.empty());
}

TEST(WorkingCopy, WithoutMapsOrDepthCurve) {
    Folder f;
    auto wc = load_working_copy(f.paths);
    ASSERT_TRUE(wc) << wc.error();
    EXPECT_TRUE(wc->maps.empty());
    EXPECT_EQ(wc->map_w, 0u);
    // With no maps there is no depth code to look up, and distance_at gives a fixed 3.0 whatever
    // the position.
    EXPECT_EQ(distance_at(*wc, 0.3f, 0.3f, Adjust{}), 3.0f);

    // A maps.bin without a depth curve of two entries is not read at all (even a broken one).
    f.put("maps.bin", "xx");
    // One entry and none: a curve needs two to have a distance between them. The two bytes of
    // maps.bin would otherwise count as damage, so a successful load shows that the file was left
    // alone.
    for (const char* curve : {"[5]", "[]"}) {
        f.put("meta.json", std::string(R"({"exposure": 1, "cam_to_srgb": [[1,0,0],[0,1,0],[0,0,1]], "fx": 1, "fy": 1, "depth_curve": )") + curve + "}");
        wc = load_working_copy(f.paths);
        ASSERT_TRUE(wc) << wc.error();
        EXPECT_TRUE(wc->maps.empty());
    }
    // depth_curve may be absent altogether, unlike fx, whose absence is an error.
    f.put("meta.json", R"({"exposure": 1, "cam_to_srgb": [[1,0,0],[0,1,0],[0,0,1]], "fx": 1, "fy": 1})");
    EXPECT_TRUE(load_working_copy(f.paths));
}

// Only the first problem is reported, so the order of the checks is part of the behaviour. A case
// with two broken files pins it: incomplete maps are reported before a cam.bin that is wrong as
// well.
TEST(WorkingCopy, ErrorsInOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> files;  // "" content: remove
        std::string error;
    };
    // 2 x 2 cells with 8 floats each need 32 floats or 128 bytes; 31 floats are 124, one value
    // short.
    const std::string incomplete_maps = header(2, 2) + floats(31);
    // The huge headers come with the byte count that 32-bit arithmetic would expect: 0xFFFFFFFF
    // squared wraps to 1, which gives 8 bytes for cam.bin and 32 for maps.bin. Sizes must be
    // computed so that this cannot match. In the meta.json rows, 1e39 is beyond the range of a
    // float and becomes infinite, and the singular matrix has a second row twice the first, so it
    // has no inverse.
    const Case cases[] = {
        {"no meta.json", {{"meta.json", ""}}, "Could not open working files: No such file or directory"},
        {"meta.json without fx", {{"meta.json", R"({"exposure": 1, "cam_to_srgb": [[1,0,0],[0,1,0],[0,0,1]], "fy": 1})"}},
         "The required field \"fx\" is missing."},
        {"no cam.bin", {{"cam.bin", ""}}, "Could not open working files: No such file or directory"},
        {"cam.bin of 7 bytes", {{"cam.bin", std::string(7, '\1')}}, kDamagedText},
        {"cam.bin 2 x 2 with no pixels", {{"cam.bin", header(2, 2)}}, kIncompleteText},
        {"cam.bin one byte long", {{"cam.bin", cam(3, 2) + "x"}}, kIncompleteText},
        {"maps.bin 2 x 2 with 124 bytes", {{"maps.bin", incomplete_maps}}, kMapsIncompleteText},
        {"maps.bin of 5 bytes", {{"maps.bin", "12345"}}, kDamagedText},
        {"incomplete maps before a wrong cam.bin", {{"cam.bin", header(9, 9)}, {"maps.bin", incomplete_maps}}, kMapsIncompleteText},
        {"huge cam header over a small file", {{"cam.bin", header(0xFFFFFFFFu, 0xFFFFFFFFu) + "abcdefgh"}}, kIncompleteText},
        {"huge maps header", {{"maps.bin", header(0xFFFFFFFFu, 0xFFFFFFFFu) + floats(8)}}, kMapsIncompleteText},
        // 2^32 / 8 wide: 8 * w * h wraps to 0 in 32 bits and matches an empty file there.
        {"wrapping cam header", {{"cam.bin", header(0x20000000u, 1)}}, kIncompleteText},
        {"fx zero", {{"meta.json", R"({"exposure": 1, "cam_to_srgb": [[1,0,0],[0,1,0],[0,0,1]], "fx": 0, "fy": 1})"}}, kBadMetaText},
        {"fy infinite", {{"meta.json", R"({"exposure": 1, "cam_to_srgb": [[1,0,0],[0,1,0],[0,0,1]], "fx": 1, "fy": 1e39})"}}, kBadMetaText},
        {"exposure negative", {{"meta.json", R"({"exposure": -1, "cam_to_srgb": [[1,0,0],[0,1,0],[0,0,1]], "fx": 1, "fy": 1})"}}, kBadMetaText},
        {"singular matrix", {{"meta.json", R"({"exposure": 1, "cam_to_srgb": [[1,2,3],[2,4,6],[0,0,1]], "fx": 1, "fy": 1})"}}, kBadMetaText},
        {"infinite matrix", {{"meta.json", R"({"exposure": 1, "cam_to_srgb": [[1e39,0,0],[0,1,0],[0,0,1]], "fx": 1, "fy": 1})"}}, kBadMetaText},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so that no broken file is carried into the next one.
        Folder f;
        for (const auto& [name, bytes] : c.files) {
            if (bytes.empty())
                fs::remove(f.paths.work / name);
            else
                f.put(name, bytes);
        }
        auto wc = load_working_copy(f.paths);
        ASSERT_FALSE(wc) << c.name;
        EXPECT_EQ(wc.error(), c.error) << c.name;
    }
}

TEST(WorkingCopy, HeaderAndErrorTexts) {
    // The low byte comes first: 2, 0, 0, 0 is 2. The ninth byte belongs to the contents and must
    // not affect the result.
    uint8_t b[9] = {2, 0, 0, 0, 3, 0, 0, 0, 9};
    auto s = read_header(std::span<const uint8_t>(b, 9));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->w, 2u);
    EXPECT_EQ(s->h, 3u);
    // Seven bytes are one short of a header, which is damage and must not be read past the end.
    auto bad = read_header(std::span<const uint8_t>(b, 7));
    ASSERT_FALSE(bad);
    // Written out here, while other tests use the constant: a change of the wording shown to the
    // user has to be noticed somewhere.
    EXPECT_EQ(bad.error(), "A working file is damaged.");
    EXPECT_EQ(working_files_error("Permission denied"), "Could not open working files: Permission denied");
}

TEST(WorkingCopy, ExistenceTestsAndNeutral) {
    Folder f;
    EXPECT_FALSE(is_prepared(f.paths));
    // meta.json and cam.bin are there from the start; photo.jpg is the last of the three that
    // is_prepared asks for.
    f.put("photo.jpg", "j");
    EXPECT_TRUE(is_prepared(f.paths));
    EXPECT_FALSE(has_maps(f.paths));
    EXPECT_FALSE(has_glow(f.paths));
    // Empty files are enough, since these tests look at existence and not at contents. A true from
    // has_maps therefore does not promise that load_working_copy will accept the file.
    f.put("maps.bin", "");
    f.put("glow.bin", "");
    EXPECT_TRUE(has_maps(f.paths));
    EXPECT_TRUE(has_glow(f.paths));
    f.put("normals.png", "");
    f.put("translucency.png", "");
    // Each flag stands for its own file; two present and three absent show that none is mixed up
    // with another.
    MapSet m = maps_present(f.paths);
    EXPECT_FALSE(m.depth);
    EXPECT_TRUE(m.normals);
    EXPECT_FALSE(m.thickness);
    EXPECT_FALSE(m.material);
    EXPECT_TRUE(m.translucency);
    auto n = read_neutral(f.paths);
    ASSERT_TRUE(n);
    EXPECT_EQ((*n)[0], 0.5f);
    f.put("meta.json", "{");
    // A meta.json that cannot be parsed gives no neutral, the same as one without it.
    EXPECT_FALSE(read_neutral(f.paths));
}

TEST(WorkingCopy, PreparedOnlyWithEveryFileOfAPrepare) {
    // A prepare writes photo.jpg, cam.bin and meta.json in that order; one that stopped early
    // must run again.
    const std::vector<std::vector<const char*>> sets = {
        {}, {"photo.jpg"}, {"photo.jpg", "cam.bin"}, {"cam.bin", "meta.json"}, {"photo.jpg", "meta.json"},
        {"photo.jpg", "cam.bin", "meta.json"}};
    for (const auto& names : sets) {
        TempDir dir;
        PhotoPaths paths = paths_in(dir.path / "w");
        for (const char* n : names) write_file(paths.work / n, "x");
        // Only the last set has three names, so the size tells whether the answer should be yes.
        // The contents are a mere "x": is_prepared does not open the files.
        EXPECT_EQ(is_prepared(paths), names.size() == 3) << names.size();
    }
}

// Address space of this process (and so of what it may allocate) cut down to `bytes`.
void limit_memory(uint64_t bytes) {
    // Sets the soft and the hard limit, and an ordinary process cannot raise the hard one again.
    // Call this only in the child process of a death test, or the rest of the test run would be
    // confined too.
    rlimit r{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &r);
}

TEST(WorkingCopyDeathTest, ACamBinLargerThanItsHeaderIsRefusedBeforeAnythingIsRead) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit in a limited address space";
#endif
    // In this style the child starts the test program afresh and runs this test up to the death
    // statement, instead of going on from a fork of a process that may have threads. The files
    // made above each statement are thus made in the child as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Folder f;
    // 4 GiB of holes behind the header of a 1200 x 900 photo: refused in 1 GiB of address space.
    f.put("cam.bin", header(1200, 900));
    // Growing the file leaves a hole that takes up hardly any disk space where the file system
    // supports it. The header asks for 1200 * 900 * 8 = 8,640,000 bytes, so comparing sizes is
    // enough to refuse the file.
    fs::resize_file(f.paths.work / "cam.bin", 8 + (uint64_t(4) << 30));
    // The child reports through its exit code: 0 for the expected error, 1 for anything else. If
    // the loader tried to allocate the whole file, the child would die of the failed allocation,
    // which is not an exit with 0 either.
    EXPECT_EXIT(
        {
            limit_memory(uint64_t(1) << 30);
            auto wc = load_working_copy(f.paths);
            std::_Exit(!wc && wc.error() == kIncompleteText ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The same with a meta.json of 4 GiB: too large to be the engine's.
    f.put("cam.bin", cam(3, 2));
    f.put("meta.json", "{");
    // meta.json has no header to compare with, so here a limit on the file size itself has to
    // refuse it.
    fs::resize_file(f.paths.work / "meta.json", uint64_t(4) << 30);
    EXPECT_EXIT(
        {
            limit_memory(uint64_t(1) << 30);
            auto wc = load_working_copy(f.paths);
            std::_Exit(!wc && wc.error() == working_files_error(files::kTooLargeText) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");    // A header beyond any photo whose size the file really has (64 GiB of holes): damage, and
    // nothing is allocated for it.
    f.put("meta.json", R"({"exposure": 1, "cam_to_srgb": [[1,0,0],[0,1,0],[0,0,1]], "fx": 1, "fy": 1})");
    // 131072 * 65536 * 8 is 2^36 bytes, exactly 64 GiB. The file has that size, so the comparison
    // of sizes passes and only a limit on the dimensions can stop the load. That is why the error
    // is damage and not an incomplete file.
    f.put("cam.bin", header(131072, 65536));
    fs::resize_file(f.paths.work / "cam.bin", 8 + (uint64_t(64) << 30));
    EXPECT_EXIT(
        {
            limit_memory(uint64_t(1) << 30);
            auto wc = load_working_copy(f.paths);
            std::_Exit(!wc && wc.error() == kDamagedText ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Pipes and devices in the place of working files: refused at once.
    for (const char* name : {"meta.json", "cam.bin"}) {
        fs::remove(f.paths.work / name);
        // Opening a pipe for reading normally waits for a writer, and none will come. A loader
        // that did so would hang here instead of failing.
        ASSERT_EQ(::mkfifo((f.paths.work / name).c_str(), 0644), 0);
        auto wc = load_working_copy(f.paths);
        ASSERT_FALSE(wc);
        EXPECT_EQ(wc.error(), working_files_error(files::kNotAFileText)) << name;
        fs::remove(f.paths.work / name);
        // A link to an endless device: reading until the end would never finish. The kind of file
        // has to be judged after the link is followed.
        fs::create_symlink("/dev/zero", f.paths.work / name);
        wc = load_working_copy(f.paths);
        EXPECT_EQ(wc.error(), working_files_error(files::kNotAFileText)) << name;
        fs::remove(f.paths.work / name);
        // Put back after each round, since meta.json is read before cam.bin: without it the round
        // for cam.bin would report the wrong file.
        f.put("meta.json", R"({"exposure": 1, "cam_to_srgb": [[1,0,0],[0,1,0],[0,0,1]], "fx": 1, "fy": 1})");
    }
}

TEST(WorkingCopy, NonFiniteCameraValuesBecomeZero) {
    Folder f;
    // 5 x 3 pixels of 1.0, with NaNs and infinities in every lane of a word, in the first eight
    // words and in the seven after them, and in the last value.
    std::vector<uint16_t> h(60, 0x3C00);
    // A half float is infinite or NaN when all five exponent bits are set, the mask 0x7C00, with
    // either sign. A 64-bit word holds four values, so the lane is the index modulo 4: 12 is lane
    // 0, 1 is lane 1, 6 is lane 2, 11 is lane 3. Words 0 to 7 end at index 31.
    const std::vector<std::pair<std::size_t, uint16_t>> bad = {
        {1, 0x7C00}, {6, 0xFC00}, {11, 0x7E00}, {12, 0x7C01}, {31, 0xFE00}, {34, 0x7D00}, {59, 0xFFFF}};
    // Finite values near the limits: 0x7BFF is the largest, 0x8400 the smallest negative normal
    // one, 0x0001 the smallest above zero. Indices 5 and 7 stand on both sides of the infinity at
    // 6 in the same word, so a carry or mask that spills into the next lane shows up.
    const std::vector<std::pair<std::size_t, uint16_t>> kept = {{5, 0x7BFF}, {7, 0x8400}, {9, 0x0001}, {40, 0x3C01}};
    for (auto [i, v] : bad) h[i] = v;
    for (auto [i, v] : kept) h[i] = v;
    std::string bytes = header(5, 3);
    bytes.append(reinterpret_cast<const char*>(h.data()), h.size() * 2);
    f.put("cam.bin", bytes);
    auto wc = load_working_copy(f.paths);
    ASSERT_TRUE(wc) << wc.error();
    ASSERT_EQ(wc->cam.size(), 120u);
    std::vector<uint16_t> got(60);
    // Copied out as bytes, so the comparison depends neither on the alignment nor on the element
    // type of cam.
    std::memcpy(got.data(), wc->cam.data(), 120);
    std::vector<uint16_t> want = h;
    // The whole value becomes 0, sign included: 0xFC00 gives 0x0000 and not 0x8000.
    for (auto [i, v] : bad) want[i] = 0;
    EXPECT_EQ(got, want);
}

using testing::gone_pid;
using testing::OtherHolder;
using testing::written_ago;

namespace {

// A temporary name of ours, with a fixed random part.
std::string ours(const std::string& name, const char* random = "0123456789abcdef") {
    // A dot, the name of the final file, the program's mark, 16 lower-case hex digits and ".part".
    // is_temp_name has to accept exactly this form, as the sweeps delete by it.
    return "." + name + ".quillmoor-" + random + ".part";
}

// Look-alike names a user or another program may give: none is ever removed.
const std::vector<std::string> look_alikes = {
    ".IMG_2041.JPG.2019.part", ".budget.2023.part", ".cam.bin.12345.part", "edit.json.part.123.4", "edit.json.part",
    ".thesis.2024.part", ours("x", "0123456789ABCDEF"), ours("x", "0123456789abcde"), ours("x", "0123456789abcdefa"),
    "a.quillmoor-0123456789abcdef.part", ours("x") + ".jpg", ".quillmoor-0123456789abcdef.part"};

}  // namespace

TEST(Leftovers, OnlyOurUnheldTemporariesAndOldLayersAreRemoved) {
    TempDir dir;
    const fs::path work = dir.path / "w";
    fs::create_directories(work);
    // The sweep goes by age: 30 seconds is still too recent, an hour is old enough.
    const std::chrono::seconds old = std::chrono::hours(1), fresh{0};
    struct Case {
        std::string name;
        std::chrono::seconds ago;
        bool removed;
    };
    // A file goes only if its name fits, it is old enough, nobody holds it and it is not a link.
    // These rows vary name and age; the files below cover holders and links.
    std::vector<Case> cases = {
        {ours("cam.bin"), old, true},                  // the engine's, killed
        {ours("edit.json", "fedcba9876543210"), old, true},  // ours, killed
        {ours("maps.bin"), std::chrono::seconds(30), false},  // recent: perhaps a writer on another machine
        {"cam.bin", old, false},
        {"layers_1.bin", old, true},                   // an export that never ran
        {"layers_2.bin", fresh, false},                // newer than this program
        {"layers_x.bin", old, false},
    };
    for (const std::string& n : look_alikes) cases.push_back({n, old, false});
    for (const Case& c : cases) write_file(work / c.name, "x");
    // Held by a live writer (another process), by a job of this program, by another running copy,
    // and links: all stay.
    const fs::path writing = work / ours("glow.bin"), mine = work / "layers_3.bin", theirs = work / "layers_4.bin",
                   outside = dir.path / "outside";
    for (const fs::path& f : {writing, mine, theirs, outside}) write_file(f, "keep");
    fs::create_symlink(outside, work / "layers_5.bin");
    fs::create_symlink(outside, work / ours("loose.bin"));
    for (const fs::path& f : {writing, mine, theirs, work / "layers_5.bin", work / fs::path(ours("loose.bin"))})
        written_ago(f, old);
    // Ages are set after all files are written, because writing gives a file the current time
    // again.
    for (const Case& c : cases) written_ago(work / c.name, c.ago);
    files::hold(mine);
    {
        // Both holders live only to the end of this block. The sweep has to run inside it, and the
        // second sweep after it finds their files free.
        OtherHolder writer(writing), other(theirs);
        remove_work_leftovers(files::Folder::open(work).value());
    }
    for (const Case& c : cases) EXPECT_EQ(fs::exists(work / c.name), !c.removed) << c.name;
    for (const fs::path& f : {writing, mine, theirs}) EXPECT_TRUE(fs::exists(f)) << f;
    // is_symlink looks at the link itself, whereas exists would follow it and answer for the
    // target.
    EXPECT_TRUE(fs::is_symlink(work / "layers_5.bin"));
    EXPECT_TRUE(fs::is_symlink(work / ours("loose.bin")));
    EXPECT_EQ(read_file(outside), "keep");
    // Once their writers have let go, they go too.
    files::let_go(mine);
    // The three files are still an hour old; the only thing that has changed is that nobody holds
    // them.
    remove_work_leftovers(files::Folder::open(work).value());
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_FALSE(fs::exists(theirs));
    EXPECT_FALSE(fs::exists(writing));
}

TEST(Leftovers, AnExportFolderKeepsEveryFileOfTheUsers) {
    TempDir dir;
    // A plain Relit folder, and one that is a link to a folder elsewhere.
    const fs::path relit = dir.path / "Relit", elsewhere = dir.path / "thesis", linked = dir.path / "b" / "Relit";
    fs::create_directories(elsewhere);
    fs::create_directories(linked.parent_path());
    fs::create_symlink(elsewhere, linked);
    for (const fs::path& folder : {relit, elsewhere}) {
        // layers_1.bin would be removed from a work folder at this age. In an export folder it may
        // be the user's own file, so only temporary names are removed there.
        std::vector<std::pair<std::string, bool>> names = {{ours("x_relit.jpg"), true}, {"x_relit.jpg", false},
                                                           {"layers_1.bin", false}};
        for (const std::string& n : look_alikes) names.push_back({n, false});
        for (const auto& [n, removed] : names) {
            write_file(folder / n, "x");
            written_ago(folder / n, std::chrono::hours(2));
        }
        // The second round opens the folder through the link but checks the files by their real
        // path, so the sweep must work in a linked export folder as well.
        remove_export_leftovers(files::Folder::open(folder == relit ? relit : linked).value());
        for (const auto& [n, removed] : names) EXPECT_EQ(fs::exists(folder / n), !removed) << folder / n;
    }
    EXPECT_TRUE(files::is_temp_name(ours("a")));
    // Equal lengths show that the random part made by the program is as long as the fixed one used
    // here.
    EXPECT_EQ(files::temp_name("a").size(), ours("a").size());
    EXPECT_TRUE(files::is_temp_name(files::temp_name("edit.json")));
    // Two temporaries for the same file must not share a name, or two writers would write into one
    // file.
    EXPECT_NE(files::temp_name("a"), files::temp_name("a"));
    // The near misses include upper-case digits, 15 and 17 digits, no leading dot, something after
    // ".part" and no file name. Each differs from the real form in one point.
    for (const std::string& n : look_alikes) EXPECT_FALSE(files::is_temp_name(n)) << n;
}

TEST(Leftovers, AFolderSwappedForALinkAfterItWasOpenedSendsNothingThrough) {
    TempDir dir;
    const fs::path work = dir.path / ".tessary" / "a.jpg", victim = dir.path / "victim";
    fs::create_directories(work);
    fs::create_directories(victim);
    write_file(victim / "layers_1.bin", "victim's");
    write_file(victim / ours("notes"), "victim's");
    // Made old, so that age cannot be what protects these files. Only the folder that the sweep
    // works in can.
    for (const char* n : {"layers_1.bin"}) written_ago(victim / n, std::chrono::hours(1));
    written_ago(victim / ours("notes"), std::chrono::hours(1));
    // From here on the Folder stands for the directory that was opened, not for its path. The
    // operations below must go through it; resolving the path again would lead to the other
    // folder.
    files::Folder folder = files::Folder::open(work).value();
    // Between the open and the writes, ".tessary" is swapped for a link to the victim's folder.
    fs::rename(dir.path / ".tessary", dir.path / "moved");
    fs::create_directories(dir.path / "t");
    // The link is prepared under another name and then renamed into place, after which the old
    // path of work leads to victim.
    fs::create_symlink(victim, dir.path / "t" / "a.jpg");
    fs::rename(dir.path / "t", dir.path / ".tessary");
    ASSERT_TRUE(files::replace_in(folder, "edit.json", "{}"));
    remove_work_leftovers(folder);
    EXPECT_FALSE(fs::exists(victim / "edit.json"));
    EXPECT_EQ(read_file(victim / "layers_1.bin"), "victim's");
    EXPECT_EQ(read_file(victim / ours("notes")), "victim's");
    // The write followed the opened directory to its new place.
    EXPECT_EQ(read_file(dir.path / "moved" / "a.jpg" / "edit.json"), "{}");
    std::size_t entries = 0;
    for (auto it = fs::directory_iterator(victim); it != fs::directory_iterator(); ++it) ++entries;
    // Still the two files from the start, so no temporary file was left behind in the other folder
    // either.
    EXPECT_EQ(entries, 2u);
}

TEST(Depth, CurveDistance) {
    WorkingCopy wc;
    // Code 0 is the first entry and code 1 the last. Between entries the reciprocals are mixed:
    // code 0.5 gives 1 / (0.5 / 1 + 0.5 / 3) = 1.5. Codes outside 0 to 1 are held at the ends, and
    // NaN gives the first entry.
    wc.meta.depth_curve = {1, 3};
    EXPECT_EQ(curve_distance(wc, 0), 1.0f);
    EXPECT_EQ(curve_distance(wc, 1), 3.0f);
    EXPECT_FLOAT_EQ(curve_distance(wc, 0.5f), 1.5f);  // harmonic: not 2
    EXPECT_EQ(curve_distance(wc, -4), 1.0f);
    EXPECT_EQ(curve_distance(wc, 9), 3.0f);
    EXPECT_EQ(curve_distance(wc, std::nanf("")), 1.0f);
    wc.meta.depth_curve = {1, 2, 4};
    // Three entries make two steps: 0.75 * 2 = 1.5 lies halfway between the second entry, 2, and
    // the third, 4, which gives about 2.67.
    EXPECT_FLOAT_EQ(curve_distance(wc, 0.75f), 1.0f / (0.5f / 2 + 0.5f / 4));
}

TEST(Depth, DistanceAtReadsTheAdjustedCode) {
    WorkingCopy wc;
    wc.meta.depth_curve = {1, 3};
    wc.map_w = 3;
    wc.map_h = 2;
    wc.maps.assign(48, 0.0f);
    const float codes[6] = {0.0f, 0.5f, 1.0f, 0.25f, 0.75f, 1.0f};
    // The code is the first of the 8 floats of a cell, and cells are stored row by row. The other
    // seven stay 0, so reading the wrong one gives distance 1.
    for (int i = 0; i < 6; ++i) wc.maps[static_cast<std::size_t>(i) * 8] = codes[i];
    Adjust plain;
    EXPECT_EQ(distance_at(wc, 0.0f, 0.0f, plain), 1.0f);
    // 0.4 * 3 = 1.2 is column 1 and 0.2 * 2 = 0.4 is row 0, where the code is 0.5. The cell is
    // taken as it is, without mixing in its neighbours.
    EXPECT_FLOAT_EQ(distance_at(wc, 0.4f, 0.2f, plain), 1.5f);
    EXPECT_EQ(distance_at(wc, 1.0f, 0.0f, plain), 3.0f);   // x = 1 reads the last column
    EXPECT_EQ(distance_at(wc, -1.0f, 0.0f, plain), 1.0f);  // negative: the first
    EXPECT_EQ(distance_at(wc, std::nanf(""), std::nanf(""), plain), 1.0f);
    // 0.3 is column 0 and 1.8 is row 1, so the fourth code is read, 0.25, for a distance of 1.2.
    EXPECT_FLOAT_EQ(distance_at(wc, 0.1f, 0.9f, plain), 1.0f / (0.75f / 1 + 0.25f / 3));
    // min 20, max 80: code 0.5 stays 0.5, code 0 becomes 0.2.
    Adjust squeeze{20, 80, 1};
    // min and max are percentages: 0.2 + 0.5 * (0.8 - 0.2) = 0.5, so the middle stays put while
    // the ends move inwards.
    EXPECT_FLOAT_EQ(distance_at(wc, 0.4f, 0.0f, squeeze), 1.5f);
    EXPECT_FLOAT_EQ(distance_at(wc, 0.0f, 0.0f, squeeze), 1.0f / (0.8f / 1 + 0.2f / 3));
    EXPECT_FLOAT_EQ(adjusted_code(squeeze, 0.0f), 0.2f);
    // The third value spreads codes about the middle: 0.75 is 0.25 above 0.5, doubled to 0.5,
    // which gives 1.0. Scaling from zero would give 1.5.
    EXPECT_FLOAT_EQ(adjusted_code(Adjust{0, 100, 2}, 0.75f), 1.0f);
    // A caller may get a code above 1; curve_distance is what holds it at the end of the curve.
    EXPECT_FLOAT_EQ(adjusted_code(Adjust{0, 200, 1}, 1.0f), 2.0f);  // not clamped here
}

}  // namespace
}  // namespace qm
