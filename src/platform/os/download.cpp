// GETs over libcurl and the resumable, verified archive download.
#include "platform/os/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/files.h"

namespace qm::net {

namespace {

// Runs libcurl's process-wide setup once, even when several threads ask for their first handle
// together.
void curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Sockets are made close-on-exec, so programs started meanwhile do not inherit them.
curl_socket_t open_cloexec_socket(void*, curlsocktype, struct curl_sockaddr* a) {
    // The flag goes in with the socket call itself; setting it afterwards would leave a moment in
    // which another thread could start a program.
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// Sets what all requests here share; callers add their time limits and write callback. The result
// is empty when libcurl gives no handle, so test it before use.
CurlPtr new_handle(const std::string& url) {
    curl_once();
    CurlPtr c(curl_easy_init());
    if (!c) return c;
    curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.get(), CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
    // The first list bounds the address asked for, the second the addresses a redirect leads to.
    curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 5L);
    // No content decoding: the digest covers the bytes exactly as published.
    return c;
}

void apply_agent(CURL* c, const DownloadAgent& a) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, a.connect_s);
    // No overall limit; a transfer that moves no byte for stall_s seconds (waiting for the head
    // or within the body) fails.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, a.stall_s);
}

struct TextSink {
    std::string body;
    std::size_t limit = 0;
    bool overflow = false;
};

// Any return other than the piece's length makes libcurl stop with a write error. A body of
// exactly limit bytes passes; with limit 1000000 and 990000 bytes held, a piece of 16384 is
// refused whole and the body stays at 990000.
size_t text_write(char* p, size_t sz, size_t n, void* user) {
    auto* s = static_cast<TextSink*>(user);
    size_t len = sz * n;
    if (s->body.size() + len > s->limit) {
        s->overflow = true;
        return 0;  // stops the transfer
    }
    s->body.append(p, len);
    return len;
}

std::string curl_text(CURLcode rc, const char* errbuf) {
    if (errbuf && errbuf[0]) {
        std::string t = errbuf;
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        return t;
    }
    return curl_easy_strerror(rc);
}

class Sha256 {
public:
    Sha256() { reset(); }
    void reset() { crypto_hash_sha256_init(&state_); }
    void update(const void* p, std::size_t n) {
        crypto_hash_sha256_update(&state_, static_cast<const unsigned char*>(p), n);
    }
    std::string hex() {
        unsigned char out[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&state_, out);
        static const char* digits = "0123456789abcdef";
        std::string s;
        s.reserve(sizeof out * 2);
        for (unsigned char b : out) {
            s.push_back(digits[b >> 4]);
            s.push_back(digits[b & 15]);
        }
        return s;
    }

private:
    crypto_hash_sha256_state state_{};
};

// write may take fewer bytes than asked, so this goes on from where it stopped. EINTR is retried;
// other errors go to err.
bool write_fd_all(int fd, const char* p, std::size_t n, int& err) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

constexpr std::size_t buffer_size = 1 << 20;

// The digest of a stream, worked out on a thread of its own so that hashing overlaps the network
// instead of adding to it. Bytes are handed over whole buffers at a time and hashed in order; the
// thread is woken for a batch of them, not for each, as every wake-up costs.
class StreamDigest {
public:
    // When no thread starts, worker_ stays unjoinable, and add() takes that as the sign to hash
    // directly.
    StreamDigest() {
        try {
            worker_ = std::thread([this] { run(); });
        } catch (...) {
            // No thread to be had: hash on the caller's thread instead.
        }
    }
    ~StreamDigest() {
        {
            // Set under the lock, so the worker cannot miss it between testing its condition and
            // going to sleep. Pieces still queued are hashed before the thread ends.
            std::lock_guard lock(m_);
            stop_ = true;
        }
        work_.notify_one();
        if (worker_.joinable()) worker_.join();
    }
    StreamDigest(const StreamDigest&) = delete;
    StreamDigest& operator=(const StreamDigest&) = delete;

