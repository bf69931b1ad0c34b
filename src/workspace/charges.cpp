// Map charges: the balance check before a maps request and the bookkeeping while it runs.
#include "workspace/charges.h"
#include "workspace/photos.h"

namespace qm {

// All or nothing: when the total for the whole selection is over the balance, or nobody is signed
// in, the plan holds no jobs at all. A total of 30 against a balance of 20 gives open_buy with
// tokens_short 10; signed out with enough tokens gives open_buy with 0. Each index must be a valid
// place in `photos`, as none is checked here.
MapsPlan plan_maps(const std::vector<PhotoEntry>& photos, const std::vector<std::size_t>& indices, uint32_t balance,
                   bool signed_in, const MapsCost& cost) {
    MapsPlan plan;
    // Compared unclamped, so a total past 32 bits never passes for a full balance.
    const uint64_t total = maps_total(photos, indices, cost);
    uint64_t over = total > balance ? total - balance : 0;
    uint32_t shortfall = over > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(over);
    if (total > balance || !signed_in) {
        plan.open_buy = true;
        plan.tokens_short = shortfall;
        return plan;
    }
    for (std::size_t i : indices) plan.jobs.emplace_back(i, missing_maps(photos[i].maps));
    return plan;
}

// The whole selection is priced before the first job is reserved, so a short balance starts none
// of them rather than the first few.
void make_maps_for_photos(Workspace& s, uint32_t& balance, bool signed_in, const std::vector<std::size_t>& indices,
                          const MapsCost& cost) {
    MapsPlan plan = plan_maps(s.photos, indices, balance, signed_in, cost);
    if (plan.open_buy) {
        s.buy_open = true;
        s.tokens_short = plan.tokens_short;
        return;
    }
    for (auto [i, n] : plan.jobs) reserve_and_request_maps(s, balance, i, n, {}, {}, cost);
}

void reserve_and_request_maps(Workspace& s, uint32_t& balance, std::size_t index, std::size_t n,
                              std::vector<std::string> only, std::string note, const MapsCost& cost) {
    PhotoEntry& p = s.photos[index];
    // One charge per photo at a time: a second request while one is held neither lowers the
    // balance again nor reaches request_maps.
    if (p.charge) return;
    uint32_t price = cost(n);
    // Stops at zero, since the unsigned balance would wrap: 5 tokens less a price of 8 shows 0.
    balance = balance > price ? balance - price : 0;
    // The second number counts maps that have arrived; engine_progress raises it.
    p.charge = std::make_pair(n, std::size_t{0});
    request_maps(s, index, std::move(only), std::move(note));
}

bool settle_maps_tokens(Workspace& s, std::size_t index) {
    PhotoEntry& p = s.photos[index];
    p.maps = maps_present(p.paths);
    bool had = p.charge.has_value();
    p.charge.reset();
    return had;
}

bool is_map_done_line(const std::string& text) {
    static const std::string tail = " map done";
    // The tail includes its leading space, so a bare "map done" does not match.
    return text.size() > 8 && text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::optional<std::string> purchase_added(bool signed_in, double now, double poll_until, uint32_t reported_before,
                                          const std::string& email_before, uint32_t tokens_now) {
    if (!signed_in || !(poll_until > now) || email_before.empty() || tokens_now <= reported_before) return std::nullopt;
    // The check above leaves only a rise, so the subtraction cannot wrap: 40 reported before and
    // 140 now counts 100.
    return counted_phrase(tokens_now - reported_before, "token") + " added";
}

}  // namespace qm
