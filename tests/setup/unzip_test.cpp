// Safe unpacking: every unsafe name form, links and modes, skipped entries and progress reports,
// on archives built at test time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/os/unzip.h"
#include "setup/setup_fixtures.h"

using namespace qm;
using namespace qm::test;

// Checks how stored archive names are cleaned or refused, and what unpacking writes, replaces,
// skips and reports. The name table calls safe_name directly. The other tests build a real zip in
// a temporary folder, unpack it into "out" beside it, and then look at the files, their modes and
// the error text. Names are cleaned by text alone: a backslash separates like a slash, and ".."
// may cancel an earlier folder but not climb above the start, so "a/../b" gives "b" while
// "a/../../evil" is refused.
TEST(SafeName, Table) {
    struct Case {
        std::string stored;
        std::optional<std::string> safe;
    } cases[] = {
        {"engine/engine.py", "engine/engine.py"},
        {"engine\\engine.py", "engine/engine.py"},
        {"./a//b/./c", "a/b/c"},
        {"a/../b", "b"},
        {"a/b/../../c", "c"},
        {"engine/", "engine"},
        {"..", std::nullopt},
        {"../evil", std::nullopt},
        {"a/../../evil", std::nullopt},
        {"..\\evil", std::nullopt},
        {"a\\..\\..\\evil", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"\\etc\\passwd", std::nullopt},
        {"C:\\Windows\\x", std::nullopt},
        {"c:relative", std::nullopt},
        {"\\\\server\\share\\x", std::nullopt},
        {"//server/share/x", std::nullopt},
        {"\\\\?\\C:\\x", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"dir:name/file", "dir:name/file"},
        {"...", "..."},
    };
    // A single letter before a colon is refused as a drive, as in "c:relative", while
    // "dir:name/file" passes unchanged. Three dots are an ordinary name.
    for (const auto& c : cases) EXPECT_EQ(zip::safe_name(c.stored), c.safe) << c.stored;
}

namespace {

class Unpack : public ::testing::Test {
protected:
    TempDir dir;
    fs::path archive = dir / "a.zip";
    fs::path dest = dir / "out";

    // Writes the archive anew on each call but does not clear the destination, so a second call in
    // one test unpacks over the results of the first.
    Status unpack(const std::vector<ZipEntry>& entries, zip::UnpackOptions opt = {}) {
        make_zip(archive, entries);
        return zip::unpack_archive(archive, dest, opt);
    }
    // Nothing may appear in the temporary folder apart from the archive and the destination.
    void expect_nothing_outside() {
        // Only the top level is listed, which is where a name such as "../evil" would land, right
        // beside "out".
        for (auto& e : fs::directory_iterator(dir.path)) {
            auto n = e.path().filename().string();
            EXPECT_TRUE(n == "a.zip" || n == "out") << n;
        }
    }
};

// Uses lstat, so a link is reported as a link and not as its target. The result holds the file
// type as well, so callers mask it with 07777 to compare permissions. If the file is missing, the
// zeroed struct gives 0, which is no regular file.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode;
}

}  // namespace

// Stored modes are reduced to two: 0755 if the file is executable, otherwise 0644. So 0104777
// loses its setuid bit and its write bits for others, and 0100610, executable only for the group,
// becomes 0755. An entry without a mode gets 0644.
TEST_F(Unpack, FilesFoldersAndTheirModes) {
    Status s = unpack({
        {"engine/", "", 040755},
        {"engine/engine.py", "print('hi')\n", 0100644},
        {"bin/tool", "#!/bin/sh\n", 0100755},
        {"bin/setuid", "x", 0104777},
        {"bin/group-exec", "x", 0100610},
        {"plain.txt", "no mode", std::nullopt},
        {"empty/", "", std::nullopt},
    });
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(read_file(dest / "engine/engine.py"), "print('hi')\n");
    EXPECT_EQ(mode_of(dest / "engine/engine.py") & 07777, 0644u);
    EXPECT_EQ(mode_of(dest / "bin/tool") & 07777, 0755u);
    EXPECT_EQ(mode_of(dest / "bin/setuid") & 07777, 0755u);
    EXPECT_EQ(mode_of(dest / "bin/group-exec") & 07777, 0755u);
    EXPECT_EQ(mode_of(dest / "plain.txt") & 07777, 0644u);
    EXPECT_FALSE(fs::exists(dest / "empty"));  // folders come only as parents of files
    // Files are first written under a temporary name, and none of those may be left behind.
    for (auto& e : fs::recursive_directory_iterator(dest))
        EXPECT_EQ(e.path().string().find(".qm-unpack"), std::string::npos) << e.path();
}

