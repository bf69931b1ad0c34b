// Resumable verified downloads against the loopback server: ranges, restarts, cuts, refusals and
// every way the final check can fail.
#include <gtest/gtest.h>

#include "platform/os/download.h"
#include "setup/setup_fixtures.h"
#include "setup/release_server.h"

using namespace qm;
using namespace qm::test;

namespace {

// Tests compare the whole error text, so a cut connection reported as a mismatch, or the reverse,
// fails them.
const std::string stopped =
    "The download stopped. Check your internet connection and try again: it carries on where it stopped.";
const std::string damaged =
    "A downloaded file was damaged or not the right one, so it was thrown away. Please try again.";

// gtest builds a new fixture for each test, so the server's log, the folder and the partial file
// start empty every time. `dir` has to stay declared above `archive` and `part`, which are built
// from it.
class Download : public ::testing::Test {
protected:
    LoopServer server;
    TempDir dir;
    std::string data = random_bytes(3 * 1024 * 1024 + 17, 7);  // more than one 1 MiB buffer
    fs::path archive = dir / "downloads/app.zip";
    // Has to be the path that `net::partial_path(archive)` gives, because tests plant and inspect
    // the partial file here directly.
    fs::path part = dir / "downloads/app.part";

    // Size and digest come from `data`, not from the route, so a test can serve something else and
    // still ask for the right file.
    net::DownloadTarget target() const { return {server.url("/app.zip"), net::sha256_hex(data), data.size()}; }
    // Replaces the route but leaves the request log alone, so requests made before a second
    // `serve()` still count. With `ranges` false the server answers a range request with the whole
    // body.
    void serve(std::optional<std::size_t> cut = std::nullopt, bool ranges = true) {
        LoopServer::Route r;
        r.body = data;
        r.cut_at = cut;
        r.ranges = ranges;
        server.set("/app.zip", r);
    }
    // 3145745 * 4 / 10 gives 1258298 bytes, which is past the first 1 MiB, so reading the partial
    // file back takes more than one buffer.
    std::size_t forty() const { return data.size() * 4 / 10; }
};

}  // namespace

TEST_F(Download, WholeFileWithoutRange) {
    serve();
    std::vector<uint64_t> seen;
    Status s = net::download_verified(target(), archive, [&](uint64_t have) { seen.push_back(have); });
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(read_file(archive), data);
    EXPECT_FALSE(fs::exists(part));
    auto reqs = server.requests_for("/app.zip");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].range.has_value());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), data.size());
    // The values are unsigned, so progress that went backwards would wrap to a huge difference and
    // fail here too.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i] - seen[i - 1], 1u << 20);
}

TEST_F(Download, CutAtFortyPercentResumesWithTheRightRange) {
    serve(forty());
    EXPECT_EQ(net::download_verified(target(), archive).error(), stopped);
    EXPECT_EQ(fs::file_size(part), forty());
    EXPECT_EQ(read_file(part), data.substr(0, forty()));

    serve();
    std::vector<uint64_t> seen;
    Status s = net::download_verified(target(), archive, [&](uint64_t have) { seen.push_back(have); });
    ASSERT_TRUE(s.ok()) << s.error();
    auto reqs = server.requests_for("/app.zip");
    // The log still holds the request that was cut, so the resumed one is at index 1.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].range, "bytes=" + std::to_string(forty()) + "-");
    EXPECT_EQ(read_file(archive), data);
    // The partial file is read again first, so progress starts from what was on disk.
    ASSERT_FALSE(seen.empty());
    // min(1258298, 1048576) is 1048576: the first report comes after one buffer of the partial
    // file, not after all of it.
    EXPECT_EQ(seen.front(), std::min<uint64_t>(forty(), 1u << 20));
}

TEST_F(Download, WholeAnswerOnResumeStartsAgain) {
    write_file(part, data.substr(0, forty()));
    serve(std::nullopt, /*ranges=*/false);
    Status s = net::download_verified(target(), archive);
    ASSERT_TRUE(s.ok()) << s.error();
    // The range was asked for and not honoured. Appending the whole answer to the 1258298 bytes on
    // disk would give a file that is too long and has the wrong digest.
    EXPECT_TRUE(server.requests_for("/app.zip")[0].range.has_value());
    EXPECT_EQ(read_file(archive), data);
}

TEST_F(Download, WrongStartOnResumeWithWholeAnswerStillEndsRight) {
    // Garbage in the partial file is dropped when the server sends everything again.
    write_file(part, std::string(forty(), 'x'));
    serve(std::nullopt, false);
    ASSERT_TRUE(net::download_verified(target(), archive).ok());
    EXPECT_EQ(read_file(archive), data);
}

TEST_F(Download, PartialLongerThanTheSizeIsEmptiedFirst) {
    // Five bytes too many: no range could complete this file, so the request must go out without
    // one.
    write_file(part, data + "extra");
    serve();
    ASSERT_TRUE(net::download_verified(target(), archive).ok());
    auto reqs = server.requests_for("/app.zip");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].range.has_value());
    EXPECT_EQ(read_file(archive), data);
}

