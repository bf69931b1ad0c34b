// Fuzz entry for the engine's output lines: the bytes are what the engine wrote to its output.
// The reader hands on each line without its end, stops at the first line that is not UTF-8,
// and the protocol's result is the last ERROR, else the last DONE.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/runner.h"
#include "fuzz/fuzz_support.h"
#include "platform/text.h"

namespace {

using namespace qm;

// The lines as the reader should see them.
std::vector<std::string> expected_lines(std::string_view all) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t nl = all.find('\n', start);
        bool last = nl == std::string_view::npos;
        std::string_view l = all.substr(start, last ? std::string_view::npos : nl - start);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (!text::is_valid_utf8(l)) break;
        out.emplace_back(l);
        if (last) break;
        start = nl + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = memfd_create("qm-fuzz-lines", MFD_CLOEXEC);
    std::string_view all = fuzz::bytes_of(data, size);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, all.data(), all.size(), 0) != ssize_t(all.size()) ||
        lseek(fd, 0, SEEK_SET) != 0)
        return 0;
    std::vector<std::string> progress, lines;
    LineProtocol protocol([&](std::string text) { progress.push_back(std::move(text)); });
    read_lines(fd, [&](std::string_view l) {
        lines.emplace_back(l);
        protocol.line(l);
    });
    QM_FUZZ_CHECK(lines == expected_lines(all));
    std::vector<std::string> want_progress;
    std::optional<std::string> error, done;
    for (const std::string& l : lines) {
        std::size_t space = l.find(' ');
        if (space == std::string::npos) continue;
        std::string word = l.substr(0, space), rest = l.substr(space + 1);
        if (word == "PROGRESS") want_progress.push_back(rest);
        if (word == "ERROR") error = rest;
        if (word == "DONE") done = rest;
    }
    QM_FUZZ_CHECK(progress == want_progress);
    Result<std::string> r = protocol.result();
    if (error)
        QM_FUZZ_CHECK(!r && r.error() == *error);
    else if (done)
        QM_FUZZ_CHECK(r && *r == *done);
    else
        QM_FUZZ_CHECK(!r && r.error() == engine_stopped_text);
    return 0;
}
