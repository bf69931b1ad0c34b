// Every file that holds the user's work or choices survives a full disk: the write fails, the old
// file stays whole and no temporary is left behind; once there is room again the write goes through.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "account/legal.h"
#include "browser/thumbs.h"
#include "model/edit.h"
#include "model/edit_file.h"
#include "model/paths.h"
#include "model/session.h"
#include "platform/os/files.h"
#include "workspace/workspace.h"
#include "workspace/export_queue.h"
#include "support/small_disk.h"

namespace qm {
namespace {

std::set<fs::path> files_under(const fs::path& dir) {
    std::set<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename() != ".filler") out.insert(it->path());
    return out;
}

std::string read(const fs::path& p) {
    Result<std::string> r = files::read_all(p);
    return r ? *r : std::string("<missing>");
}

struct Writer {
    const char* name;
    fs::path file;
    // Writes version n of the file (its bytes grow with n); whether the writer said it succeeded.
    std::function<bool(int)> write;
};

TEST(UserFiles, FullDiskKeepsTheOldContentOfEveryFile) {
    testing::SmallDisk disk;
    ASSERT_FALSE(disk.dir().empty());
    const fs::path data = disk.dir() / "data";
    const fs::path photo = disk.dir() / "shoot" / "a.jpg";
    ASSERT_TRUE(files::make_dirs(photo.parent_path()));
    ASSERT_TRUE(files::write_all(photo, "photo"));
    const PhotoPaths paths = photo_paths(photo);

    auto edit_with = [](int n) {
        Edit e;
        for (int i = 0; i < n * 20; ++i) e.lights.push_back(default_light());
        return e;
    };
    std::vector<Writer> writers{
        {"edit.json", paths.work / "edit.json", [&](int n) { return save_edit(paths, edit_with(n)).ok(); }},
        {"session.json", data / "session.json",
         [&](int n) {
             Session s;
             s.photos.assign(n * 40, photo.string());
             return save_session_to(data, s).ok();
         }},
        {"settings.json", data / "settings.json",
         [&](int n) {
             Settings s;
             s.pinned.assign(n * 40, "/home/u/Pictures/holidays");
             save_settings_to(data, s);
             return true;
         }},
        {"agreed.json", data / "agreed.json",
         [&](int n) { return save_agreed_to(data, Agreed{std::string(n * 3000, 't'), "1", 1}).ok(); }},
        {"thumbnail cache", data / "thumbs" / "0123456789abcdef.jpg",
         [&](int n) { return write_cache_file(data / "thumbs" / "0123456789abcdef.jpg", std::string(n * 5000, 'j')).ok(); }},
    };

    for (Writer& w : writers) {
        SCOPED_TRACE(w.name);
        ASSERT_TRUE(w.write(1));
        const std::string old = read(w.file);
        ASSERT_NE(old, "<missing>");
        const std::set<fs::path> before = files_under(disk.dir());

        disk.fill();
        bool ok = w.write(2);
        disk.release();
        if (std::string(w.name) != "settings.json") {
            EXPECT_FALSE(ok);  // settings errors are not reported
        }
        EXPECT_EQ(read(w.file), old);
        EXPECT_EQ(files_under(disk.dir()), before);

        ASSERT_TRUE(w.write(2));
        EXPECT_NE(read(w.file), old);
    }

    // The layers file of an export is new each time: a full disk leaves none, not even an empty one.
    const std::set<fs::path> before = files_under(disk.dir());
    disk.fill();
    Result<fs::path> layers = write_layers_file(paths.work, 1000, std::string(20000, 'L'));
    disk.release();
    EXPECT_FALSE(layers);
    EXPECT_EQ(files_under(disk.dir()), before);
    layers = write_layers_file(paths.work, 1000, std::string(20000, 'L'));
    ASSERT_TRUE(layers);
    EXPECT_EQ(read(*layers), std::string(20000, 'L'));
}

}  // namespace
}  // namespace qm
