// A disk that runs full on request, for the tests of file writers: a small tmpfs that fill() packs
// to the last byte, or, where this process may not mount, a limit on the size of the files it
// writes (the write then fails with "File too large" instead of "No space left on device").
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace qm::testing {

class SmallDisk {
public:
    SmallDisk() {
        mounted_ = ::mount("tmpfs", dir_.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0755") == 0;
    }
    // The folder itself goes with dir_, once the disk is off it.
    ~SmallDisk() {
        release();
        std::error_code ec;
        if (mounted_) {
            for (const auto& e : std::filesystem::directory_iterator(dir_.path, ec))
                std::filesystem::remove_all(e.path(), ec);
            ::umount2(dir_.path.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::filesystem::path& dir() const { return dir_.path; }
    bool mounted() const { return mounted_; }

    // From now on every write of new bytes fails; files already there stay as they are.
    void fill() {
        if (full_) return;
        full_ = true;
        if (mounted_) {
            int fd = ::open((dir_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            static const char block[4096] = {};
            while (fd >= 0 && ::write(fd, block, sizeof block) > 0) {
            }
            // The last partial block.
            while (fd >= 0 && ::write(fd, block, 1) > 0) {
            }
            if (fd >= 0) ::close(fd);
            return;
        }
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit tiny = saved_;
        tiny.rlim_cur = 1;
        ::setrlimit(RLIMIT_FSIZE, &tiny);
    }

    // Room again.
    void release() {
        if (!full_) return;
        full_ = false;
        if (mounted_) {
            ::unlink((dir_ / ".filler").c_str());
            return;
        }
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_handler_);
    }

private:
    TempDir dir_{"qm-disk"};
    bool mounted_ = false;
    bool full_ = false;
    rlimit saved_{};
    sighandler_t old_handler_ = SIG_DFL;
};

}  // namespace qm::testing
