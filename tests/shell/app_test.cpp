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

TEST(CheckboxFrame, StandsOutFromEveryFillABoxSitsOn) {
    // Ticked or not, a box must be found by its frame: 3:1 at least against the window's and the
    // panels' fills (the terms screen, the editor, the modal windows), against the setup window's
    // (the dark base as it comes) and against the box's own dark fill.
    const Visuals look = main_window_visuals(), setup;
    const std::pair<const char*, Rgb> fills[] = {
        {"main window", look.window_fill}, {"main panels", look.panel_fill}, {"main box", look.extreme_bg},
        {"setup window", setup.window_fill}, {"setup panels", setup.panel_fill}, {"setup box", setup.extreme_bg},
    };
    for (const auto& [where, fill] : fills) EXPECT_GE(contrast_ratio(kCheckboxFrame, fill), 3.0) << where;
    // The box's fill alone, as the dark base draws it, is what was nearly invisible.
    EXPECT_LT(contrast_ratio(look.extreme_bg, look.window_fill), 1.5);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// While a close waits for an export, nothing new may start: presses, typing, drops and the test
// script's steps are dropped, and only what lets go of a press reaches the frame.
TEST(AppClosing, InputWhileAWaitingCloseKeepsOnlyReleases) {
    AppState app;
    app.closing = Closing{1, 0};
    app.script.steps.push_back(ScriptStep{0.0, "key Delete"});
    RawInput raw;
    raw.time = 10.0;
    PointerButton down{ImVec2(5, 5), MouseButton::Primary, true};
    PointerButton up{ImVec2(5, 5), MouseButton::Primary, false};
    KeyPress del;
    del.key = Key::Delete;
    KeyPress del_up = del;
    del_up.pressed = false;
    raw.add(PointerMoved{ImVec2(5, 5)}, 9.0);
    raw.add(down, 9.1);
    raw.add(TextInput{"x"}, 9.2);
    raw.add(up, 9.3);
    raw.add(del, 9.4);
    raw.add(del_up, 9.5);
    raw.dropped_files = {"/tmp/photo.jpg"};
    app.raw_input_hook(raw);
    ASSERT_EQ(raw.events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<PointerButton>(raw.events[0]));
    EXPECT_FALSE(std::get<PointerButton>(raw.events[0]).pressed);
    EXPECT_FALSE(std::get<KeyPress>(raw.events[1]).pressed);
    EXPECT_EQ(raw.event_times, (std::vector<double>{9.3, 9.5}));
    EXPECT_TRUE(raw.dropped_files.empty());
    EXPECT_EQ(app.script.steps.size(), 1u);
}

}  // namespace
}  // namespace qm