    // Takes the first `used` bytes of `chunk`; `chunk` becomes a free buffer of buffer_size.
    void add(std::vector<char>& chunk, std::size_t used) {
        if (!worker_.joinable()) {
            sha_.update(chunk.data(), used);
            return;
        }
        std::unique_lock lock(m_);
        // A bounded number of buffers ahead, so memory stays bounded on a slow processor.
        room_.wait(lock, [&] { return queue_.size() < kAhead; });
        // The move hands over the storage without copying, so chunk needs another buffer. Hashed
        // buffers come back through free_; at most 18 exist: 16 queued, one being hashed and one
        // with the caller.
        queue_.push_back({std::move(chunk), used});
        if (free_.empty()) {
            chunk = std::vector<char>(buffer_size);
        } else {
            chunk = std::move(free_.back());
            free_.pop_back();
        }
        // Equality is enough: a sleeping worker is woken as the eighth piece arrives, and one
        // already awake goes on until the queue is empty.
        if (queue_.size() == kBatch) work_.notify_one();
    }
    // The worker uses sha_ without the lock, so it may be touched here only after idle() has seen
    // the queue empty and no piece in progress. hex() relies on the same wait.
    void reset() {
        idle();
        sha_.reset();
    }
    std::string hex() {
        idle();
        return sha_.hex();
    }

private:
    static constexpr std::size_t kBatch = 8, kAhead = 16;
    struct Piece {
        std::vector<char> bytes;
        std::size_t used;
    };

    // Waits until every piece handed over is hashed.
    void idle() {
        std::unique_lock lock(m_);
        // Lets the worker start on fewer than kBatch pieces; without it, a last batch of three
        // would lie in the queue and this wait would not end.
        draining_ = true;
        work_.notify_one();
        room_.wait(lock, [&] { return queue_.empty() && !busy_; });
        draining_ = false;
    }

    void run() {
        std::unique_lock lock(m_);
        for (;;) {
            work_.wait(lock, [&] { return stop_ || queue_.size() >= kBatch || (draining_ && !queue_.empty()); });
            if (queue_.empty()) return;  // stopping
            while (!queue_.empty()) {
                Piece piece = std::move(queue_.front());
                queue_.pop_front();
                // The piece has left the queue but is not hashed yet; busy_ keeps idle() waiting
                // through that gap.
                busy_ = true;
                lock.unlock();
                sha_.update(piece.bytes.data(), piece.used);
                lock.lock();
                busy_ = false;
                free_.push_back(std::move(piece.bytes));
                room_.notify_all();
            }
        }
    }

    Sha256 sha_;
    std::mutex m_;
    std::condition_variable work_, room_;
    std::deque<Piece> queue_;
    std::vector<std::vector<char>> free_;
    bool busy_ = false;
    bool draining_ = false;
    bool stop_ = false;
    std::thread worker_;
};

// The state of one download while the body streams in.
struct Stream {
    int fd = -1;
    CURL* curl = nullptr;
    // Bytes on disk that were also handed to the digest; the bytes counted by used are in neither
    // yet.
    uint64_t have = 0;
    uint64_t size = 0;      // the list's length of the archive
    StreamDigest digest;
    std::vector<char> buf;
    std::size_t used = 0;
    const std::function<void(uint64_t)>* progress = nullptr;
    bool started = false;   // the status was looked at
    long status = 0;
    int write_err = 0;      // errno of a failed local write
    bool refused = false;   // a status other than 200 or 206
    bool overflow = false;  // the file would grow past the list's size

    // Starts again at byte 0. The lseek is needed because ftruncate leaves the file offset where
    // it was, and the next write would leave a gap of zeros before it.
    bool restart() {
        have = 0;
        digest.reset();
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
            write_err = errno;
            return false;
        }
        return true;
    }

    // Writes before handing the buffer to the digest, because add() may swap buf for another one.
    // have goes up only after a complete write, so progress counts bytes the file took.
    bool flush() {
        if (used == 0) return true;
        int err = 0;
        if (!write_fd_all(fd, buf.data(), used, err)) {
            write_err = err;
            return false;
        }
        digest.add(buf, used);
        have += used;
        used = 0;
        if (progress && *progress) (*progress)(have);
        return true;
    }
};