// The type bits in 0120777 mark a link whose content is its target. No link is made: the target
// text becomes the content of a regular file, with 0644 despite the execute bits.
TEST_F(Unpack, SymlinkEntryBecomesAPlainFile) {
    ASSERT_TRUE(unpack({{"link", "/etc/passwd", 0120777}, {"after.txt", "x", 0100644}}).ok());
    EXPECT_TRUE(S_ISREG(mode_of(dest / "link")));
    EXPECT_EQ(mode_of(dest / "link") & 07777, 0644u);
    EXPECT_EQ(read_file(dest / "link"), "/etc/passwd");
}

TEST_F(Unpack, EveryUnsafeNameStopsTheUnpacking) {
    for (std::string name : {"../evil", "a/../../evil", "..\\evil", "/tmp/qm-evil-abs", "\\tmp\\qm-evil",
                             "C:\\evil", "c:evil", "\\\\server\\share\\evil", "//server/share/evil", "../"}) {
        // Starts each round without the destination, so first.txt can only come from this round's
        // archive.
        fs::remove_all(dest);
        // The bad entry stands between two good ones. This shows that entries are handled in order
        // and that the first refusal ends the run, with nothing after it written.
        Status s = unpack({{"first.txt", "1", 0100644}, {name, "evil", 0100644}, {"last.txt", "3", 0100644}});
        ASSERT_FALSE(s.ok()) << name;
        EXPECT_EQ(s.error(), "Could not unpack: a file had an unsafe name.") << name;
        EXPECT_TRUE(fs::exists(dest / "first.txt")) << name;  // written entries stay
        EXPECT_FALSE(fs::exists(dest / "last.txt")) << name;
        expect_nothing_outside();
    }
    // An absolute name would land outside the temporary folder, where expect_nothing_outside does
    // not look.
    EXPECT_FALSE(fs::exists("/tmp/qm-evil-abs"));
}

TEST_F(Unpack, NulInTheRawNameIsUnsafe) {
    make_zip(archive, {{"okXevil.txt", "x", 0100644}});
    // Put a NUL into the stored name, in the local header and the central directory alike.
    std::string bytes = read_file(archive);
    // Swaps one byte for another, so the name stays 11 bytes long and the lengths and offsets in
    // the archive still hold. The search goes on from the next byte to reach the second copy of
    // the name.
    for (std::size_t at = bytes.find("okXevil"); at != std::string::npos; at = bytes.find("okXevil", at + 1))
        bytes[at + 2] = '\0';
    write_file(archive, bytes);
    auto raw = zip::read_central_directory(archive);
    ASSERT_TRUE(raw.ok()) << raw.error();
    ASSERT_EQ(raw->size(), 1u);
    EXPECT_EQ(raw->at(0).name, std::string("ok\0evil.txt", 11));
    EXPECT_EQ(zip::unpack_archive(archive, dest, {}).error(), "Could not unpack: a file had an unsafe name.");
    // This is the file that would appear if the name were cut at the NUL.
    EXPECT_FALSE(fs::exists(dest / "ok"));
}

TEST_F(Unpack, ExistingLinkInTheDestinationIsNotFollowed) {
    fs::create_directories(dest);
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dest / "engine");
    // The entry's name is fine by itself; the link already on disk would lead the write elsewhere.
    // The error is therefore the one that names the destination, not the one for unsafe names.
    Status s = unpack({{"engine/engine.py", "x", 0100644}});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("Could not unpack into " + dest.string() + ": ", 0), 0u) << s.error();
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

    // A link standing where a file goes is replaced, not written through.
    fs::remove(dest / "engine");
    write_file(dir / "elsewhere/target", "keep");
    fs::create_symlink(dir / "elsewhere/target", dest / "file.txt");
    ASSERT_TRUE(unpack({{"file.txt", "new", 0100644}}).ok());
    EXPECT_EQ(read_file(dir / "elsewhere/target"), "keep");
    EXPECT_TRUE(S_ISREG(mode_of(dest / "file.txt")));
}

TEST_F(Unpack, ExecutableIsSkippedInEveryFolderWhenNotAllowed) {
    zip::UnpackOptions opt;
    opt.allow_exe = false;
    ASSERT_TRUE(unpack({{"Quillmoor", "new exe", 0100755}, {"sub/Quillmoor", "x", 0100755}, {"a.txt", "a", 0100644}},
                       opt)
                    .ok());
    EXPECT_FALSE(fs::exists(dest / "Quillmoor"));
    EXPECT_FALSE(fs::exists(dest / "sub/Quillmoor"));
    EXPECT_TRUE(fs::exists(dest / "a.txt"));

    ASSERT_TRUE(zip::unpack_archive(archive, dest, {}).ok());
    EXPECT_EQ(read_file(dest / "Quillmoor"), "new exe");
    EXPECT_EQ(mode_of(dest / "Quillmoor") & 07777, 0755u);
}

