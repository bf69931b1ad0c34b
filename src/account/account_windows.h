// The account's face in the editor: the top bar's badge and the "Buy tokens" window, with the
// texts and numbers they show worked out apart from drawing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/tokens.h"

namespace qm {

struct AccountClient;

// The percentage of tokens per dollar of a pack against the first pack, rounded down (100 for
// the same rate); a zero divisor counts as 1.
uint32_t pack_percent(const Pack& pack, const Pack& first);
// "{}% more per dollar" when the pack gives more than the first, else nothing.
std::optional<std::string> pack_percent_text(const Pack& pack, const Pack& first);
// The number of photos the pack pays for at `photo_cost` tokens a photo (0 counts as 1).
uint32_t pack_photos(const Pack& pack, uint32_t photo_cost);
// The purchase page: base URL, "/buy?pack=" and the pack id, percent-encoded so that an id with
// "&", "#" or spaces cannot change the address.
std::string buy_url(const std::string& base, const std::string& pack_id);
// "You need {} more {} for this."
std::string shortfall_text(uint32_t n);
std::string maps_price_text(uint32_t photo_cost, uint32_t one_map_cost);
bool is_pretend_payments(const std::string& payments);

// What the window's buttons ask of the account, carried out by apply_buy_ask after drawing.
enum class BuyAsk : uint8_t { None, SignIn, CancelSignIn, SignOut };

struct BuyWindowResult {
    std::optional<Pack> chosen;
    bool close = false;
    BuyAsk ask = BuyAsk::None;
};

// Starts or cancels signing in (with the window's sign-in state), or signs out.
void apply_buy_ask(AccountClient& account, BuyAsk ask);

// Drawing (needs an ImGui frame). The badge returns true when clicked.
bool account_badge(const AccountClient& account);
// The window's contents; the account is left as it is, the result says what was asked.
[[nodiscard]] BuyWindowResult buy_window_body(const AccountClient& account, uint32_t balance, uint32_t shortfall,
                                const std::vector<Pack>& packs, uint32_t photo_cost, uint32_t one_map_cost);

}  // namespace qm
