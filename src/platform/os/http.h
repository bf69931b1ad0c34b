// Blocking HTTP(S) requests to the service: one fresh client per request, every status an answer.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm {

inline constexpr const char* app_version = "0.2.0";
inline constexpr std::size_t api_body_limit = 1'000'000;
inline constexpr const char* unreachable_text = "Could not reach the server. Check your internet connection.";

// An answer of the server: any status, with its body (empty when it could not be read).
struct ApiReply {
    uint16_t status = 0;
    std::string body;
};

// An answer, or the one sentence for "no answer at all".
using ApiAnswer = Result<ApiReply>;

ApiAnswer api_get(std::string_view base_url, std::string_view path, const std::optional<std::string>& key);
ApiAnswer api_post(std::string_view base_url, std::string_view path, std::string_view body,
                   const std::optional<std::string>& key);

namespace http {

// What the client gave back for one exchange, before it is judged.
struct Outcome {
    bool transport_ok = false;  // the whole exchange finished
    long status = 0;            // 0: no response head arrived
    bool over_limit = false;    // the body was longer than the limit (and reading stopped)
    std::string body;
};

// A success status whose body then stalled or broke off is a failed connection, like no answer
// at all; any other status whose body broke off, and a body over the limit or not UTF-8, give the
// status with an empty body.

ApiAnswer read_api_answer(Outcome outcome);

// The request itself, with the time limit open for tests, and for tests too a file of
// certificate authorities trusted in place of the system's (empty: the system's).
ApiAnswer request(const char* method, std::string_view url, const std::string* body,
                  const std::optional<std::string>& key, std::chrono::milliseconds limit,
                  const std::string& ca_file = {});

}  // namespace http

}  // namespace qm
