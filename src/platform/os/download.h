// HTTP GETs for the update list and the archives, and resumable downloads checked by size and
// SHA-256 while they stream.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm::net {

namespace fs = std::filesystem;

// Time limits of the agent used for the update list and every archive.
struct DownloadAgent {
    long connect_s = 30;  // to connect
    long stall_s = 60;    // for the response head and for each read: no byte for this long fails
};
DownloadAgent download_agent();

// One GET's outcome. `answered` is false when no response head arrived (then `error` says why);
// an answer with `error` set broke off or overflowed while its body was read.
struct HttpGet {
    bool answered = false;
    long status = 0;
    std::string body;
    std::string error;
};

// A GET through the download agent, reading at most `limit` body bytes.
HttpGet agent_get(const std::string& url, const DownloadAgent& agent, std::size_t limit);

// A service request as the service client makes it: 20 s in all, the version header, a body of
// at most 1,000,000 bytes (empty when it cannot be read). Error: no answer at all.
struct ServiceAnswer {
    long status = 0;
    std::string body;
};
Result<ServiceAnswer> service_get(const std::string& base_url, const std::string& path);

inline constexpr const char* unreachable_text = "Could not reach the server. Check your internet connection.";

// What to fetch: the address, the lower-case hex digest and the length.
struct DownloadTarget {
    std::string url;
    std::string sha256;
    uint64_t size = 0;
};

std::string write_error(const fs::path& archive, const std::string& os_text);
std::string download_request_failed();
std::string download_read_failed();
std::string damaged_download();

// Downloads into the ".part" file beside `archive`, resuming from its bytes, and moves it to
// `archive` once size and digest match. `progress` gets the partial file's byte count.
Status download_verified(const DownloadTarget& target, const fs::path& archive,
                         const std::function<void(uint64_t have)>& progress = {});

// The partial file of an archive path: the extension replaced by "part".
fs::path partial_path(const fs::path& archive);

// SHA-256 of a byte range, as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace qm::net
