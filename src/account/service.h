// The service's base URL and opening web pages in the user's browser.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// True for "http://127.0.0.1:" or "http://localhost:" followed by a numeric port and then the
// end, "/", "?" or "#" (so "http://127.0.0.1:1@other.host/" is refused).
bool is_loopback_url(std::string_view url);

// The base URL from a TESSARY_SERVER value (nothing: unset) and the built-in one; trailing
// slashes removed.
std::string base_url_from(const std::optional<std::string>& server_env, std::string_view builtin);

// The built-in service URL (a build setting).
std::string builtin_server_url();

// TESSARY_SERVER when it names a loopback test server, else the built-in URL.
std::string server_base_url();

// Only https addresses and loopback test servers are opened.
bool may_open_url(std::string_view url);

// Opens the address with xdg-open without waiting; with TESSARY_SHOT set (test mode) appends it
// to "opened.txt" in `data_dir` instead. Reports nothing.
void open_url_in(std::string_view url, const std::filesystem::path& data_dir);
// The same, with the application data folder.
void open_url(std::string_view url);

}  // namespace qm
