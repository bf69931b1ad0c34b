// The account client and its worker against the development service (tools/dev_service.py): a
// browser sign-in with the test playing the browser, the balance, a pretend purchase, agreement,
// and the service's 503, broken answers and a key it no longer knows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "account/client.h"
#include "account/wait_event.h"
#include "support/dev_service_child.h"
#include "engine/engine_fixture.h"
#include "support/loopback_listener.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// One development service on a free loopback port; it also stops when its standard input closes,
// so a crashed test takes it along.
class DevService {
public:
    // A service that failed to start does not fail a test here; it shows as port 0, so up() has to
    // be checked before base() is used. SetUp does that.
    explicit DevService(std::vector<std::string> flags = {}) { child_.start(std::move(flags)); }

    bool up() const { return child_.port() > 0; }
    int port() const { return child_.port(); }
    std::string base() const { return child_.base(); }

    // A test control of the service (never faulted); its JSON answer.
    nlohmann::json control(const std::string& path, const nlohmann::json& body) const {
        // Sent without a key. A failed control records a test failure but does not stop the test:
        // the caller gets a null value, and converting a member of it to std::string then throws.
        ApiAnswer a = api_post(base(), "/_dev/" + path, body.dump(), std::nullopt);
        EXPECT_TRUE(a && a->status == 200) << path;
        return a && a->status == 200 ? nlohmann::json::parse(a->body) : nlohmann::json{};
    }
    nlohmann::json state() const {
        // Unlike control(), a failed request is not reported here; the caller just gets a null
        // value.
        ApiAnswer a = api_get(base(), "/_dev/state", std::nullopt);
        return a && a->status == 200 ? nlohmann::json::parse(a->body) : nlohmann::json{};
    }
    // The requests the service saw for `path`, oldest first.
    std::vector<nlohmann::json> requests(const std::string& path) const {
        std::vector<nlohmann::json> out;
        // Kept non-const because operator[] on a null value inserts the missing member. Looping
        // over the null found there runs zero times, so a failed state() reads as "no requests"
        // and the size checks in the tests catch it.
        nlohmann::json all = state();
        for (const auto& r : all["requests"])
            if (r["path"] == path) out.push_back(r);
        return out;
    }

private:
    test::DevServiceChild child_;
};


// `form` goes out as it is, so callers percent-encode it first; Content-Length counts those
// encoded bytes. "Connection: close" asks the server to end the connection after its reply, so the
// end of the stream marks the end of the answer.
std::string form_post(const std::string& path, const std::string& form) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
           "\r\n\r\n" + form;
}

std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// Without a line break, find gives npos and the whole text comes back, so a reply that is no HTTP
// at all appears unchanged in the failure message.
std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// The search key includes the line break before the name, so "Location" does not match inside
// "Content-Location". The match is case-sensitive and expects one space after the colon. An absent
// header gives "".
std::string header(const std::string& reply, const std::string& name) {
    std::string key = "\r\n" + name + ": ";
    auto p = reply.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    return reply.substr(p, reply.find("\r\n", p) - p);
}

// The query value `name` of the last sign-in page the client opened (test mode writes opened.txt).
std::string opened_query(const fs::path& data, const std::string& name) {
    std::string line;
    // The page is opened some time after the SignIn command is sent, so the file is polled: up to
    // 1000 rounds of 10 ms, about ten seconds. The inner loop overwrites `line`, which leaves the
    // last matching one.
    for (int i = 0; i < 1000 && line.empty(); ++i) {
        std::istringstream lines(testing::slurp(data / "opened.txt"));
        for (std::string l; std::getline(lines, l);)
            if (l.find("/connect?") != std::string::npos) line = l;
        if (line.empty()) std::this_thread::sleep_for(10ms);
    }
    auto p = line.find(name + "=");
    if (p == std::string::npos) return "";
    p += name.size() + 1;
    // For the last parameter find gives npos, and substr then runs to the end of the line. The
    // value stays percent-encoded, so callers can put it straight back into a query.
    return line.substr(p, line.find('&', p) - p);
}

// The answer of the next event, failing the test when another event comes.
std::optional<Info> next_info(AccountClient& c) {
    // One event is taken whatever its kind, so a wrong one is used up too. ADD_FAILURE does not
    // stop the test, which is why callers assert on the returned optional before reading it.
    auto e = next_event(c);
    if (e)
        if (auto* i = std::get_if<account_event::Info>(&*e)) return i->info;
    if (!e)
        ADD_FAILURE() << "no event";
    else if (auto* er = std::get_if<account_event::Error>(&*e))
        ADD_FAILURE() << "Error: " << er->text;
    else
        ADD_FAILURE() << "SignedOut";
    return std::nullopt;
}

// A missing or different event becomes a placeholder text, so the caller's EXPECT_EQ fails with
// something readable and no null pointer is followed.
std::string next_error(AccountClient& c) {
    auto e = next_event(c);
    auto* er = e ? std::get_if<account_event::Error>(&*e) : nullptr;
    return er ? er->text : "(no error event)";
}