// Decides what happens to the bytes already there. With 206 the server goes on from the requested
// offset, so they stay; with 200 it sends the whole archive, so they are dropped. False comes with
// either refused or write_err set, which tells the caller the cause.
bool begin_body(Stream& s) {
    s.started = true;
    curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &s.status);
    if (s.status == 200) return s.restart();
    if (s.status == 206) return true;
    s.refused = true;
    return false;
}

size_t stream_write(char* p, size_t sz, size_t n, void* user) {
    auto* s = static_cast<Stream*>(user);
    size_t len = sz * n;
    if (!s->started && !begin_body(*s)) return 0;
    // What is on disk plus this answer so far: more than the list's size cannot be the archive.
    if (s->have + s->used + len > s->size) {
        s->overflow = true;
        return 0;
    }
    while (len > 0) {
        // A piece can straddle the end of the buffer. With 1040000 of 1048576 bytes used, a piece
        // of 16384 is split: 8576 fill the buffer, it is flushed, and the other 7808 start the
        // next one.
        size_t take = std::min(len, s->buf.size() - s->used);
        std::memcpy(s->buf.data() + s->used, p, take);
        s->used += take;
        p += take;
        len -= take;
        if (s->used == s->buf.size() && !s->flush()) return 0;
    }
    return sz * n;
}

}  // namespace

DownloadAgent download_agent() { return DownloadAgent{}; }

HttpGet agent_get(const std::string& url, const DownloadAgent& agent, std::size_t limit) {
    HttpGet out;
    CurlPtr c = new_handle(url);
    if (!c) {
        out.error = "The HTTP client could not start.";
        return out;
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    TextSink sink;
    sink.limit = limit;
    apply_agent(c.get(), agent);
    curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, text_write);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(c.get());
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &out.status);
    out.answered = out.status != 0;
    // Tested before rc, because the refused write makes rc an error too, with a text that would
    // not mention the limit.
    if (sink.overflow)
        out.error = "The answer is larger than " + std::to_string(limit) + " bytes.";
    else if (rc != CURLE_OK)
        out.error = curl_text(rc, errbuf);
    out.body = std::move(sink.body);
    return out;
}

// An error result means that no status arrived. If the head came but the body failed or was too
// long, the status is returned with an empty body, so a cut-off body is not taken for a whole one.
Result<ServiceAnswer> service_get(const std::string& base_url, const std::string& path) {
    CurlPtr c = new_handle(base_url + path);
    if (!c) return Err{unreachable_text};
    TextSink sink;
    sink.limit = 1000000;
    SlistPtr headers(curl_slist_append(nullptr, "X-App-Version: 0.2.0"));
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, text_write);
    curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(c.get());
    ServiceAnswer a;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &a.status);
    if (a.status == 0) return Err{unreachable_text};
    if (rc == CURLE_OK && !sink.overflow) a.body = std::move(sink.body);
    return a;
}

std::string write_error(const fs::path& archive, const std::string& os_text) {
    return "Could not write " + archive.string() + ": " + os_text;
}
std::string download_request_failed() {
    return "The download stopped. Check your internet connection and try again: it carries on where it stopped.";
}
std::string download_read_failed() { return download_request_failed(); }
std::string damaged_download() {
    return "A downloaded file was damaged or not the right one, so it was thrown away. Please try again.";
}

fs::path partial_path(const fs::path& archive) {
    fs::path p = archive;
    p.replace_extension("part");
    return p;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes.data(), bytes.size());
    return h.hex();
}

