// The buy window's numbers and texts.
#include "account/account_windows.h"

#include <limits>

#include "account/client.h"

namespace qm {

// Works out the figures and sentences the buy window shows, and turns its sign-in and sign-out
// requests into commands for the account. Pack rates are compared by cross-multiplying in
// integers: 1000 tokens for 10 dollars against 100 for 2 gives 1000 * 2 * 100 / (10 * 100) = 200,
// which pack_percent_text words as "100% more per dollar". Zero divisors are replaced by 1
// throughout.
uint32_t pack_percent(const Pack& pack, const Pack& first) {
    // The server's numbers may be anything: multiply without wrapping, saturate the answer.
    unsigned __int128 top = static_cast<unsigned __int128>(uint64_t(pack.tokens) * first.dollars) * 100u;
    uint64_t bottom = uint64_t(pack.dollars) * first.tokens;
    if (bottom == 0) bottom = 1;
    unsigned __int128 p = top / bottom;
    return p > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(p);
}

std::optional<std::string> pack_percent_text(const Pack& pack, const Pack& first) {
    uint32_t p = pack_percent(pack, first);
    if (p <= 100) return std::nullopt;
    return std::to_string(p - 100) + "% more per dollar";
}

// Whole photos only: 100 tokens at 30 a photo pay for 3.
uint32_t pack_photos(const Pack& pack, uint32_t photo_cost) { return pack.tokens / (photo_cost == 0 ? 1 : photo_cost); }

std::string buy_url(const std::string& base, const std::string& pack_id) {
    return base + "/buy?pack=" + percent_encode(pack_id, "~");
}

std::string shortfall_text(uint32_t n) {
    return "You need " + std::to_string(n) + " more " + (n == 1 ? "token" : "tokens") + " for this.";
}

std::string maps_price_text(uint32_t photo_cost, uint32_t one_map_cost) {
    return "The maps for a photo take " + tokens_text(photo_cost) +
           ", with a translucency map included when the photo shows glass or anything else light shines through. "
           "Making one map again takes " +
           tokens_text(one_map_cost) + ". Lighting and exporting are free.";
}

bool is_pretend_payments(const std::string& payments) { return payments == "pretend"; }

void apply_buy_ask(AccountClient& account, BuyAsk ask) {
    switch (ask) {
    case BuyAsk::None:
        break;
    case BuyAsk::SignIn:
        // Set here rather than on a reply, so the prompt can switch to its waiting text at once;
        // the old error goes so that it is not shown against the new attempt.
        account.signing_in = true;
        account.error.clear();
        account.commands.send(account_cmd::SignIn{});
        break;
    case BuyAsk::CancelSignIn:
        account.signing_in = false;
        account.commands.send(account_cmd::Cancel{});
        break;
    case BuyAsk::SignOut:
        // Only the command is sent; the account's own fields are not changed here.
        account.commands.send(account_cmd::SignOut{});
        break;
    }
}

}  // namespace qm
