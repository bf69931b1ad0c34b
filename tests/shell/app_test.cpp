// The application object's handling of account answers, without a window.
#include <gtest/gtest.h>

#include "shell/app.h"

namespace qm {
namespace {

struct AppAccount : ::testing::Test {
    AppState app;
    AppAccount() {
        app.account.key = std::make_shared<KeySlot>(std::string("key-1"));
        app.account.server = "http://127.0.0.1:9";
        app.engine.credentials = std::make_shared<ServiceCredentials>();
    }
    Info info(const std::string& email, uint32_t tokens) {
        Info i;
        i.email = email;
        i.tokens = tokens;
        return i;
    }
};

TEST_F(AppAccount, AnswersRefreshBalancePricesAndCredentials) {
    app.account.error = "old";
    app.account.signing_in = true;
    Info first = info("a@b", 20);
    first.prices = {0, 1, 2, 3, 9};
    handle_account_event(app, account_event::Info{first});
    EXPECT_EQ(app.account.me.tokens, 20u);
    EXPECT_TRUE(app.account.error.empty());
    EXPECT_FALSE(app.account.signing_in);
    EXPECT_EQ(app.cost(4), 9u);
    EXPECT_EQ(app.engine.credentials->copy(), (ServicePair{"http://127.0.0.1:9", "key-1"}));
    // An answer without prices keeps the table.
    handle_account_event(app, account_event::Info{info("a@b", 20)});
    EXPECT_EQ(app.cost(4), 9u);
    EXPECT_TRUE(app.status.empty());  // not in a purchase window
}

TEST_F(AppAccount, PurchaseIsMeasuredAgainstTheReportedBalance) {
    handle_account_event(app, account_event::Info{info("a@b", 20)});
    app.now = 100;
    app.account.poll_until = 500;
    app.buy_open = true;
    // A maps job lowered the shown balance; the service still reports 20: nothing was bought.
    app.account.me.tokens = 15;
    handle_account_event(app, account_event::Info{info("a@b", 20)});
    EXPECT_TRUE(app.status.empty());
    EXPECT_TRUE(app.buy_open);
    handle_account_event(app, account_event::Info{info("a@b", 80)});
    EXPECT_EQ(app.status, "60 tokens added");
    EXPECT_FALSE(app.buy_open);
}

TEST_F(AppAccount, FirstSignInIsNotAPurchase) {
    app.now = 100;
    app.account.poll_until = 500;
    handle_account_event(app, account_event::Info{info("", 0)});
    handle_account_event(app, account_event::Info{info("a@b", 25)});
    EXPECT_TRUE(app.status.empty());
}

TEST_F(AppAccount, ErrorsAndSignOut) {
    app.account.signing_in = true;
    handle_account_event(app, account_event::Error{"Could not reach the server. Check your internet connection."});
    EXPECT_FALSE(app.account.signing_in);
    EXPECT_EQ(app.account.error, "Could not reach the server. Check your internet connection.");
    handle_account_event(app, account_event::Error{""});  // keeps the previous error
    EXPECT_EQ(app.account.error, "Could not reach the server. Check your internet connection.");
    handle_account_event(app, account_event::Info{info("a@b", 7)});
    handle_account_event(app, account_event::SignedOut{});
    EXPECT_TRUE(app.account.me.email.empty());
    EXPECT_EQ(app.account.me.tokens, 0u);
    EXPECT_FALSE(app.engine.credentials->copy());
}

}  // namespace
}  // namespace qm
