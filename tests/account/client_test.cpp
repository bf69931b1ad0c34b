// The account worker against a scripted loopback server: start-up with and without account.bin,
// 401, 503, sign-out while offline, and agreement.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <thread>

#include "account/client.h"
#include "account/wait_event.h"
#include "account/scripted_server.h"
#include "engine/engine_fixture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Reply;
using testing::Request;
using testing::TempDir;
using testing::TestServer;

const char* info_body = "{\"email\":\"me@example.com\",\"tokens\":42}";

// `env` is built from `dir.path`, so `dir` has to stay declared before it. Each fixture has a key
// source of its own, which lets a test play a second user by making another one.
struct Fixture {
    TempDir dir;
    AccountEnv env{dir.path, std::make_shared<SecretStore>(memory_key_source())};
    testing::RepaintCounter repaints;
    Repaint repaint() { return repaints.fn(); }
    fs::path bin() const { return dir.path / "account.bin"; }
};

// Flattens an event to text so that one comparison checks both its kind and its content, and a
// failure prints what came instead. No event within the wait reads as "nothing". An Info shows
// only its email, so other fields need checks of their own.
std::string describe(const std::optional<AccountEvent>& e) {
    if (!e) return "nothing";
    if (std::holds_alternative<account_event::SignedOut>(*e)) return "SignedOut";
    if (auto* er = std::get_if<account_event::Error>(&*e)) return "Error: " + er->text;
    return "Info: " + std::get<account_event::Info>(*e).info.email;
}

TEST(AccountClient, StartWithoutAccountBinAsksForTheConfiguration) {
    Fixture f;
    TestServer server([](const Request&) { return Reply{200, "{\"prices\":[0,2]}"}; });
    AccountClient c = start_account_client(server.base(), f.repaint(), f.env);
    EXPECT_FALSE(signed_in(c));
    auto e = next_event(c);
    ASSERT_TRUE(e && std::holds_alternative<account_event::Info>(*e)) << describe(e);
    EXPECT_EQ(std::get<account_event::Info>(*e).info.prices, (std::vector<uint32_t>{0, 2}));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/api/config");
    // With no saved key there is nothing to authorize with, so the request must go out without the
    // header.
    EXPECT_FALSE(reqs[0].has("authorization"));
    EXPECT_GE(f.repaints.wait(1), 1);
    EXPECT_EQ(c.server, server.base());
    EXPECT_EQ(c.last_refresh, 0.0);
    EXPECT_FALSE(c.signing_in);
}

