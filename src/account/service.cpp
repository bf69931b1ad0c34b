// The service's base URL and opening web pages.
#include "account/service.h"
#include "platform/os/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "model/paths.h"
#include "platform/os/process.h"

#ifndef QM_SERVICE_URL
// Picks the server address and opens web pages, with one loopback check serving both jobs. An
// address from the environment is used only when it is a loopback one, otherwise the built-in URL
// stands. Pages go to xdg-open, or to a text file in test mode, after may_open_url has accepted
// them.
#define QM_SERVICE_URL "https://service.quillmoor.invalid"
#endif

namespace qm {

namespace {

// substr shortens its count when s is shorter than p, so a short s compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

bool is_loopback_url(std::string_view url) {
    std::string_view rest;
    if (starts_with(url, "http://127.0.0.1:"))
        rest = url.substr(17);
    else if (starts_with(url, "http://localhost:"))
        rest = url.substr(17);
    else
        return false;
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return false;
    if (digits == rest.size()) return true;
    char next = rest[digits];
    return next == '/' || next == '?' || next == '#';
}

std::string base_url_from(const std::optional<std::string>& server_env, std::string_view builtin) {
    std::string url;
    if (server_env && text::is_valid_utf8(*server_env) && is_loopback_url(*server_env))
        url = *server_env;
    else
        url = std::string(builtin);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string builtin_server_url() { return QM_SERVICE_URL; }

std::string server_base_url() {
    const char* env = std::getenv("TESSARY_SERVER");
    std::optional<std::string> value;
    if (env) value = std::string(env);
    return base_url_from(value, builtin_server_url());
}

bool may_open_url(std::string_view url) { return starts_with(url, "https://") || is_loopback_url(url); }

void open_url_in(std::string_view url, const std::filesystem::path& data_dir) {
    if (!may_open_url(url)) return;
    if (std::getenv("TESSARY_SHOT")) {
        std::string path = (data_dir / "opened.txt").string();
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        std::string line(url);
        line += '\n';
        ssize_t n = ::write(fd, line.data(), line.size());
        (void)n;
        ::close(fd);
        return;
    }
    process::Command cmd;
    cmd.program = "xdg-open";
    cmd.args = {std::string(url)};
    process::spawn_detached(cmd);
}

void open_url(std::string_view url) { open_url_in(url, app_data_dir()); }

}  // namespace qm
