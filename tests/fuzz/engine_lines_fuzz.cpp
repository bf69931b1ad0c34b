// Fuzz entry for the engine's output lines: the bytes are what the engine wrote to its output.
// The reader hands on each line without its end, a line over the cap cut to its first part at a
// character boundary, stops at the first line that is not UTF-8, and the protocol's result is
// the last ERROR, else the last DONE. The splitter is also fed in small pieces with a small cap.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine_process.h"
#include "fuzz/fuzz_support.h"
#include "platform/os/text.h"

namespace {

using namespace qm;

// Without an unfinished UTF-8 sequence at the end.
std::string_view whole(std::string_view s) {
    for (std::size_t k = 1; k <= std::min<std::size_t>(4, s.size()); ++k) {
        auto c = static_cast<unsigned char>(s[s.size() - k]);
        if ((c & 0xC0) == 0x80) continue;
        std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > k ? s.substr(0, s.size() - k) : s;
    }
    return s;
}

// The lines as the reader should see them.
std::vector<std::string> expected_lines(std::string_view all, std::size_t cap) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t nl = all.find('\n', start);
        bool last = nl == std::string_view::npos;
        std::string_view l = all.substr(start, last ? std::string_view::npos : nl - start);
        if (l.size() > cap)
            l = whole(l.substr(0, cap));
        else if (!l.empty() && l.back() == '\r')
            l.remove_suffix(1);
        if (!text::is_valid_utf8(l)) break;
        out.emplace_back(l);
        if (last) break;
        start = nl + 1;
    }
    return out;
}

std::string shown(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return s;
}

void check_protocol(const std::vector<std::string>& lines) {
    std::vector<std::string> progress, want_progress;
    LineProtocol protocol([&](std::string text) { progress.push_back(std::move(text)); });
    std::optional<std::string> error, done;
    for (const std::string& l : lines) {
        protocol.line(l);
        std::size_t space = l.find(' ');
        if (space == std::string::npos) continue;
        std::string word = l.substr(0, space), rest = shown(l.substr(space + 1));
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view all = fuzz::bytes_of(data, size);
    // Through the descriptor reader, with the program's cap.
    static int fd = memfd_create("qm-fuzz-lines", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, 0) == 0 && pwrite(fd, all.data(), all.size(), 0) == ssize_t(all.size()) &&
        lseek(fd, 0, SEEK_SET) == 0) {
        std::vector<std::string> lines;
        read_lines(fd, [&](std::string_view l) { lines.emplace_back(l); });
        QM_FUZZ_CHECK(lines == expected_lines(all, engine_line_cap));
        check_protocol(lines);
    }
    // Through the splitter in pieces of a few sizes, with a cap small enough to be reached.
    std::size_t cap = 1 + size % 29;
    static const std::size_t pieces[] = {1, 7, 3, 64, 2, 5, 1000, 1};
    LineSplitter splitter(cap);
    std::vector<std::string> lines;
    auto keep = [&](std::string_view l) { lines.emplace_back(l); };
    std::size_t pos = 0;
    for (std::size_t k = size; pos < size; ++k) {
        std::size_t n = std::min(pieces[k % 8], size - pos);
        if (!splitter.feed(all.substr(pos, n), keep)) break;
        pos += n;
    }
    splitter.finish(keep);
    QM_FUZZ_CHECK(lines == expected_lines(all, cap));
    return 0;
}