TEST_F(Unpack, ReplacesFilesWithoutWritingIntoThem) {
    write_file(dest / "a.txt", "old");
    // Both names share one file on disk, so writing into a.txt in place would change the text seen
    // through the second name too.
    fs::create_hard_link(dest / "a.txt", dir / "hardlink");
    ASSERT_TRUE(unpack({{"a.txt", "new", 0100644}}).ok());
    EXPECT_EQ(read_file(dest / "a.txt"), "new");
    EXPECT_EQ(read_file(dir / "hardlink"), "old");  // the old file was renamed over, not rewritten
}

TEST_F(Unpack, ProgressEveryFiftiethEntry) {
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 120; ++i) entries.push_back({"f/" + std::to_string(i), "x", 0100644});
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    zip::UnpackOptions opt;
    opt.progress = [&](uint64_t i, uint64_t c) { seen.push_back({i, c}); };
    ASSERT_TRUE(unpack(entries, opt).ok());
    // Each report holds the entry's index and the total count, so 120 entries give reports at 0,
    // 50 and 100 and none at the end.
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 120}, {50, 120}, {100, 120}}));

    // Skipped entries report nothing: index 0 is a folder here.
    entries.insert(entries.begin(), ZipEntry{"f/", "", 040755});
    seen.clear();
    ASSERT_TRUE(unpack(entries, opt).ok());
    // The folder still counts in the total and shifts the files by one place, so index 50 is now
    // "f/49".
    EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint64_t>>{{50, 121}, {100, 121}}));
}

// A file that cannot be opened and a file that is no zip give different messages. Only the start
// of each is compared, as the rest is detail about the cause.
TEST_F(Unpack, UnreadableArchives) {
    auto missing = zip::unpack_archive(dir / "missing.zip", dest, {});
    EXPECT_EQ(missing.error().rfind("Could not unpack into " + dest.string() + ": ", 0), 0u) << missing.error();
    write_file(archive, "this is not a zip archive at all, just some text");
    auto junk = zip::unpack_archive(archive, dest, {});
    EXPECT_EQ(junk.error().rfind("Could not unpack: ", 0), 0u) << junk.error();
}

TEST_F(Unpack, MoreEntriesThanTheOldEndRecordHolds) {
    // Over 65535 entries the count lives in the ZIP64 end record only.
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 65600; ++i) entries.push_back({"d" + std::to_string(i % 64) + "/" + std::to_string(i), "", 0100644});
    make_zip(archive, entries, /*store=*/true);
    auto raw = zip::read_central_directory(archive);
    ASSERT_TRUE(raw.ok()) << raw.error();
    // Cut to 16 bits, 65600 would be 64, so the size shows that the full count was used. The last
    // name shows that reading reached the end: 65599 % 64 is 63.
    ASSERT_EQ(raw->size(), 65600u);
    EXPECT_EQ(raw->back().name, "d63/65599");
}

TEST_F(Unpack, WhatItUnpacksToIsBounded) {
    // A megabyte of zeros packs into a few kilobytes.
    const std::string zeros(1 << 20, '\0');
    zip::UnpackOptions small;
    // The two files unpack to 3 + 1048576 = 1048579 bytes. This limit is one byte less and refuses
    // them; the later one is exactly that sum and passes, so the limit is inclusive. Since a.txt
    // alone would fit, the missing destination shows that the sizes are added up before the first
    // write.
    small.max_bytes = (1 << 20) + 2;
    Status s = unpack({{"a.txt", "abc", 0100644}, {"zeros.bin", zeros, 0100644}}, small);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), zip::too_large_text());
    EXPECT_FALSE(fs::exists(dest)) << "refused before anything is written";
    small.max_bytes = (1 << 20) + 3;
    ASSERT_TRUE(unpack({{"a.txt", "abc", 0100644}, {"zeros.bin", zeros, 0100644}}, small));
    EXPECT_EQ(fs::file_size(dest / "zeros.bin"), zeros.size());
    // The default: many times the archive's size, and never below 64 MiB.
    EXPECT_EQ(zip::unpack_bound(1000), uint64_t(64) << 20);
    // The factor is 64, so 4 GiB gives 256 GiB. The largest value stays as it is, because the
    // product would overflow and wrap round to a small bound.
    EXPECT_EQ(zip::unpack_bound(uint64_t(4) << 30), uint64_t(256) << 30);
    EXPECT_EQ(zip::unpack_bound(~uint64_t(0)), ~uint64_t(0));
    fs::remove_all(dest);
    // At under 64 KiB, 64 times the archive's size is below 4 MiB, so the 64 MiB minimum applies
    // and the megabyte of zeros unpacks with default options.
    EXPECT_TRUE(fs::file_size(archive) < 64 * 1024);
    zip::UnpackOptions deflt;
    ASSERT_TRUE(unpack({{"zeros.bin", zeros, 0100644}}, deflt));
}
