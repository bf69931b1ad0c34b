// The terms gate's decisions.
#include <gtest/gtest.h>

#include "shell/terms.h"

namespace qm {
namespace {

Docs docs(const std::string& t, const std::string& p) {
    Docs d;
    d.terms.version = t;
    d.terms.title = "Terms of Use";
    d.privacy.version = p;
    d.privacy.title = "Privacy Policy";
    return d;
}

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
    ask.agree = {"terms"};
    EXPECT_TRUE(agreement_needed(ask, v1));
    // Only one version named counts as none named.
    EXPECT_FALSE(agreement_needed(info_with("t9", ""), v1));
    EXPECT_TRUE(agreement_needed(info_with("t9", ""), Agreed{"t1", "", 0}));
}

TEST(TermsGate, FetchesOnlyWhenNothingIsHeldOrRunning) {
    LegalState st;
    Info none;
    EXPECT_FALSE(legal_fetch_due(st, none));  // no versions named yet
    Info v = info_with("t1", "p1");
    EXPECT_TRUE(legal_fetch_due(st, v));
    auto [tx, rx] = make_channel<LegalResult>();
    st.fetch = std::move(rx);
    EXPECT_FALSE(legal_fetch_due(st, v));
    // The answer arrives: documents held, receiver dropped, and no new fetch for the same versions.
    tx.send(docs("t1", "p1"));
    take_legal_answer(st, v);
    EXPECT_FALSE(st.fetch);
    ASSERT_TRUE(st.docs);
    EXPECT_FALSE(legal_fetch_due(st, v));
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
    EXPECT_FALSE(legal_fetch_due(st, v));
    st.error.clear();
    EXPECT_TRUE(legal_fetch_due(st, v));
    // A fetch that ended without an answer is no longer running.
    {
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
    EXPECT_FALSE(status);
    EXPECT_EQ(written.terms, "t1");
    EXPECT_EQ(st.agreed.privacy, "p1");
    EXPECT_GT(st.agreed.at, 1600000000u);
    EXPECT_FALSE(st.consent);
    EXPECT_TRUE(info.agree.empty());
    EXPECT_FALSE(agreement_needed(info, st.agreed));
    // A write failure is reported, and the agreement holds for this run.
    st.docs = docs("t2", "p2");
    Info info2 = info_with("t2", "p2");
    auto failed = agree_to_docs(st, info2, [](const Agreed&) -> Status { return Err{"Permission denied"}; });
    EXPECT_EQ(failed, "Could not save that you agreed: Permission denied");
    EXPECT_FALSE(agreement_needed(info2, st.agreed));
}

}  // namespace
}  // namespace qm