bool next_is_signed_out(AccountClient& c) {
    auto e = next_event(c);
    return e && std::holds_alternative<account_event::SignedOut>(*e);
}

// GoogleTest builds a new fixture for each test, so service, directory and sealing key are not
// shared between tests. Clients are locals of the test body and therefore end before the service
// does.
class AccountDevService : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TESSARY_SHOT", "", 1);
        // A fatal failure in SetUp keeps the test body from running against port 0.
        ASSERT_TRUE(service.up()) << "the development service did not start";
    }

    // The sign-in test expects these two numbers back as the new account's balance: 20 tokens and
    // 1 free translucency. Being declared first, the service is destroyed after `dir` and `env`.
    DevService service{{"--tokens", "20", "--free-translucency", "1"}};
    TempDir dir;
    AccountEnv env{dir.path, std::make_shared<SecretStore>(memory_key_source())};
};

TEST_F(AccountDevService, BrowserSignInBalanceAndPurchase) {
    AccountClient c = start_account_client(service.base(), nullptr, env);
    // The fresh directory holds no saved key, so the first event carries the configuration: prices
    // and packs, but an empty e-mail.
    std::optional<Info> config = next_info(c);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->email, "");
    EXPECT_EQ(config->prices, (std::vector<uint32_t>{0, 1, 2, 3, 5}));
    ASSERT_EQ(config->packs.size(), 3u);
    EXPECT_EQ(config->payments, "pretend");
    EXPECT_EQ(config->legal.terms.version, "1");
    EXPECT_FALSE(signed_in(c));

    // The test plays the browser: the sign-in page's form, then the service's redirect to the
    // app's listener, whose code the client exchanges with its verifier.
    c.commands.send(account_cmd::SignIn{});
    std::string port = opened_query(dir.path, "port"), challenge = opened_query(dir.path, "challenge");
    // Stops here on an empty port, because std::stoi further down would throw on it.
    ASSERT_FALSE(port.empty());
    EXPECT_EQ(status_line(loopback::exchange(service.port(), get("/connect?port=" + port + "&challenge=" + challenge +
                                                       "&name=" + opened_query(dir.path, "name")))),
              "HTTP/1.1 200 OK");
    // The "@" is written as %40 since this is a form body; the account answer below must show it
    // decoded.
    std::string form = "port=" + port + "&challenge=" + challenge + "&name=Test&email=buyer%40example.invalid";
    std::string signed_page = loopback::exchange(service.port(), form_post("/connect", form));
    EXPECT_EQ(status_line(signed_page), "HTTP/1.1 302 Found");
    std::string location = header(signed_page, "Location");
    std::string app = "http://127.0.0.1:" + port;
    // rfind with position 0 looks at the start of the string alone, so this is a "starts with"
    // test. It must be an ASSERT: the substr below cuts off `app` and would throw on a shorter
    // location.
    ASSERT_EQ(location.rfind(app + "/?code=", 0), 0u) << location;
    EXPECT_EQ(loopback::exchange(std::stoi(port), get(location.substr(app.size()))), browser_reply(true));

    std::optional<Info> me = next_info(c);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->email, "buyer@example.invalid");
    EXPECT_EQ(me->tokens, 20u);
    EXPECT_EQ(me->free_translucency, 1u);
    EXPECT_TRUE(signed_in(c));
    std::optional<std::string> key = c.key->get();
    ASSERT_TRUE(key);
    // The key in memory and the one read back from account.bin must agree, and the next check
    // makes sure it was never part of an opened address.
    EXPECT_EQ(load_account_key(env, service.base()), key);
    EXPECT_EQ(testing::slurp(dir.path / "opened.txt").find(*key), std::string::npos);
    EXPECT_EQ(service.requests("/api/connect/token").size(), 1u);
    EXPECT_EQ(loopback::exchange(std::stoi(port), get(location.substr(app.size()))), "refused") << "the listener closed";

    // A pretend purchase of the second pack of the answer.
    const Pack& pack = config->packs[1];
    // `pack` refers into `config`, which stays untouched while `me` is reassigned. The purchase
    // happens between browser and service, so the client learns of it through the Refresh below.
    EXPECT_EQ(status_line(loopback::exchange(service.port(), get("/buy?pack=" + pack.id))), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(loopback::exchange(service.port(),
                                   form_post("/buy", "pack=" + pack.id + "&email=buyer%40example.invalid"))),
              "HTTP/1.1 200 OK");
    c.commands.send(account_cmd::Refresh{});
    me = next_info(c);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->tokens, 20u + pack.tokens);
    auto seen = service.requests("/api/me");
    // One request followed the sign-in and one the Refresh. The count has to be taken before the
    // second client starts, as that one asks too.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_EQ(r["authorization"], "bearer");
        EXPECT_EQ(r["version"], app_version);
    }

    // A second start finds account.bin and asks for the balance with the saved key at once.
    AccountClient again = start_account_client(service.base(), nullptr, env);
    me = next_info(again);
    ASSERT_TRUE(me);
    EXPECT_TRUE(signed_in(again));
    EXPECT_EQ(me->email, "buyer@example.invalid");
    EXPECT_EQ(me->tokens, 20u + pack.tokens);
    // Still the single request from the first start: a client that finds a saved key goes to
    // /api/me and skips the configuration.
    EXPECT_EQ(service.requests("/api/config").size(), 1u);
}

