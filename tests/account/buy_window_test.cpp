// The buy window's numbers and texts.
#include <gtest/gtest.h>

#include <limits>

#include "account/account_windows.h"
#include "account/client.h"

namespace qm {
namespace {

// The ratio is tokens per unit of price, as a whole percentage of the first pack's: `b` gives 120
// * 10 * 100 / (20 * 50) = 120 and `c` gives 400 * 10 * 100 / (50 * 50) = 160. A pack measured
// against itself comes to 100, which yields no text.
TEST(BuyWindow, PackNumbers) {
    Pack a{"small", 10, 50}, b{"mid", 20, 120}, c{"big", 50, 400};
    EXPECT_EQ(pack_percent(a, a), 100u);
    EXPECT_EQ(pack_percent(b, a), 120u);
    EXPECT_EQ(pack_percent(c, a), 160u);
    EXPECT_FALSE(pack_percent_text(a, a));
    EXPECT_EQ(pack_percent_text(b, a), "20% more per dollar");
    EXPECT_EQ(pack_percent_text(c, a), "60% more per dollar");
    // 0.4 % more rounds down to 100: no line.
    EXPECT_FALSE(pack_percent_text(Pack{"x", 10, 251}, Pack{"y", 10, 250}));
    // Zero divisors count as 1.
    EXPECT_EQ(pack_percent(Pack{"free", 0, 5}, a), 5u * 10u * 100u);
    // The whole divisor becomes 1, not just the factor that is zero: 10 * 0 counts as 1, so the
    // result is 50000, where replacing only the 0 would give 5000.
    EXPECT_EQ(pack_percent(a, Pack{"odd", 10, 0}), 50u * 10u * 100u);
    EXPECT_EQ(pack_photos(Pack{"p", 1, 60}, 5), 12u);
    // Photos round down: 62 / 5 leaves 2 tokens over and still makes 12.
    EXPECT_EQ(pack_photos(Pack{"p", 1, 62}, 5), 12u);
    EXPECT_EQ(pack_photos(Pack{"p", 1, 62}, 0), 62u);
}

TEST(BuyWindow, PackPercentOfHugeServerNumbers) {
    // Products of the server's numbers never wrap; a percentage beyond 32 bits saturates.
    const uint32_t max = std::numeric_limits<uint32_t>::max();
    struct Case {
        Pack pack, first;
        uint32_t want;
    };
    // `many` has a numerator of 5e10, past 32 bits, though its answer fits. `double` and `top` go
    // past 64 bits (4e9 * 1e9 * 100 = 4e20) and must still come out exact. The last three have
    // true results above `max` and stop there.
    for (const Case& c : {
             Case{Pack{"many", 1, 50'000'000}, Pack{"a", 10, 50}, 1'000'000'000u},
             Case{Pack{"all", max, max}, Pack{"a", 10, 50}, 20u},
             Case{Pack{"same", 100'000, 4'000'000'000u}, Pack{"f", 100'000, 4'000'000'000u}, 100u},
             Case{Pack{"double", 2'000'000'000u, 4'000'000'000u}, Pack{"f", 1'000'000'000u, 1'000'000'000u}, 200u},
             Case{Pack{"top", max, max}, Pack{"f", max, max}, 100u},
             Case{Pack{"cheap", 3, max}, Pack{"f", 1, 1}, max},
             Case{Pack{"beyond", 1, max}, Pack{"f", max, 1}, max},
             Case{Pack{"free", 0, max}, Pack{"odd", max, 0}, max},
         }) {
        SCOPED_TRACE(c.pack.id);
        EXPECT_EQ(pack_percent(c.pack, c.first), c.want);
    }
    // The text shows the gain over 100, so the saturated 4294967295 reads as 4294967195.
    EXPECT_EQ(pack_percent_text(Pack{"cheap", 3, max}, Pack{"f", 1, 1}), "4294967195% more per dollar");
}

TEST(BuyWindow, Texts) {
    EXPECT_EQ(shortfall_text(1), "You need 1 more token for this.");
    EXPECT_EQ(shortfall_text(2), "You need 2 more tokens for this.");
    EXPECT_EQ(buy_url("http://127.0.0.1:5000", "pack_60"), "http://127.0.0.1:5000/buy?pack=pack_60");
    // The id is escaped byte by byte: a space becomes %20 rather than a plus, the slash is escaped
    // too, and the two UTF-8 bytes of the accented letter become two escapes.
    EXPECT_EQ(buy_url("https://s", "a&b=c #x/\xC3\xA9"), "https://s/buy?pack=a%26b%3Dc%20%23x%2F%C3%A9");
    EXPECT_TRUE(is_pretend_payments("pretend"));
    EXPECT_FALSE(is_pretend_payments("Pretend"));
    EXPECT_EQ(maps_price_text(5, 1).substr(0, 40), "The maps for a photo take 5 tokens, with");
    EXPECT_NE(maps_price_text(5, 1).find("Making one map again takes 1 token. Lighting"), std::string::npos);
}

// The window's buttons come back as asks; carried out, they reach the account's worker and set
// the sign-in state the window shows next.
TEST(BuyWindow, AsksCarriedOutReachTheAccountWorker) {
    auto [tx, rx] = make_channel<AccountCommand>();
    AccountClient account;
    account.commands = tx;
    account.error = "Couldn't reach the server.";
    // Takes one command without waiting and gives its variant index, so a command must already be
    // queued when apply_buy_ask returns.
    auto next = [&rx]() -> std::optional<std::size_t> {
        auto r = rx.try_recv();
        if (!r.has_message()) return std::nullopt;
        return r.value->index();
    };

    apply_buy_ask(account, BuyAsk::None);
    EXPECT_EQ(next(), std::nullopt);

    // Signing in also clears the error set above, so an old failure is not shown beside the new
    // attempt.
    apply_buy_ask(account, BuyAsk::SignIn);
    EXPECT_EQ(next(), AccountCommand(account_cmd::SignIn{}).index());
    EXPECT_TRUE(account.signing_in);
    EXPECT_TRUE(account.error.empty());

    apply_buy_ask(account, BuyAsk::CancelSignIn);
    EXPECT_EQ(next(), AccountCommand(account_cmd::Cancel{}).index());
    EXPECT_FALSE(account.signing_in);

    apply_buy_ask(account, BuyAsk::SignOut);
    EXPECT_EQ(next(), AccountCommand(account_cmd::SignOut{}).index());
    // An empty channel here shows that signing out queued exactly one command.
    EXPECT_EQ(next(), std::nullopt);
}

}  // namespace
}  // namespace qm
