// Browser sign-in: PKCE, the loopback listener and the code exchange.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "account/client.h"
#include "platform/os/fd.h"
#include "platform/os/text.h"
#include "account/service.h"

namespace qm {

namespace {

// Signs the user in through the browser and delivers the account key. sign_in_with_browser listens
// on a loopback port, opens the connect page with that port and a hash of a random verifier, and
// waits for the browser to return with a code. It then posts the code with the verifier itself to
// get the key, which ties the exchange to this attempt. sign_in_thread runs this in the
// background, stores the key and reports through events. The shared generation number is how a
// newer attempt or a cancel stops an older one.
std::string os_text(int err) { return std::strerror(err); }

std::string b64url(const unsigned char* data, std::size_t n) {
    // The encoded length counts the closing NUL that sodium writes, and the resize below removes
    // it: 32 bytes need 44 places and give 43 characters.
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), data, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool utf8_lead(unsigned char c) { return (c & 0xC0) != 0x80; }

void write_all_socket(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // MSG_NOSIGNAL turns a connection closed by the browser into an error return; without it
        // SIGPIPE could end the program.
        ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// The account key from the exchange answer, or nothing.
std::optional<std::string> exchange_code(const std::string& base, const std::string& code, const std::string& verifier) {
    json::Writer w(false);
    w.begin_object();
    w.key("code");
    w.string(code);
    w.key("verifier");
    w.string(verifier);
    w.end_object();
    ApiAnswer answer = api_post(base, "/api/connect/token", w.take(), std::nullopt);
    // Every failure gives nothing, and the caller then keeps listening until its deadline.
    if (!answer || answer->status != 200) return std::nullopt;
    Result<json::Value> v = json::parse(answer->body);
    if (!v || !v->object()) return std::nullopt;
    const json::Value* token = v->find("token");
    if (!token || !token->string()) return std::nullopt;
    return *token->string();
}

}  // namespace

bool is_refusal(std::string_view request) {
    static const std::string_view get = "GET /?";
    if (request.substr(0, get.size()) != get) return false;
    std::string_view query = request.substr(get.size());
    // Cuts off the rest of the request line: "GET /?error=denied&x=1 HTTP/1.1" leaves
    // "error=denied&x=1", whose first parameter name is "error". Names are compared whole, so
    // "error_description" alone is no refusal.
    query = query.substr(0, query.find_first_of(" \r\n#"));
    while (!query.empty()) {
        std::string_view param = query.substr(0, query.find('&'));
        if (param.substr(0, param.find('=')) == "error") return true;
        // The last parameter has no "&" after it, so removing size + 1 characters would run past
        // the end.
        if (param.size() == query.size()) break;
        query.remove_prefix(param.size() + 1);
    }
    return false;
}

std::string pkce_verifier(const unsigned char (&random)[32]) { return b64url(random, 32); }

// The hash covers the verifier's text as it is later posted, not the 32 random bytes behind it.
std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    return b64url(digest, sizeof digest);
}

std::string take_code_chars(std::string_view text, std::size_t limit) {
    std::string out;
    for (char c : text) {
        if (out.size() >= limit) break;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        // Stops at the first other character instead of skipping it, so "abc-1&x=2" gives "abc-1".
        if (!ok) break;
        out += c;
    }
    return out;
}

std::string percent_encode(std::string_view text, std::string_view also_keep) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127, so the UTF-8 bytes C3 A9
    // become "%C3%A9".
    for (unsigned char c : text) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || also_keep.find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string cut_to_chars(std::string_view text, std::size_t count) {
    std::size_t chars = 0, i = 0;
    for (; i < text.size(); ++i) {
        if (utf8_lead(static_cast<unsigned char>(text[i]))) {
            // Stops at the lead byte after the last wanted character, so that character keeps its
            // continuation bytes. With count 2, "aéb" is cut at byte 3 and gives "aé".
            if (chars == count) break;
            ++chars;
        }
    }
    return std::string(text.substr(0, i));
}

std::string device_name() {
    char buf[256] = {0};
    std::string name = "This computer";
    // The last byte of buf is never written and stays zero, so a shortened host name is still
    // terminated.
    if (gethostname(buf, sizeof buf - 1) == 0 && buf[0] && text::is_valid_utf8(buf)) name = buf;
    return cut_to_chars(name, 40);
}

std::string browser_reply(bool ok) {
    std::string body =
        "<!doctype html><meta charset=utf-8><title>Quillmoor</title><body style=\""
        "background:#1c1c1c;color:#e6e6e6;font:18px system-ui;padding:60px\">";
    body += ok ? sign_in_ok_text : sign_in_failed_text;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
    reply += std::to_string(body.size());
    reply += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    reply += body;
    return reply;
}

Result<std::string> sign_in_with_browser(const std::string& base_url, const std::shared_ptr<SignInGeneration>& gen,
                                         uint32_t attempt, const std::filesystem::path& data_dir,
                                         SignInTiming timing) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return Err{"Could not start signing in: " + os_text(errno)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname reads back below for the page
    // address.
    addr.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener.get(), 16) != 0)
        return Err{"Could not start signing in: " + os_text(errno)};
    socklen_t len = sizeof addr;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return Err{os_text(errno)};
    unsigned port = ntohs(addr.sin_port);

    unsigned char random[32];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        return Err{"Could not start signing in: " + os_text(errno)};
    std::string verifier = pkce_verifier(random);
    sodium_memzero(random, sizeof random);
    std::string challenge = pkce_challenge(verifier);
    std::string page = base_url + "/connect?port=" + std::to_string(port) + "&challenge=" + challenge +
                       "&name=" + percent_encode(device_name());
    // The socket is already listening here, so a browser that returns quickly waits in the queue
    // instead of being refused.
    open_url_in(page, data_dir);

    // With a non-blocking listener accept4 returns at once, so the loop can keep checking the
    // deadline and the generation.
    int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return Err{os_text(errno)};

    // A steady clock keeps the waiting time right when the system time is changed.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(timing.deadline_seconds));
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) return Err{sign_in_slow_text};
        if (gen->current() != attempt) return Err{""};
        UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.get() < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timing.poll_ms));
            continue;
        }
        // A connection that sends nothing may hold up the loop for 3 seconds at most, as no
        // deadline or cancel is noticed during recv.
        timeval tv{3, 0};
        (void)::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[2048] = {0};
        ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n < 0) n = 0;
        std::string request = text::to_valid_utf8(std::string_view(buf, static_cast<std::size_t>(n)));
        static const std::string_view prefix = "GET /?code=";
        if (is_refusal(request)) {
            // The user said no, or the service refused: waiting on would only keep them waiting.
            write_all_socket(conn.get(), browser_reply(false));
            return Err{sign_in_refused_text};
        }
        if (std::string_view(request).substr(0, prefix.size()) == prefix) {
            std::string code = take_code_chars(std::string_view(request).substr(prefix.size()), 200);
            if (!code.empty()) {
                if (std::optional<std::string> key = exchange_code(base_url, code, verifier)) {
                    write_all_socket(conn.get(), browser_reply(true));
                    return std::move(*key);
                }
            }
        }
        // Reached by unrelated requests and by codes that could not be exchanged. Neither ends the
        // attempt, and the loop goes on to the next connection.
        write_all_socket(conn.get(), browser_reply(false));
    }
}

void sign_in_thread(SignInInputs in) {
    try {
        Result<std::string> r = sign_in_with_browser(in.server, in.generation, in.attempt, in.env.data_dir);
        // A cancelled or overtaken attempt ends without an event, so its empty sentence is not
        // reported as an error.
        if (in.generation->current() != in.attempt) return;
        if (!r) {
            in.events.send(account_event::Error{r.error()});
        } else {
            const std::string& key = r.value();
            save_account_file(in.env, in.server, key);
            in.key->set(key);
            // The key is already stored at this point, so a failed balance request sends an error
            // text but leaves the user signed in.
            ApiAnswer me = api_get(in.server, "/api/me", key);
            std::optional<Info> info;
            if (me && me->status == 200) {
                Result<Info> parsed = read_info(me->body);
                if (parsed) info = std::move(*parsed);
            }
            if (info)
                in.events.send(account_event::Info{std::move(*info)});
            else
                in.events.send(account_event::Error{balance_unread_text});
        }
        // Comes after the send, so the event is already in the channel when the repaint is asked
        // for.
        request_repaint(in.repaint);
    } catch (...) {
    }
}

}  // namespace qm
