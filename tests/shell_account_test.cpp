// The terms gate's decisions and the buy window's numbers.
#include <gtest/gtest.h>

#include <limits>

#include "account_ui.h"
#include "terms_ui.h"

namespace qm {
namespace {

// Checks when a user must agree to the terms, when the documents are fetched, and how pack offers
// are worded and computed. One LegalState carries the gate through its steps: legal_fetch_due says
// a fetch may start, take_legal_answer moves the channel's answer into the state, and
// agree_to_docs turns the held documents into an agreement that agreement_needed then accepts. The
// pack tests compare a pack's tokens per price with those of a first pack, including zero and very
// large numbers. No server or window is involved, since channels and lambdas stand in for fetching
// and saving.
Docs docs(const std::string& t, const std::string& p) {
    Docs d;
    d.terms.version = t;
    d.terms.title = "Terms of Use";
    d.privacy.version = p;
    d.privacy.title = "Privacy Policy";
    return d;
}

// Leaves `agree` and `required` at their defaults, so a test that depends on either sets it
// afterwards.
Info info_with(const std::string& t, const std::string& p) {
    Info i;
    i.legal = docs(t, p);
    return i;
}

TEST(TermsGate, WhenAgreementIsNeeded) {
    Agreed none;
    Agreed v1{"t1", "p1", 5};
    EXPECT_TRUE(agreement_needed(Info{}, none));  // no answer yet, nothing agreed
    EXPECT_FALSE(agreement_needed(Info{}, v1));
    EXPECT_FALSE(agreement_needed(info_with("t1", "p1"), v1));
    EXPECT_TRUE(agreement_needed(info_with("t2", "p1"), v1));
    Info req = info_with("t2", "p1");
    req.legal.terms.required = "t1";  // an agreement to t1 still counts
    EXPECT_FALSE(agreement_needed(req, v1));
    Info ask = info_with("t1", "p1");
    // An explicit request in `agree` wins even though both agreed versions match the named ones.
    ask.agree = {"terms"};
    EXPECT_TRUE(agreement_needed(ask, v1));
    // Only one version named counts as none named.
    EXPECT_FALSE(agreement_needed(info_with("t9", ""), v1));
    // With no usable pair of versions to compare, the result rests on the agreement alone: v1
    // passes above, while this one, lacking a privacy version, does not.
    EXPECT_TRUE(agreement_needed(info_with("t9", ""), Agreed{"t1", "", 0}));
}

TEST(TermsGate, FetchesOnlyWhenNothingIsHeldOrRunning) {
    LegalState st;
    Info none;
    EXPECT_FALSE(legal_fetch_due(st, none));  // no versions named yet
    Info v = info_with("t1", "p1");
    EXPECT_TRUE(legal_fetch_due(st, v));
    auto [tx, rx] = make_channel<LegalResult>();
    // Holding a receiver is what marks a fetch as running, even before anything has been sent.
    st.fetch = std::move(rx);
    EXPECT_FALSE(legal_fetch_due(st, v));
    // The answer arrives: documents held, receiver dropped, and no new fetch for the same versions.
    tx.send(docs("t1", "p1"));
    take_legal_answer(st, v);
    EXPECT_FALSE(st.fetch);
    ASSERT_TRUE(st.docs);
    EXPECT_FALSE(legal_fetch_due(st, v));
    // Taking again with no receiver left must not disturb the documents already held.
    take_legal_answer(st, v);
    EXPECT_TRUE(st.docs);
    // New versions: the held documents and the consent go, a fetch is due.
    st.consent = true;
    Info v2 = info_with("t2", "p1");
    take_legal_answer(st, v2);
    EXPECT_FALSE(st.docs);
    EXPECT_FALSE(st.consent);
    EXPECT_TRUE(legal_fetch_due(st, v2));
}

TEST(TermsGate, AFailedFetchWaitsForTryAgain) {
    LegalState st;
    Info v = info_with("t1", "p1");
    auto [tx, rx] = make_channel<LegalResult>();
    st.fetch = std::move(rx);
    tx.send(Err{"Could not reach the server. Check your internet connection."});
    take_legal_answer(st, v);
    EXPECT_EQ(st.error, "Could not reach the server. Check your internet connection.");
    // The stored error alone holds back the next fetch, as neither documents nor a receiver
    // remain; clearing it is the retry.
    EXPECT_FALSE(legal_fetch_due(st, v));
    st.error.clear();
    EXPECT_TRUE(legal_fetch_due(st, v));
    // A fetch that ended without an answer is no longer running.
    {
        // The sender dies at the end of this block while its receiver lives on in the state, so
        // the next take finds a channel that can never answer.
        auto [tx2, rx2] = make_channel<LegalResult>();
        st.fetch = std::move(rx2);
    }
    take_legal_answer(st, v);
    EXPECT_FALSE(st.fetch);
}

TEST(TermsGate, AgreeingOpensTheGate) {
    LegalState st;
    st.docs = docs("t1", "p1");
    st.consent = true;
    Info info = info_with("t1", "p1");
    info.agree = {"terms"};
    Agreed written;
    auto status = agree_to_docs(st, info, [&](const Agreed& a) {
        written = a;
        return ok_status();
    });
    // A Status converts to true when it carries an error, so false here means the save succeeded.
    EXPECT_FALSE(status);
    EXPECT_EQ(written.terms, "t1");
    EXPECT_EQ(st.agreed.privacy, "p1");
    EXPECT_GT(st.agreed.at, 1600000000u);
    EXPECT_FALSE(st.consent);
    // If this request stayed in place, the gate would remain shut despite matching versions.
    EXPECT_TRUE(info.agree.empty());
    EXPECT_FALSE(agreement_needed(info, st.agreed));
    // A write failure is reported, and the agreement holds for this run.
    st.docs = docs("t2", "p2");
    Info info2 = info_with("t2", "p2");
    auto failed = agree_to_docs(st, info2, [](const Agreed&) -> Status { return Err{"Permission denied"}; });
    EXPECT_EQ(failed, "Could not save that you agreed: Permission denied");
    EXPECT_FALSE(agreement_needed(info2, st.agreed));
}

TEST(BuyWindow, PackNumbers) {
    Pack a{"small", 10, 50}, b{"mid", 20, 120}, c{"big", 50, 400};
    EXPECT_EQ(pack_percent(a, a), 100u);
    // Tokens times the first pack's price times 100, over the first pack's tokens times this
    // price: 120 * 10 * 100 / (50 * 20) = 120.
    EXPECT_EQ(pack_percent(b, a), 120u);
    EXPECT_EQ(pack_percent(c, a), 160u);
    EXPECT_FALSE(pack_percent_text(a, a));
    EXPECT_EQ(pack_percent_text(b, a), "20% more per dollar");
    EXPECT_EQ(pack_percent_text(c, a), "60% more per dollar");
    // 0.4 % more rounds down to 100: no line.
    EXPECT_FALSE(pack_percent_text(Pack{"x", 10, 251}, Pack{"y", 10, 250}));
    // Zero divisors count as 1.
    EXPECT_EQ(pack_percent(Pack{"free", 0, 5}, a), 5u * 10u * 100u);
    // It is the whole divisor that becomes 1, not the zero factor: 0 * 10 counts as 1, giving
    // 50000, where replacing only the zero tokens would give 5000.
    EXPECT_EQ(pack_percent(a, Pack{"odd", 10, 0}), 50u * 10u * 100u);
    EXPECT_EQ(pack_photos(Pack{"p", 1, 60}, 5), 12u);
    // Part of a photo is not counted: 62 / 5 = 12.4 gives 12.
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
    for (const Case& c : {
             // The product 50,000,000 * 10 * 100 already exceeds 32 bits, though the result after
             // dividing by 50 fits. The "double" row goes further: 4e9 * 1e9 * 100 = 4e20 exceeds
             // 64 bits too, yet must still give 200.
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
    // The text subtracts 100 from the saturated percentage: 4294967295 - 100.
    EXPECT_EQ(pack_percent_text(Pack{"cheap", 3, max}, Pack{"f", 1, 1}), "4294967195% more per dollar");
}

TEST(BuyWindow, Texts) {
    EXPECT_EQ(shortfall_text(1), "You need 1 more token for this.");
    EXPECT_EQ(shortfall_text(2), "You need 2 more tokens for this.");
    EXPECT_EQ(buy_url("http://127.0.0.1:5000", "pack_60"), "http://127.0.0.1:5000/buy?pack=pack_60");
    // Reserved characters are escaped so the id cannot end the parameter or start a fragment, and
    // the two UTF-8 bytes of the accented letter are escaped one by one.
    EXPECT_EQ(buy_url("https://s", "a&b=c #x/\xC3\xA9"), "https://s/buy?pack=a%26b%3Dc%20%23x%2F%C3%A9");
    EXPECT_TRUE(is_pretend_payments("pretend"));
    EXPECT_FALSE(is_pretend_payments("Pretend"));
    EXPECT_EQ(maps_price_text(5, 1).substr(0, 40), "The maps for a photo take 5 tokens, with");
    EXPECT_NE(maps_price_text(5, 1).find("Making one map again takes 1 token. Lighting"), std::string::npos);
}

}  // namespace
}  // namespace qm
