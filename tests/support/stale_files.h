// Files that writers left behind: a process id that is gone, file times set back, and another
// process holding a file as a running copy of the program does.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace qm::testing {

// The id of a process that is gone: a child that has been reaped.
inline pid_t gone_pid() {
    pid_t p = ::fork();
    if (p == 0) ::_exit(0);
    ::waitpid(p, nullptr, 0);
    return p;
}

// Sets the file's (or link's) time of last writing `ago` back.
inline void written_ago(const std::filesystem::path& p, std::chrono::seconds ago) {
    timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= ago.count();
    t[1] = t[0];
    ::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

// Another process holding a file as a running copy of the program holds its layers file.
struct OtherHolder {
    pid_t pid = -1;
    int release = -1;
    explicit OtherHolder(const std::filesystem::path& p) {
        int ready[2], done[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(done), 0);
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            int fd = ::open(p.c_str(), O_RDONLY);
            char c = ::flock(fd, LOCK_SH) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(done[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        char c = 0;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        EXPECT_EQ(c, 'y');
        ::close(ready[0]);
        release = done[1];
    }
    ~OtherHolder() {
        ::close(release);
        ::waitpid(pid, nullptr, 0);
    }
};

}  // namespace qm::testing
