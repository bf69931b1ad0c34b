// Waiting for the account client's next event in tests.
#pragma once
#include <chrono>
#include <optional>
#include <thread>

#include "account/client.h"

namespace qm {

// The next event, or none when `wait` passes without one.
inline std::optional<AccountEvent> next_event(AccountClient& c,
                                              std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
        auto r = c.events.try_recv();
        if (r.has_message()) return std::move(*r.value);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

}  // namespace qm
