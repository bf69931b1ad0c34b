// libcurl under the service requests: 20 s per exchange, body limit, no redirects, TLS checked.
#include "platform/os/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <mutex>

#include "platform/os/text.h"

namespace qm {

namespace {

struct Sink {
    std::string body;
    bool over = false;
    bool head_done = false;  // the blank line after the last response head arrived
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) sink->head_done = false;  // an interim head is followed by another
    else if (line == "\r\n" || line == "\n") sink->head_done = true;
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    if (sink->body.size() + n > api_body_limit) {
        sink->over = true;
        return 0;  // stops the transfer
    }
    sink->body.append(data, n);
    return n;
}

// Sockets of the client must not leak into child processes.
curl_socket_t open_socket(void*, curlsocktype, struct curl_sockaddr* addr) {
    return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

namespace http {

ApiAnswer read_api_answer(Outcome outcome) {
    if (outcome.status <= 0 || outcome.status > 65535) return Err{unreachable_text};
    // A body that broke off, ran out of time, is too long or is not text is dropped whole: the
    // status stays (a 401 still signs out), and a caller that reads the body finds it unreadable.
    ApiReply reply;
    reply.status = static_cast<uint16_t>(outcome.status);
    if (outcome.transport_ok && !outcome.over_limit && outcome.body.size() <= api_body_limit &&
        text::is_valid_utf8(outcome.body))
        reply.body = std::move(outcome.body);
    return reply;
}

ApiAnswer request(const char* method, std::string_view url, const std::string* body,
                  const std::optional<std::string>& key, std::chrono::milliseconds limit,
                  const std::string& ca_file) {
    // A key is the server's text; one with a line break would add headers of its own.
    if (key && key->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return Err{unreachable_text};
    global_init();
    CURL* curl = curl_easy_init();
    if (!curl) return Err{unreachable_text};
    std::string url_text(url);
    Sink sink;
    struct curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, (std::string("X-App-Version: ") + app_version).c_str());
    if (body) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        headers = curl_slist_append(headers, "Expect:");  // no header of our own beyond the listed ones
    }
    std::string auth;
    if (key) {
        auth = "Authorization: Bearer " + *key;
        headers = curl_slist_append(headers, auth.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
    if (body) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    (void)method;

    CURLcode rc = curl_easy_perform(curl);
    Outcome out;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    if (!sink.head_done) out.status = 0;  // a status line alone is no answer yet
    out.transport_ok = rc == CURLE_OK;
    out.over_limit = sink.over;
    out.body = std::move(sink.body);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return read_api_answer(std::move(out));
}

}  // namespace http

ApiAnswer api_get(std::string_view base_url, std::string_view path, const std::optional<std::string>& key) {
    std::string url(base_url);
    url += path;
    return http::request("GET", url, nullptr, key, std::chrono::seconds(20));
}

ApiAnswer api_post(std::string_view base_url, std::string_view path, std::string_view body,
                   const std::optional<std::string>& key) {
    std::string url(base_url);
    url += path;
    std::string text(body);
    return http::request("POST", url, &text, key, std::chrono::seconds(20));
}

}  // namespace qm
