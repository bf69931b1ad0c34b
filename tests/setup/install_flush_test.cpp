// The order in which an install reaches the disk: the test binary stands in for fsync, syncfs and
// rename (passing each call on) and keeps a log of them, so the tests can see that every file a marker
// vouches for was flushed before the marker was moved into place.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "setup/install_run.h"
#include "setup/signed_release.h"
#include "setup/update_list.h"

using namespace qm;
using namespace qm::test;

namespace {

std::mutex log_mutex;
std::vector<std::string> disk_log;
std::atomic<bool> logging{false};

std::string fd_path(int fd) {
    char link[64], buf[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("?");
}

void note(std::string line) {
    if (!logging) return;
    std::lock_guard lock(log_mutex);
    disk_log.push_back(std::move(line));
}

}  // namespace

extern "C" int fsync(int fd) {
    static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    note("sync " + fd_path(fd));
    return real(fd);
}

extern "C" int syncfs(int fd) {
    static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "syncfs"));
    note("syncfs " + fd_path(fd));
    return real(fd);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    static auto real = reinterpret_cast<int (*)(int, const char*, int, const char*)>(::dlsym(RTLD_NEXT, "renameat"));
    auto at = [](int dir, const char* name) { return name[0] == '/' ? std::string(name) : fd_path(dir) + "/" + name; };
    note("rename " + at(from_dir, from) + " -> " + at(to_dir, to));
    return real(from_dir, from, to_dir, to);
}

extern "C" int rename(const char* from, const char* to) noexcept {
    static auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
    note("rename " + std::string(from) + " -> " + to);
    return real(from, to);
}

namespace {

class DiskOrder : public ::testing::Test {
protected:
    Release rel;
    TempDir tmp;
    fs::path dir;

    void SetUp() override {
        fs::create_directories(tmp / "Quillmoor");
        dir = fs::canonical(tmp / "Quillmoor");  // as /proc names the descriptors
        write_file(tmp / "build/Quillmoor", "#!/bin/sh\n");
        std::lock_guard lock(log_mutex);
        disk_log.clear();
        logging = true;
    }
    void TearDown() override { logging = false; }

    std::vector<std::string> log() {
        std::lock_guard lock(log_mutex);
        return disk_log;
    }
    // The first line equal to `line` (or only beginning with it), or the log's length.
    static std::size_t find(const std::vector<std::string>& log, const std::string& line, std::size_t from = 0,
                            bool prefix = false) {
        for (std::size_t i = from; i < log.size(); ++i)
            if (prefix ? log[i].rfind(line, 0) == 0 : log[i] == line) return i;
        return log.size();
    }
    // The start of the marker's temporary names: "<folder>/.<name>.quillmoor-".
    static std::string temp_of(const fs::path& marker) {
        return (marker.parent_path() / ("." + marker.filename().string() + ".quillmoor-")).string();
    }
    // The marker's move into place: "rename <its temporary> -> <marker>".
    static std::size_t marker_move(const std::vector<std::string>& log, const fs::path& marker) {
        for (std::size_t i = 0; i < log.size(); ++i)
            if (log[i].starts_with("rename " + temp_of(marker)) && log[i].ends_with(" -> " + marker.string()))
                return i;
        return log.size();
    }
};

}  // namespace

TEST_F(DiskOrder, EveryPartIsOnTheDiskBeforeItsMarker) {
    rel.standard("0.2.0");
    InstallDeps d;
    d.key_hex = rel.key.public_hex();
    d.exe_path = [p = tmp / "build/Quillmoor"] { return Result<fs::path>(p); };
    d.shot_mode = [] { return true; };
    auto [tx, rx] = make_channel<SetupEvent>();
    Status s = run_install(rel.server.base(), dir, true, false, InstallSink{tx, {}}, d);
    ASSERT_TRUE(s.ok()) << s.error();
    std::vector<std::string> lines = log();
    const fs::path runtime = dir / "runtime";

    std::size_t first_marker = lines.size();
    for (const Item& part : rel.manifest.parts) {
        const fs::path marker = part_marker_path(dir, part.name);
        const fs::path fresh = runtime / (part.name + ".new");
        std::size_t m = marker_move(lines, marker);
        ASSERT_LT(m, lines.size()) << part.name << ": the marker was not moved into place";
        first_marker = std::min(first_marker, m);
        // The unpacked files were moved into their places, then their file system flushed.
        std::size_t flushed = find(lines, "syncfs " + fresh.string());
        ASSERT_LT(flushed, m) << part.name << ": the unpacked files were not flushed";
        for (const fs::path& f : {fresh / "README", fresh / "bin" / part.name}) {
            std::size_t placed = find(lines, "rename " + f.string() + ".qm-unpack -> " + f.string());
            EXPECT_LT(placed, flushed) << part.name << ": " << f;
        }
        // The part's folder is moved into place and that move flushed, then the marker written.
        std::size_t moved = find(lines, "rename " + fresh.string() + " -> " + (runtime / part.name).string());
        ASSERT_LT(moved, m) << part.name;
        std::size_t runtime_synced = find(lines, "sync " + runtime.string(), moved);
        EXPECT_LT(runtime_synced, m) << part.name;
        EXPECT_LT(find(lines, "sync " + temp_of(marker), 0, true), m) << part.name << ": the marker's text";
        EXPECT_LT(m, find(lines, "sync " + runtime.string(), m + 1)) << part.name << ": the marker's folder";
    }
    // The app's files come before every marker too.
    std::size_t app_placed = find(lines, "rename " + (dir / "engine/lib/helper.py").string() + ".qm-unpack", 0, true);
    std::size_t app_flushed = find(lines, "syncfs " + dir.string(), app_placed);
    EXPECT_LT(app_placed, app_flushed);
    EXPECT_LT(app_flushed, first_marker);
}

TEST_F(DiskOrder, TheStagedUpdateIsOnTheDiskBeforeItsReadyMarker) {
    rel.standard("0.3.0");
    UpdaterOptions o;
    o.key_hex = rel.key.public_hex();
    ASSERT_EQ(run_updater(rel.server.base(), dir, o), (UpdateNotice{"0.3.0"}));
    std::vector<std::string> lines = log();
    const fs::path staging = dir / "update";
    std::size_t m = marker_move(lines, staging / "ready");
    ASSERT_LT(m, lines.size());
    std::size_t flushed = find(lines, "syncfs " + staging.string());
    EXPECT_LT(flushed, m);
    for (const char* f : {"Quillmoor", "engine/engine.py", "engine/lib/helper.py"}) {
        fs::path p = staging / f;
        EXPECT_LT(find(lines, "rename " + p.string() + ".qm-unpack -> " + p.string()), flushed) << f;
    }
}