// Hashes what the partial file holds, fetches the rest if the length is not yet right, then checks
// length and digest and renames. A broken connection or a refused status keeps the partial file
// for the next call; too many bytes or a wrong digest delete it.
Status download_verified(const DownloadTarget& target, const fs::path& archive,
                         const std::function<void(uint64_t)>& progress) {
    auto fail_os = [&](int e) { return Status(Err{write_error(archive, files::os_error_text(e))}); };
    if (archive.has_parent_path()) {
        Status made = files::make_dirs(archive.parent_path());
        if (!made) return Err{write_error(archive, made.error())};
    }
    fs::path part = partial_path(archive);
    Stream s;
    s.fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (s.fd < 0) return fail_os(errno);
    struct FdCloser {
        // A reference, so that setting s.fd to -1 after an explicit close also disarms this one.
        int& fd;
        ~FdCloser() {
            if (fd >= 0) ::close(fd);
        }
    } closer{s.fd};
    s.buf.assign(buffer_size, 0);
    s.progress = &progress;

    // Rebuild the digest of what is already there.
    for (;;) {
        // Reading to the end also leaves the file offset there, so a resumed body is appended
        // without a seek.
        ssize_t n = ::read(s.fd, s.buf.data(), s.buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) break;
        s.digest.add(s.buf, static_cast<std::size_t>(n));
        s.have += static_cast<uint64_t>(n);
        if (progress) progress(s.have);
    }
    if (s.have > target.size && !s.restart()) return fail_os(s.write_err);

    // A partial file of the full length needs no request and goes straight to the digest check.
    if (s.have != target.size) {
        CurlPtr c = new_handle(target.url);
        if (!c) return Err{download_request_failed()};
        s.curl = c.get();
        s.size = target.size;
        SlistPtr headers;
        if (s.have > 0) {
            // With 3000000 bytes there, this asks for bytes=3000000-, the first missing byte
            // onwards, as offsets count from 0.
            std::string range = "Range: bytes=" + std::to_string(s.have) + "-";
            headers.reset(curl_slist_append(nullptr, range.c_str()));
            curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
        }
        apply_agent(c.get(), download_agent());
        curl_easy_setopt(c.get(), CURLOPT_BUFFERSIZE, 512L * 1024);
        curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, stream_write);
        curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &s);
        CURLcode rc = curl_easy_perform(c.get());
        // These three tests come before rc: each cause makes stream_write return 0, so rc would
        // only say that writing failed.
        if (s.write_err) return fail_os(s.write_err);
        if (s.refused) return Err{"The download was refused (" + std::to_string(s.status) + ")."};
        if (s.overflow) {
            // Not a network failure: these bytes can never become the archive the list names,
            // so they go and the next try starts clean.
            ::close(s.fd);
            s.fd = -1;
            ::unlink(part.c_str());
            return Err{damaged_download()};
        }
        if (!s.started) {
            long status = 0;
            curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
            if (status == 0) return Err{download_request_failed()};
            // An answer without a body still decides by its status.
            if (!begin_body(s)) {
                if (s.write_err) return fail_os(s.write_err);
                return Err{"The download was refused (" + std::to_string(s.status) + ")."};
            }
        }
        // Keep every byte that arrived, even when the connection broke.
        if (!s.flush()) return fail_os(s.write_err);
        if (rc != CURLE_OK) return Err{download_read_failed()};
    }

    // Closing can bring up a delayed write error, so its result counts before the file takes the
    // archive's name.
    if (::close(s.fd) != 0) {
        s.fd = -1;
        return fail_os(errno);
    }
    s.fd = -1;
    std::string got = s.digest.hex();
    // The length can still be short here, when the answer ended early but in good order; that
    // counts as damage too.
    if (s.have != target.size || got != target.sha256) {
        ::unlink(part.c_str());
        return Err{damaged_download()};
    }
    ::unlink(archive.c_str());
    if (::rename(part.c_str(), archive.c_str()) != 0) return fail_os(errno);
    return ok_status();
}

}  // namespace qm::net
