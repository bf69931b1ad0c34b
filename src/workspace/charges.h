// Tokens around a maps request: checking the shown balance, taking a job's price off it for
// display, and asking the server again when maps arrive and when the job ends.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "workspace/workspace.h"
#include "workspace/strip_and_top_bar.h"

namespace qm {

// What a make-maps action comes to: open the purchase window (with a shortfall), or one paid
// job per photo with its number of missing maps.
struct MapsPlan {
    bool open_buy = false;
    uint32_t tokens_short = 0;
    std::vector<std::pair<std::size_t, std::size_t>> jobs;  // (photo index, maps)
};
MapsPlan plan_maps(const std::vector<PhotoEntry>& photos, const std::vector<std::size_t>& indices, uint32_t balance,
                   bool signed_in, const MapsCost& cost);

// `balance` is the shown balance (the last answer's tokens), lowered for display.
void make_maps_for_photos(Workspace& s, uint32_t& balance, bool signed_in, const std::vector<std::size_t>& indices,
                          const MapsCost& cost);
void reserve_and_request_maps(Workspace& s, uint32_t& balance, std::size_t index, std::size_t n,
                              std::vector<std::string> only, std::string note, const MapsCost& cost);
// A maps job of the photo ended: its map images are looked up again and the charge cleared.
// True when a charge was held, so the balance must be asked for again.
bool settle_maps_tokens(Workspace& s, std::size_t index);
// A progress line of a charged maps job that reports an arrived map.
bool is_map_done_line(const std::string& text);

// "{} added" when an answer shows a purchase: someone is signed in, the purchase window is still
// running, the answer's tokens exceed the balance the service reported last (not the shown one,
// which a started maps job lowered), and the previous answer had an email.
std::optional<std::string> purchase_added(bool signed_in, double now, double poll_until, uint32_t reported_before,
                                          const std::string& email_before, uint32_t tokens_now);

}  // namespace qm
