// Whole-file helpers: the ".part then rename" replacement keeps the old file on failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os/files.h"
#include "support/temp_dir.h"

using namespace qm;
namespace fs = std::filesystem;

// Runs the whole-file helpers against scratch folders on the real file system and checks both the
// returned status and what is left on disk. Writes go in either by path or through an opened
// folder handle, and the results are read back by path, which shows that both routes reach the
// same file. A refused replace must leave the earlier content and no stray temporary. Stamps
// filled in by a read or a replace must equal a fresh look-up of the unchanged file.
TEST(Files, ReplaceViaPartWritesAndReplaces) {
    qm::testing::TempDir tmp("qm_files_replace");
    const fs::path& d = tmp.path;
    fs::path f = d / "edit.json";
    ASSERT_TRUE(files::replace_via_part(f, "one").ok());
    ASSERT_TRUE(files::replace_via_part(f, "two").ok());
    EXPECT_EQ(*files::read_all(f), "two");
    EXPECT_FALSE(fs::exists(d / "edit.json.part"));
}

TEST(Files, FailedReplaceLeavesNoTemporary) {
    // Each durability setting gets its own folder, so a temporary left behind by one round cannot
    // be blamed on the other.
    for (files::Durable durable : {files::Durable::yes, files::Durable::no}) {
        qm::testing::TempDir tmp("qm_files_fail");
        const fs::path& d = tmp.path;
        fs::path f = d / "edit.json";
        // A folder that holds a file cannot be replaced by a file: the move fails.
        fs::create_directories(f);
        ASSERT_TRUE(files::write_all(f / "inside", "kept").ok());
        EXPECT_FALSE(files::replace_via_part(f, "new", durable).ok());
        EXPECT_EQ(*files::read_all(f / "inside"), "kept");
        // Fails on any name other than edit.json, so a leftover is caught whatever the temporary
        // was called.
        for (const auto& e : fs::directory_iterator(d)) EXPECT_EQ(e.path().filename(), "edit.json");
    }
}

TEST(Files, WritersUseTheirOwnTemporaries) {
    qm::testing::TempDir tmp("qm_files_writers");
    const fs::path& d = tmp.path;
    fs::path f = d / "session.json";
    // Another writer's temporary under the old shared name is neither used nor disturbed.
    ASSERT_TRUE(files::write_all(d / "session.json.part", "theirs").ok());
    ASSERT_TRUE(files::replace_via_part(f, "mine").ok());
    EXPECT_EQ(*files::read_all(f), "mine");
    EXPECT_EQ(*files::read_all(d / "session.json.part"), "theirs");
    // A folder and a regular file can both be synced; a path that does not exist reports failure.
    EXPECT_TRUE(files::sync_path(d).ok());
    EXPECT_TRUE(files::sync_path(f).ok());
    EXPECT_FALSE(files::sync_path(d / "missing").ok());
}

TEST(Files, ReadErrorsAndLimits) {
    qm::testing::TempDir tmp("qm_files_read");
    const fs::path& d = tmp.path;
    EXPECT_FALSE(files::read_all(d / "missing").ok());
    EXPECT_FALSE(files::read_all(d).ok());
    ASSERT_TRUE(files::write_all(d / "big", std::string(100, 'x')).ok());
    // The limit is inclusive: 100 bytes are refused at 99 and read whole at 100.
    EXPECT_FALSE(files::read_all_limited(d / "big", 99).ok());
    EXPECT_EQ(files::read_all_limited(d / "big", 100)->size(), 100u);
    // "big" is a regular file, so no folder can be made beneath it.
    EXPECT_FALSE(files::make_dirs(d / "big" / "sub").ok());
}

TEST(Files, OnlyRegularFilesAreReadAndNeverWaitedOn) {
    qm::testing::TempDir tmp("qm_files_shapes");
    const fs::path& d = tmp.path;
    // A plain blocking open of a FIFO for reading waits until a writer comes, and none does here;
    // reading /dev/zero to its end would never finish. Both must be refused by their kind, not by
    // running into the size limit.
    ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", d / "zero");
    for (const char* n : {"pipe", "zero"}) {
        Result<std::string> r = files::read_all_limited(d / n, 1 << 20);
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error(), files::kNotAFileText) << n;
        EXPECT_TRUE(files::is_misshapen(r.error()));
        EXPECT_FALSE(files::read_all(d / n)) << n;
    }
    ASSERT_TRUE(files::write_all(d / "big", std::string(100, 'x')));
    Result<std::string> big = files::read_all_limited(d / "big", 10);
    EXPECT_EQ(big.error(), files::kTooLargeText);
    // A system error such as ENOENT is not a misshapen file, so callers can tell the two apart by
    // the error text.
    EXPECT_FALSE(files::is_misshapen(files::os_error_text(ENOENT)));
    files::Stamp st;
    ASSERT_TRUE(files::read_all_limited(d / "big", 100, &st));
    EXPECT_EQ(st.size, 100u);
    EXPECT_TRUE(st.regular);
    EXPECT_EQ(files::stamp_of(d / "big"), st);
}

TEST(Files, AReplaceGoesThroughItsFolderAndLeavesOnlyTheFile) {
    qm::testing::TempDir tmp("qm_files_locked");
    const fs::path& d = tmp.path;
    files::Folder dir = files::Folder::open(d).value();
    files::Stamp st;
    ASSERT_TRUE(files::replace_in(dir, "a.json", "one", files::Durable::yes, &st));
    EXPECT_EQ(files::stamp_in(dir, "a.json"), st);
    EXPECT_EQ(files::stamp_of(d / "a.json"), st);
    // Nothing but the file itself is left, whatever the writes.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(files::replace_in(dir, "a.json", std::to_string(i)));
    std::size_t entries = 0;
    for (auto it = fs::directory_iterator(d); it != fs::directory_iterator(); ++it) ++entries;
    EXPECT_EQ(entries, 1u);
    // A sub-folder opened through the handle, made when asked, a link to a folder followed.
    ASSERT_TRUE(dir.open_sub("made", true));
    EXPECT_TRUE(fs::is_directory(d / "made"));
    fs::create_symlink(d / "made", d / "linked");
    files::Folder linked = dir.open_sub("linked", false).value();
    // Written through the link and read back through the real folder, which proves that the handle
    // refers to "made" itself.
    ASSERT_TRUE(files::replace_in(linked, "b", "x"));
    EXPECT_EQ(*files::read_all(d / "made" / "b"), "x");
    EXPECT_FALSE(dir.open_sub("missing", false));
}
