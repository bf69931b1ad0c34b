// The process table as the program reads it while other processes come and go.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/os/process.h"

namespace qm {
namespace {

TEST(Processes, AProcessThatEndsBetweenTheOpenAndTheReadOfItsFileIsLeftOut) {
    // The stream library throws when such a read fails; the listing reads with plain calls.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string path = "/proc/" + std::to_string(child) + "/stat";
    const int live = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int gone = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_GE(gone, 0);
    auto text = process::read_opened_proc_file(live);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind(std::to_string(child) + " (", 0), 0u) << *text;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::optional<std::string> after;
    EXPECT_NO_THROW(after = process::read_opened_proc_file(gone));
    EXPECT_FALSE(after);
    ::close(live);
    ::close(gone);
    // The listing itself still reads this process.
    bool self = false;
    for (const auto& e : process::list_processes()) self = self || e.pid == ::getpid();
    EXPECT_TRUE(self);
}

}  // namespace
}  // namespace qm