TEST_F(AccountDevService, AgreeingToTheCurrentTermsEmptiesTheList) {
    // The control answers with the account's key, so no browser sign-in is needed. The key must be
    // saved before the client starts, because it looks for account.bin at the start.
    std::string key = service.control("account", {{"email", "reader@example.invalid"}})["token"];
    save_account_file(env, service.base(), key);
    service.control("legal", {{"terms", {{"version", "2"}}}, {"agree", {"terms"}}});
    AccountClient c = start_account_client(service.base(), nullptr, env);
    std::optional<Info> me = next_info(c);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->agree, (std::vector<std::string>{"terms"}));
    EXPECT_EQ(me->legal.terms.version, "2");

    send_agree(c, me->legal.terms.version, me->legal.privacy.version);
    // Sent after the agreement, and the test counts on that order: a balance fetched earlier would
    // still list "terms".
    c.commands.send(account_cmd::Refresh{});
    me = next_info(c);
    ASSERT_TRUE(me);
    EXPECT_TRUE(me->agree.empty());
    auto agreed = service.state()["accounts"]["reader@example.invalid"]["agreed"];
    EXPECT_EQ(agreed, (nlohmann::json{{"terms", "2"}, {"privacy", "1"}}));
    auto posts = service.requests("/api/agree");
    ASSERT_EQ(posts.size(), 1u);
    // Compared as text, so member order matters: privacy comes before terms, although send_agree
    // takes the terms first.
    EXPECT_EQ(posts[0]["body"], "{\"privacy\":\"1\",\"terms\":\"2\"}");
}

TEST_F(AccountDevService, FaultsKeepTheKeyAndARevokedKeySignsOut) {
    std::string key = service.control("account", {{"email", "held@example.invalid"}, {"tokens", 3}})["token"];
    save_account_file(env, service.base(), key);
    AccountClient c = start_account_client(service.base(), nullptr, env);
    std::optional<Info> me = next_info(c);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->tokens, 3u);
    // Statuses other than 401 and broken or oversized answers keep the key.
    struct Case {
        const char* fault;
        std::string error;
    };
    for (const Case& f : {Case{"503@1", "The server answered 503. Please try again later."},
                          Case{"malformed@1", not_understood_text},
                          Case{"oversized@1", not_understood_text}}) {
        SCOPED_TRACE(f.fault);
        // Set anew before each refresh. The plain refresh after the loop has to succeed, so a
        // fault must not outlast the request it was meant for.
        service.control("faults", {{"path", "/api/me"}, {"fault", f.fault}});
        c.commands.send(account_cmd::Refresh{});
        EXPECT_EQ(next_error(c), f.error);
        EXPECT_TRUE(signed_in(c));
        EXPECT_TRUE(fs::exists(dir.path / "account.bin"));
    }
    c.commands.send(account_cmd::Refresh{});
    me = next_info(c);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->tokens, 3u);

    // The key is signed out elsewhere (another copy of the app): the next refresh gets a real 401.
    AccountEnv other{dir.path / "other", std::make_shared<SecretStore>(memory_key_source())};
    // The same key in a separate directory with its own sealing key. Signing out there leaves the
    // first client's account.bin alone, so `c` can learn of it from the service alone.
    save_account_file(other, service.base(), key);
    AccountClient elsewhere = start_account_client(service.base(), nullptr, other);
    // The first answer must be taken off the queue, or next_is_signed_out would meet it in place
    // of the SignedOut event.
    ASSERT_TRUE(next_info(elsewhere));
    elsewhere.commands.send(account_cmd::SignOut{});
    EXPECT_TRUE(next_is_signed_out(elsewhere));
    EXPECT_EQ(service.requests("/api/signout").size(), 1u);

    c.commands.send(account_cmd::Refresh{});
    // A 401 gives two events in a fixed order, SignedOut and then the Error with its text;
    // swapping these two checks would fail.
    EXPECT_TRUE(next_is_signed_out(c));
    EXPECT_EQ(next_error(c), signed_out_text);
    EXPECT_FALSE(signed_in(c));
    EXPECT_FALSE(fs::exists(dir.path / "account.bin"));
    c.commands.send(account_cmd::Refresh{});
    me = next_info(c);
    ASSERT_TRUE(me) << "signed out, the client asks for the configuration";
    EXPECT_EQ(me->email, "");
    // Both clients started with a key, so this last refresh accounts for the one configuration
    // request.
    EXPECT_EQ(service.requests("/api/config").size(), 1u);
}

}  // namespace
}  // namespace qm