TEST(AccountClient, StartWithAMatchingAccountBinUsesTheKeyAtOnce) {
    Fixture f;
    TestServer server([](const Request&) { return Reply{200, info_body, 300}; });
    save_account_file(f.env, server.base(), "key-1");
    ASSERT_TRUE(fs::exists(f.bin()));
    // The file is searched as raw bytes, so this fails if the key is written unencrypted anywhere
    // in it.
    EXPECT_EQ(testing::slurp(f.bin()).find("key-1"), std::string::npos) << "never stored in the clear";
    AccountClient c = start_account_client(server.base(), f.repaint(), f.env);
    // The worker reads the key first; the answer is held back 300 ms, so this is before it.
    for (int i = 0; i < 200 && !signed_in(c); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(signed_in(c)) << "before any answer arrives";
    // An empty channel proves that the sign-in state came from the saved key and not from the
    // server's answer.
    EXPECT_FALSE(c.events.try_recv().has_message());
    auto e = next_event(c);
    EXPECT_EQ(describe(e), "Info: me@example.com");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/api/me");
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer key-1");
}

// A keyring that answers only when the test lets it, noting the thread that asked.
struct SlowKeyring : KeySource {
    // The real source behind the gate; `m` guards `open` and `askers`, which the test and the
    // worker both use.
    std::shared_ptr<KeySource> inner = memory_key_source();
    std::mutex m;
    std::condition_variable cv;
    bool open = true;
    std::vector<std::thread::id> askers;
    std::optional<std::string> key(bool create) override {
        std::unique_lock<std::mutex> lock(m);
        askers.push_back(std::this_thread::get_id());
        // Waiting releases `m`, so set_open can get in from the test's thread. The 10 s limit
        // keeps a failing test from hanging: after it the key is handed out even if the gate is
        // still closed.
        cv.wait_for(lock, 10s, [&] { return open; });
        return inner->key(create);
    }
    void set_open(bool o) {
        std::lock_guard<std::mutex> lock(m);
        open = o;
        cv.notify_all();
    }
};

TEST(AccountClient, TheSavedKeyIsReadOnTheWorkerBeforeTheFirstRequest) {
    Fixture f;
    auto keyring = std::make_shared<SlowKeyring>();
    AccountEnv env{f.dir.path, std::make_shared<SecretStore>(keyring)};
    TestServer server([](const Request&) { return Reply{200, info_body}; });
    save_account_file(env, server.base(), "key-1");
    // The save above ran on the test's own thread and may have asked for the key there. Left in
    // the list, that thread would fail the last check, which is about the worker alone.
    keyring->askers.clear();
    keyring->set_open(false);  // a locked keyring waiting for its password
    AccountClient c = start_account_client(server.base(), f.repaint(), env);
    EXPECT_FALSE(signed_in(c)) << "start-up did not wait for the keyring";
    // While the keyring is closed no request may go out, as it would lack the key and ask for the
    // configuration instead.
    EXPECT_TRUE(server.requests().empty());
    keyring->set_open(true);
    auto e = next_event(c);
    EXPECT_EQ(describe(e), "Info: me@example.com");
    EXPECT_TRUE(signed_in(c));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/api/me") << "the first refresh already has the key";
    // The worker may still be alive and adding to `askers`, so the list is read under its lock.
    std::lock_guard<std::mutex> lock(keyring->m);
    ASSERT_FALSE(keyring->askers.empty());
    for (std::thread::id id : keyring->askers) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(AccountClient, AccountBinIsPrivateEveryTimeItIsWritten) {
    Fixture f;
    testing::spit(f.bin(), "an old file");
    // Starts from a file that others can read: writing over it must narrow the mode to 0600, not
    // keep the old one.
    ASSERT_EQ(::chmod(f.bin().c_str(), 0644), 0);
    save_account_file(f.env, "http://127.0.0.1:1", "key-1");
    struct stat st {};
    ASSERT_EQ(::stat(f.bin().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_account_key(f.env, "http://127.0.0.1:1"), "key-1");
    // The second round has no file to replace, so it covers the mode given at creation.
    fs::remove(f.bin());
    save_account_file(f.env, "http://127.0.0.1:1", "key-2");
    ASSERT_EQ(::stat(f.bin().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A server that sends the head and part of the body, then hangs up.
struct BreakingServer {
    // `head` is declared first because the listener's handler reads it. The handler holds `this`,
    // so a copied or moved server would leave it pointing at the old object.
    std::string head;
    loopback::Listener listener{[this](int c) {
        if (!loopback::read_head(c)) return;
        // Promises 500 bytes but sends 11, so the client sees the body end early.
        loopback::send_all(c, head + "Content-Length: 500\r\n\r\n{\"tokens\":4");
    }};
};

// The body of a success that breaks off is dropped: the answer cannot be read.
TEST(AccountClient, ASuccessWhoseBodyBreaksOffIsAnAnswerItCannotRead) {
    Fixture f;
    BreakingServer server{"HTTP/1.1 200 OK\r\n"};
    save_account_file(f.env, server.listener.base(), "key-1");
    AccountClient c = start_account_client(server.listener.base(), f.repaint(), f.env);
    EXPECT_EQ(describe(next_event(c)), "Error: The server gave an answer this version does not understand.");
    // An unreadable answer says nothing against the key, so both the key and its file stay.
    EXPECT_TRUE(signed_in(c));
    EXPECT_TRUE(fs::exists(f.bin()));
}

// For a 401 the status alone decides: the key is dropped although the body never arrives whole.
TEST(AccountClient, A401WhoseBodyBreaksOffStillSignsOut) {
    Fixture f;
    BreakingServer server{"HTTP/1.1 401 Unauthorized\r\n"};
    save_account_file(f.env, server.listener.base(), "key-1");
    AccountClient c = start_account_client(server.listener.base(), f.repaint(), f.env);
    EXPECT_EQ(describe(next_event(c)), "SignedOut");
    EXPECT_EQ(describe(next_event(c)), "Error: You were signed out. Please sign in again.");
    EXPECT_FALSE(signed_in(c));
    EXPECT_FALSE(fs::exists(f.bin()));
}

TEST(AccountClient, AccountBinOfAnotherServerOrUserIsIgnoredAndKept) {
    Fixture f;
    TestServer server([](const Request&) { return Reply{200, "{}"}; });
    save_account_file(f.env, "http://127.0.0.1:1", "key-other");
    AccountClient c = start_account_client(server.base(), f.repaint(), f.env);
    // Waits for the first answer, so the worker has dealt with the file by now and requests()[0]
    // exists.
    next_event(c);
    EXPECT_FALSE(signed_in(c));
    EXPECT_EQ(server.requests()[0].path, "/api/config");
    EXPECT_TRUE(fs::exists(f.bin()));

    Fixture g;
    save_account_file(g.env, server.base(), "key-2");
    // Same folder and server but a different key source, so the file is found and cannot be opened
    // with this user's key.
    AccountEnv other_user{g.dir.path, std::make_shared<SecretStore>(memory_key_source())};
    AccountClient d = start_account_client(server.base(), nullptr, other_user);
    next_event(d);
    EXPECT_FALSE(signed_in(d));
    // Contents that were never a valid file must give no key rather than fail.
    testing::spit(g.bin(), "garbage");
    EXPECT_FALSE(load_account_key(g.env, server.base()).has_value());
}

TEST(AccountClient, Refused401SignsOutThenSaysSo) {
    Fixture f;
    TestServer server([](const Request&) { return Reply{401, ""}; });
    save_account_file(f.env, server.base(), "key-1");
    AccountClient c = start_account_client(server.base(), f.repaint(), f.env);
    // SignedOut has to come first, with the key and the file already gone when it is seen; the
    // explanation follows as a separate event.
    auto e1 = next_event(c);
    EXPECT_EQ(describe(e1), "SignedOut");
    EXPECT_FALSE(signed_in(c));
    EXPECT_FALSE(fs::exists(f.bin()));
    EXPECT_EQ(describe(next_event(c)), "Error: You were signed out. Please sign in again.");
    EXPECT_EQ(f.repaints.wait(2), 2);
    // The pause gives a surplus third repaint time to show up before the exact count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.repaints.count(), 2) << "one repaint between the two events, one after";
}

// Without a key a 401 is an ordinary bad status: it gets the general message, and the short second
// wait shows that no SignedOut follows.
TEST(AccountClient, Refused401WithoutAKeySignsNothingOut) {
    Fixture f;
    TestServer server([](const Request&) { return Reply{401, ""}; });
    AccountClient c = start_account_client(server.base(), f.repaint(), f.env);
    EXPECT_EQ(describe(next_event(c)), "Error: The server answered 401. Please try again later.");
    EXPECT_EQ(describe(next_event(c, 200ms)), "nothing");
}

TEST(AccountClient, Late401ForAnOlderKeyLeavesAFreshSignInAlone) {
    Fixture f;
    std::shared_ptr<KeySlot> slot;
    std::mutex m;
    TestServer server([&](const Request& r) {
        // The old key marks the first refresh; later requests carry the new key and get a normal
        // answer.
        if (r.headers.at("authorization") == "Bearer old") {
            // A sign-in finishes while the refresh with the old key is still under way.
            std::lock_guard<std::mutex> lock(m);
            // Swaps the key after the request was sent and before its 401 is returned, so the
            // worker gets a refusal for a key that is no longer the current one.
            slot->set("fresh");
            return Reply{401, ""};
        }
        return Reply{200, info_body};
    });
    save_account_file(f.env, server.base(), "old");
    // Held until `slot` is set: the worker can send its request as soon as the client starts, and
    // the handler would otherwise use a null `slot`.
    std::unique_lock<std::mutex> lock(m);
    AccountClient c = start_account_client(server.base(), f.repaint(), f.env);
    slot = c.key;
    lock.unlock();
    // The outdated refusal must pass without any event, neither SignedOut nor an error.
    EXPECT_EQ(describe(next_event(c, 500ms)), "nothing");
    EXPECT_TRUE(signed_in(c));
    EXPECT_TRUE(fs::exists(f.bin()));
    c.commands.send(account_cmd::Refresh{});
    EXPECT_EQ(describe(next_event(c)), "Info: me@example.com");
    EXPECT_EQ(server.requests().back().headers["authorization"], "Bearer fresh");
}

TEST(AccountClient, OtherStatusesAndBadBodiesKeepTheKey) {
    Fixture f;
    std::atomic<int> n{0};
    // The first request gets a 503; later ones get a 200 whose negative token count makes the body
    // unreadable. Neither may cost the user the key.
    TestServer server([&](const Request&) { return ++n == 1 ? Reply{503, "busy"} : Reply{200, "{\"tokens\":-1}"}; });
    save_account_file(f.env, server.base(), "key-1");
    AccountClient c = start_account_client(server.base(), f.repaint(), f.env);
    EXPECT_EQ(describe(next_event(c)), "Error: The server answered 503. Please try again later.");
    EXPECT_TRUE(signed_in(c));
    c.commands.send(account_cmd::Refresh{});
    EXPECT_EQ(describe(next_event(c)), "Error: The server gave an answer this version does not understand.");
    EXPECT_TRUE(signed_in(c));
    EXPECT_TRUE(fs::exists(f.bin()));
}

TEST(AccountClient, SignOutWhileOfflineStillSignsOut) {
    Fixture f;
    std::string base = testing::dead_base();
    save_account_file(f.env, base, "key-1");
    AccountClient c = start_account_client(base, f.repaint(), f.env);
    // The failed start-up refresh has to be taken off the channel first, or it would be mistaken
    // for the answer to the sign-out.
    EXPECT_EQ(describe(next_event(c)), "Error: Could not reach the server. Check your internet connection.");
    EXPECT_TRUE(signed_in(c));
    c.commands.send(account_cmd::SignOut{});
    // Signing out succeeds locally with no server to hear it, and no connection error comes ahead
    // of the event.
    EXPECT_EQ(describe(next_event(c)), "SignedOut");
    EXPECT_FALSE(signed_in(c));
    EXPECT_FALSE(fs::exists(f.bin()));
}

TEST(AccountClient, SignOutTellsTheServerWithTheKey) {
    Fixture f;
    TestServer server([](const Request&) { return Reply{200, "{}"}; });
    save_account_file(f.env, server.base(), "key-1");
    AccountClient c = start_account_client(server.base(), f.repaint(), f.env);
    next_event(c);
    c.commands.send(account_cmd::SignOut{});
    EXPECT_EQ(describe(next_event(c)), "SignedOut");
    // The event alone does not show that the request has arrived, so wait for the second one; the
    // first was the start-up refresh.
    ASSERT_TRUE(server.wait_for(2));
    auto r = server.requests()[1];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/signout");
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.headers["authorization"], "Bearer key-1");
    // The key is gone by now, so this sign-out still reports its event but has nothing to send,
    // and the request count stays at 2.
    c.commands.send(account_cmd::SignOut{});
    EXPECT_EQ(describe(next_event(c)), "SignedOut") << "signing out twice asks nothing";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(AccountClient, AgreeSendsSortedFieldsOnlyWhenSignedIn) {
    Fixture f;
    TestServer server([](const Request&) { return Reply{200, "{}"}; });
    AccountClient out = start_account_client(server.base(), nullptr, f.env);
    next_event(out);
    send_agree(out, "3", "2");
    // The refresh serves as a marker: once it is answered, an agreement request sent before it
    // would show as a third entry.
    out.commands.send(account_cmd::Refresh{});
    next_event(out);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].path, "/api/config") << "no agreement request while signed out";

    Fixture g;
    TestServer s2([](const Request&) { return Reply{200, "{}"}; });
    save_account_file(g.env, s2.base(), "key-1");
    AccountClient in = start_account_client(s2.base(), nullptr, g.env);
    next_event(in);
    // The arguments are terms, then privacy, while the body lists its fields alphabetically, so
    // "3" ends up last.
    send_agree(in, "3", "2");
    ASSERT_TRUE(s2.wait_for(2));
    auto r = s2.requests()[1];
    EXPECT_EQ(r.path, "/api/agree");
    EXPECT_EQ(r.body, "{\"privacy\":\"2\",\"terms\":\"3\"}");
    EXPECT_EQ(r.headers["authorization"], "Bearer key-1");
    EXPECT_EQ(describe(next_event(in, 200ms)), "nothing") << "agreement sends no event";
}

}  // namespace
}  // namespace qm