TEST_F(Download, CompletePartialNeedsNoRequest) {
    // No route is set up here. The empty log shows that the archive was made from the partial file
    // alone.
    write_file(part, data);
    ASSERT_TRUE(net::download_verified(target(), archive).ok());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(read_file(archive), data);

    std::string wrong = data;
    // One flipped bit keeps the length right, so only the digest can tell.
    wrong[5] ^= 1;
    write_file(part, wrong);
    EXPECT_EQ(net::download_verified(target(), archive).error(), damaged);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Download, DamagedOrMisnamedDigestsAreThrownAway) {
    serve();
    struct Case {
        const char* why;
        net::DownloadTarget target;
    };
    net::DownloadTarget flipped = target();
    // The server keeps sending good data; it is the expected digest that belongs to other bytes of
    // the same length.
    std::string other = data;
    other[data.size() / 2] ^= 0x40;
    flipped.sha256 = net::sha256_hex(other);
    net::DownloadTarget upper = target();
    // The digest is compared exactly, so the right value in capitals counts as a mismatch. The
    // cast to unsigned char is needed because `toupper` is undefined for negative values.
    for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const Case& c : {Case{"flipped byte", flipped}, Case{"upper-case digest", upper}}) {
        EXPECT_EQ(net::download_verified(c.target, archive).error(), damaged) << c.why;
        EXPECT_FALSE(fs::exists(part)) << c.why;
        EXPECT_FALSE(fs::exists(archive)) << c.why;
    }
}

// A server file longer than the list's size can never become the archive: the bytes go at once,
// the message is not the network one, and the next try starts from nothing instead of failing
// the same way over a partial file.
TEST_F(Download, MoreBytesThanTheListSaysIsAMismatchNotANetworkFailure) {
    // Body and surplus can arrive together, so the length has to be checked on the very first read
    // as well.
    const std::string small = "a small archive that arrives in one read";
    struct Case {
        const char* why;
        std::string body;         // what the server holds
        net::DownloadTarget want; // what the list says
        std::string partial;      // on disk before the try
    } cases[] = {
        {"whole answer longer than the list's size", data + std::string(4096, 'z'), target(), ""},
        {"list two bytes short", data, {server.url("/app.zip"), net::sha256_hex(data), data.size() - 2}, ""},
        {"small file in one read", small + "!!", {server.url("/app.zip"), net::sha256_hex(small), small.size()}, ""},
        {"resumed rest longer than the list's size", data + "zz", target(), data.substr(0, forty())},
    };
    for (const Case& c : cases) {
        fs::remove(part);
        if (!c.partial.empty()) write_file(part, c.partial);
        server.set_body("/app.zip", c.body);
        // Cleared for each case, so the two requests counted below are the two attempts of this
        // case.
        server.clear_log();
        // The second attempt finds what the first left behind. Had the partial file survived, it
        // would ask for a range and fail over the same bytes again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(net::download_verified(c.want, archive).error(), damaged) << c.why << " " << attempt;
            EXPECT_FALSE(fs::exists(part)) << c.why << " " << attempt;
            EXPECT_FALSE(fs::exists(archive)) << c.why << " " << attempt;
        }
        auto reqs = server.requests_for("/app.zip");
        ASSERT_EQ(reqs.size(), 2u) << c.why;
        EXPECT_EQ(reqs[0].range.has_value(), !c.partial.empty()) << c.why;
        EXPECT_FALSE(reqs[1].range.has_value()) << c.why << ": the second try starts clean";
    }
    // Exactly the list's size still passes.
    server.set_body("/app.zip", small);
    EXPECT_TRUE(net::download_verified({server.url("/app.zip"), net::sha256_hex(small), small.size()}, archive).ok());
}

TEST_F(Download, RefusedAnswersKeepThePartialFile) {
    // Written once for all three statuses, so each refusal must leave it intact for the next, and
    // the body "no" must never be added to it.
    write_file(part, data.substr(0, 100));
    for (int status : {404, 416, 500}) {
        server.set_body("/app.zip", "no", status);
        EXPECT_EQ(net::download_verified(target(), archive).error(),
                  "The download was refused (" + std::to_string(status) + ").");
        EXPECT_EQ(read_file(part), data.substr(0, 100));
    }
}

TEST_F(Download, AnOldArchiveIsReplacedOnlyByAVerifiedOne) {
    write_file(archive, "old archive");
    serve(forty());
    EXPECT_FALSE(net::download_verified(target(), archive).ok());
    EXPECT_EQ(read_file(archive), "old archive");
    // The cut try left its partial file, so this one completes it, and only then does the new
    // archive take the old one's place.
    serve();
    ASSERT_TRUE(net::download_verified(target(), archive).ok());
    EXPECT_EQ(read_file(archive), data);
}

TEST_F(Download, UnreachableServerAndUnwritableFolder) {
    int port;
    {
        // The inner scope closes this server, which leaves a port number where nothing is expected
        // to listen.
        LoopServer gone;
        port = gone.port();
    }
    net::DownloadTarget s = target();
    s.url = "http://127.0.0.1:" + std::to_string(port) + "/app.zip";
    EXPECT_EQ(net::download_verified(s, archive).error(), stopped);

    write_file(dir / "blocked", "a file where a folder should be");
    fs::path inside = dir / "blocked/app.zip";
    // `rfind` with position 0 tests only the start of the message, since the system's reason after
    // the colon varies.
    EXPECT_EQ(net::download_verified(target(), inside).error().rfind("Could not write " + inside.string() + ": ", 0), 0u);
}

TEST(DownloadAgent, TimeLimits) {
    net::DownloadAgent a = net::download_agent();
    EXPECT_EQ(a.connect_s, 30);
    EXPECT_EQ(a.stall_s, 60);
    EXPECT_EQ(net::partial_path("/x/downloads/python.zip"), fs::path("/x/downloads/python.part"));
}
