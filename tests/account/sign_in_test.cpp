// Browser sign-in: PKCE, the code and name helpers, and whole attempts with the test playing the
// browser against a scripted service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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

// Tests browser sign-in, from the verifier, challenge and parsing helpers up to whole attempts. A
// SignIn command makes the client open a page whose address holds a port, a challenge and a device
// name; test mode writes it to opened.txt, where wait_pages finds it. The test then connects to
// that port as the browser would, while a TestServer plays the service that swaps a code for a
// token. Outcomes are read from the browser replies, next_event and the stored key. The first
// refresh event must be taken before signing in, or it would be mistaken for the result.
TEST(SignInHelpers, Rfc7636Vector) {
    const unsigned char octets[32] = {116, 24,  223, 180, 151, 153, 224, 37, 79, 250, 96,  125, 216, 173, 187, 186,
                                      22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,   88,  83,  132, 141, 121};
    std::string v = pkce_verifier(octets);
    // 32 octets are 256 bits, and at 6 bits per base64url character that makes 43 characters
    // without padding. The challenge, made from a 32-byte SHA-256 hash, has the same length.
    EXPECT_EQ(v, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(pkce_challenge(v), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(SignInHelpers, CodeNameAndReply) {
    // The code ends at the first character other than a letter, digit, hyphen or underscore, and
    // after 200 characters at the latest. Percent escapes are not decoded, so "ab%41cd" gives
    // "ab".
    EXPECT_EQ(take_code_chars("AbC_1-x&state=2 HTTP/1.1"), "AbC_1-x");
    EXPECT_EQ(take_code_chars(std::string(250, 'a')), std::string(200, 'a'));
    EXPECT_EQ(take_code_chars(" HTTP/1.1"), "");
    EXPECT_EQ(take_code_chars("ab%41cd"), "ab");
    EXPECT_EQ(take_code_chars("ab\xc3\xa9"), "ab");
    // Encoding works on bytes, so the two-byte é becomes %C3%A9. The tilde is encoded too, while
    // dot, underscore and hyphen stay.
    EXPECT_EQ(percent_encode("Ana's PC \xc3\xa9~x.y_z-1"), "Ana%27s%20PC%20%C3%A9%7Ex.y_z-1");
    std::string fifty;
    for (int i = 0; i < 50; ++i) fifty += (i % 2) ? "a" : "\xc3\xa9";
    // The text alternates a two-byte é with a one-byte a, so 40 characters are 20 × 2 + 20 × 1 =
    // 60 bytes. Cutting at 40 bytes would keep too few characters.
    EXPECT_EQ(cut_to_chars(fifty, 40), fifty.substr(0, 60));
    EXPECT_EQ(cut_to_chars("short", 40), "short");
    std::string name = device_name();
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), 160u);

    std::string body = std::string("<!doctype html><meta charset=utf-8><title>Quillmoor</title><body style=\"") +
                       "background:#1c1c1c;color:#e6e6e6;font:18px system-ui;padding:60px\">" +
                       "That did not work. Go back to the app and click Sign in again.";
    // Compared byte for byte, because the attempt tests use browser_reply(false) as the expected
    // answer on the wire.
    EXPECT_EQ(browser_reply(false), "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                        std::to_string(body.size()) +
                                        "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
    EXPECT_NE(browser_reply(true).find("You are signed in. You can close this tab and go back to the app."),
              std::string::npos);
}


struct Opened {
    int port = 0;
    std::string challenge;
    std::string name;
    std::string url;
};

// The sign-in pages opened so far (test mode writes them to opened.txt).
std::vector<Opened> opened_pages(const fs::path& data) {
    std::vector<Opened> out;
    std::istringstream lines(testing::slurp(data / "opened.txt"));
    std::string line;
    while (std::getline(lines, line)) {
        Opened o;
        o.url = line;
        auto p = line.find("/connect?port=");
        // Other addresses may be written to the same file, so lines without this marker are
        // skipped.
        if (p == std::string::npos) continue;
        // The marker is 14 characters long, and stoi stops at the & after the digits.
        o.port = std::stoi(line.substr(p + 14));
        auto c = line.find("&challenge=");
        auto n = line.find("&name=");
        // "&challenge=" has 11 characters. With c at 40 and n at 94 this takes 94 - 40 - 11 = 43
        // characters from position 51. The name runs to the line end, so it has to be the last
        // parameter.
        o.challenge = line.substr(c + 11, n - c - 11);
        o.name = line.substr(n + 6);
        out.push_back(o);
    }
    return out;
}

std::vector<Opened> wait_pages(const fs::path& data, std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
        auto pages = opened_pages(data);
        if (pages.size() >= n) return pages;
        std::this_thread::sleep_for(10ms);
    }
    // After about 10 seconds this may return fewer than n pages, so callers check the size before
    // indexing.
    return opened_pages(data);
}

// Shared between the test and the server's handler, so both take m before touching the other
// fields.
struct Service {
    std::mutex m;
    std::string challenge;  // of the attempt being played
    int exchanges = 0;
    bool verifier_ok = false;
};

TEST(SignIn, WholeAttemptWithTheTestAsBrowser) {
    TempDir dir;
    setenv("TESSARY_SHOT", "", 1);
    AccountEnv env{dir.path, std::make_shared<SecretStore>(memory_key_source())};
    Service svc;
    TestServer server([&](const Request& r) {
        if (r.path == "/api/connect/token") {
            auto body = nlohmann::json::parse(r.body);
            std::lock_guard<std::mutex> lock(svc.m);
            ++svc.exchanges;
            // The verifier must hash to the challenge that the page address carried, and the body
            // must start with code and then verifier, in that order.
            svc.verifier_ok = body["verifier"].get<std::string>().size() == 43 &&
                              pkce_challenge(body["verifier"].get<std::string>()) == svc.challenge &&
                              r.body.rfind("{\"code\":\"good-code\",\"verifier\":\"", 0) == 0;
            if (!svc.verifier_ok) return Reply{400, "{}"};
            // A numeric token must fail this one exchange without ending the attempt, so the same
            // code can succeed on the second exchange.
            if (svc.exchanges == 1) return Reply{200, "{\"token\":5}"};  // a token of the wrong type
            return Reply{200, "{\"token\":\"key-xyz\"}"};
        }
        if (r.path == "/api/me" && r.headers.count("authorization") &&
            r.headers.at("authorization") == "Bearer key-xyz")
            return Reply{200, "{\"email\":\"me@example.com\",\"tokens\":7}"};
        return Reply{200, "{}"};
    });
    AccountClient c = start_account_client(server.base(), nullptr, env);
    next_event(c);  // the first refresh
    c.commands.send(account_cmd::SignIn{});
    auto pages = wait_pages(dir.path, 1);
    ASSERT_EQ(pages.size(), 1u);
    const Opened& page = pages[0];
    EXPECT_EQ(page.url.rfind(server.base() + "/connect?port=", 0), 0u);
    EXPECT_EQ(page.challenge.size(), 43u);
    EXPECT_EQ(page.name, percent_encode(device_name()));
    {
        std::lock_guard<std::mutex> lock(svc.m);
        // The challenge is known only once the page is open, and it must be set before a code is
        // sent, or the handler answers 400.
        svc.challenge = page.challenge;
    }
    std::string fail = browser_reply(false);
    // A stray request such as a favicon gets the failure page, but the listener stays open for the
    // real code.
    EXPECT_EQ(loopback::exchange(page.port, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), fail);
    EXPECT_EQ(loopback::exchange(page.port, "GET /?code= HTTP/1.1\r\n\r\n"), fail);
    EXPECT_EQ(loopback::exchange(page.port, "GET /?code=good-code&x=1 HTTP/1.1\r\n\r\n"), fail) << "token of the wrong type";
    EXPECT_FALSE(signed_in(c));
    EXPECT_EQ(loopback::exchange(page.port, "GET /?code=good-code HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), browser_reply(true));
    auto e = next_event(c);
    ASSERT_TRUE(e && std::holds_alternative<account_event::Info>(*e));
    // The service reports 7 tokens only for a request with the new key, so this shows that the key
    // was already used to fetch the account.
    EXPECT_EQ(std::get<account_event::Info>(*e).info.tokens, 7u);
    EXPECT_TRUE(signed_in(c));
    EXPECT_EQ(load_account_key(env, server.base()), "key-xyz");
    {
        std::lock_guard<std::mutex> lock(svc.m);
        EXPECT_EQ(svc.exchanges, 2) << "the empty code was never exchanged";
        EXPECT_TRUE(svc.verifier_ok);
    }
    EXPECT_EQ(testing::slurp(dir.path / "opened.txt").find("key-xyz"), std::string::npos);
    // Gives the attempt time to close its listener after the last reply.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(loopback::exchange(page.port, "GET /?code=again HTTP/1.1\r\n\r\n"), "refused") << "the listener is closed";
}

TEST(SignIn, NewerAttemptsAndCancelSilenceOlderOnes) {
    TempDir dir;
    setenv("TESSARY_SHOT", "", 1);
    AccountEnv env{dir.path, std::make_shared<SecretStore>(memory_key_source())};
    TestServer server([](const Request& r) {
        if (r.path == "/api/connect/token") return Reply{200, "{\"token\":\"k\"}"};
        return Reply{200, "{}"};
    });
    AccountClient c = start_account_client(server.base(), nullptr, env);
    next_event(c);
    c.commands.send(account_cmd::SignIn{});
    c.commands.send(account_cmd::SignIn{});
    auto pages = wait_pages(dir.path, 2);
    ASSERT_EQ(pages.size(), 2u);
    // Which page belongs to which attempt depends on thread timing; the stale one closes its
    // listener at its next pass, the current one goes on answering.
    auto refused = [&](const Opened& p) { return loopback::exchange(p.port, "GET /x HTTP/1.1\r\n\r\n") == "refused"; };
    int closed = 0;
    for (int i = 0; i < 200; ++i) {
        // Adds two bools, so closed is 0, 1 or 2. It starts at 0 while both listeners still
        // answer, and the loop waits for exactly one to go.
        closed = refused(pages[0]) + refused(pages[1]);
        if (closed == 1) break;
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(closed, 1);
    c.commands.send(account_cmd::Cancel{});
    for (int i = 0; i < 200 && closed != 2; ++i) {
        std::this_thread::sleep_for(25ms);
        closed = refused(pages[0]) + refused(pages[1]);
    }
    EXPECT_EQ(closed, 2) << "a cancel stops the current attempt too";
    EXPECT_FALSE(next_event(c, 300ms).has_value()) << "cancelled attempts report nothing";
    EXPECT_FALSE(signed_in(c));
}

TEST(SignIn, ABrowserThatSaysNoEndsTheAttemptAtOnce) {
    // Only a query parameter named exactly error on the path / of the request line counts, with or
    // without a value. The name error_uri, the value "error", another path and later header lines
    // do not.
    EXPECT_TRUE(is_refusal("GET /?error=access_denied HTTP/1.1\r\n"));
    EXPECT_TRUE(is_refusal("GET /?state=1&error=refused&x HTTP/1.1\r\n"));
    EXPECT_TRUE(is_refusal("GET /?error HTTP/1.1\r\n"));
    EXPECT_FALSE(is_refusal("GET /?code=abc&error_uri=x HTTP/1.1\r\n"));
    EXPECT_FALSE(is_refusal("GET /?code=error HTTP/1.1\r\n"));
    EXPECT_FALSE(is_refusal("GET /favicon.ico?error=1 HTTP/1.1\r\n"));
    EXPECT_FALSE(is_refusal("GET /?code=abc HTTP/1.1\r\nX-Note: ?error=1\r\n"));

    TempDir dir;
    setenv("TESSARY_SHOT", "", 1);
    AccountEnv env{dir.path, std::make_shared<SecretStore>(memory_key_source())};
    TestServer server([](const Request&) { return Reply{200, "{}"}; });
    AccountClient c = start_account_client(server.base(), nullptr, env);
    next_event(c);
    c.commands.send(account_cmd::SignIn{});
    auto pages = wait_pages(dir.path, 1);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(loopback::exchange(pages[0].port, "GET /?error=access_denied HTTP/1.1\r\n\r\n"), browser_reply(false));
    auto e = next_event(c, 5s);
    ASSERT_TRUE(e && std::holds_alternative<account_event::Error>(*e));
    EXPECT_EQ(std::get<account_event::Error>(*e).text, "Signing in was cancelled in the browser. Please try again.");
    EXPECT_FALSE(signed_in(c));
    // A refusal carries no code, so the service must not be asked for a token.
    for (const Request& r : server.requests()) EXPECT_NE(r.path, "/api/connect/token");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(loopback::exchange(pages[0].port, "GET /?code=late HTTP/1.1\r\n\r\n"), "refused");
}

TEST(SignIn, DeadlineAndCancellationOfOneAttempt) {
    TempDir dir;
    setenv("TESSARY_SHOT", "", 1);
    auto gen = std::make_shared<SignInGeneration>();
    uint32_t attempt = gen->bump();
    // Nobody calls the listener, so the short limit of 0.3 ends the attempt with the timeout text.
    auto slow = sign_in_with_browser("http://127.0.0.1:9", gen, attempt, dir.path, SignInTiming{0.3, 20});
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error(), "Signing in took too long. Please try again.");
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        gen->bump();
    });
    // The current generation is read before the canceller's 100 ms are over. Its bump then makes
    // this attempt stale, well before the limit of 10.
    auto cancelled = sign_in_with_browser("http://127.0.0.1:9", gen, gen->current(), dir.path, SignInTiming{10, 20});
    canceller.join();
    ASSERT_FALSE(cancelled.ok());
    // The empty text sets a cancel apart from a timeout, which has a message to show.
    EXPECT_EQ(cancelled.error(), "");
}

}  // namespace
}  // namespace qm
