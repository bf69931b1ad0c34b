// Whole-file helpers: the ".part then rename" replacement keeps the old file on failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "platform/files.h"

using namespace qm;
namespace fs = std::filesystem;

namespace {
// Runs the whole-file helpers on real files in a scratch folder below the system's temporary
// directory. The folder name joins a label for the test and the process id; whatever an earlier
// run left there is removed first, so a test starts empty, and it removes the folder again at its
// end. The expected failures are provoked with folders, missing names and a size limit.
fs::path fresh_dir(const char* name) {
    fs::path d = fs::temp_directory_path() / (std::string("qm_files_") + name + "_" + std::to_string(getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}
}  // namespace

TEST(Files, ReplaceViaPartWritesAndReplaces) {
    fs::path d = fresh_dir("replace");
    fs::path f = d / "edit.json";
    ASSERT_TRUE(files::replace_via_part(f, "one").ok());
    ASSERT_TRUE(files::replace_via_part(f, "two").ok());
    EXPECT_EQ(*files::read_all(f), "two");
    EXPECT_FALSE(fs::exists(d / "edit.json.part"));
    fs::remove_all(d);
}

TEST(Files, FailedMoveLeavesTheOldFileWhole) {
    fs::path d = fresh_dir("fail");
    fs::path f = d / "edit.json";
    ASSERT_TRUE(files::write_all(f, "old").ok());
    // A folder in place of the ".part" file makes the write fail before any move.
    fs::create_directories(d / "edit.json.part");
    // The write fails on the blocked temporary, before edit.json is touched, so the old content
    // has to be there afterwards.
    EXPECT_FALSE(files::replace_via_part(f, "new").ok());
    EXPECT_EQ(*files::read_all(f), "old");
    fs::remove_all(d);
}

TEST(Files, ReadErrorsAndLimits) {
    fs::path d = fresh_dir("read");
    EXPECT_FALSE(files::read_all(d / "missing").ok());
    EXPECT_FALSE(files::read_all(d).ok());
    ASSERT_TRUE(files::write_all(d / "big", std::string(100, 'x')).ok());
    // The limit is inclusive: 100 bytes are refused at 99 and read at 100.
    EXPECT_FALSE(files::read_all_limited(d / "big", 99).ok());
    EXPECT_EQ(files::read_all_limited(d / "big", 100)->size(), 100u);
    // A regular file cannot be the parent of a folder, so this fails.
    EXPECT_FALSE(files::make_dirs(d / "big" / "sub").ok());
    fs::remove_all(d);
}
