// Service requests against a loopback server, the base URL rule and opening web pages.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <cstdlib>

#include "account/scripted_server.h"
#include "engine/engine_fixture.h"
#include "platform/os/http.h"
#include "platform/os/process.h"
#include "account/service.h"

namespace qm {
namespace {

using testing::Reply;
using testing::Request;
using testing::TestServer;
namespace fs = std::filesystem;

// Closes the quoted string, adds an escaped quote and opens it again for each single quote, since
// a shell has no escape inside single quotes: it's becomes 'it'\''s'. Everything else passes
// through unchanged, line breaks included.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

TEST(ServerBaseUrl, OnlyLoopbackTestServersReplaceTheBuiltInOne) {
    const std::string builtin = "https://service.example.invalid";
    struct Case {
        const char* env;  // nullptr: unset
        const char* want;
    };
    for (Case c : {
             Case{nullptr, "https://service.example.invalid"},
             Case{"http://localhost:8123/", "http://localhost:8123"},
             Case{"http://127.0.0.1:9000///", "http://127.0.0.1:9000"},
             Case{"http://127.0.0.1:9000/api?x#y", "http://127.0.0.1:9000/api?x#y"},
             Case{"http://127.0.0.1:9000?q", "http://127.0.0.1:9000?q"},
             Case{"http://127.0.0.1:9000#f", "http://127.0.0.1:9000#f"},
             Case{"http://127.0.0.1", "https://service.example.invalid"},
             Case{"http://127.0.0.1/", "https://service.example.invalid"},
             Case{"http://127.0.0.1:", "https://service.example.invalid"},
             Case{"http://127.0.0.1:1@other.host/", "https://service.example.invalid"},
             Case{"http://localhost:80.evil.com/", "https://service.example.invalid"},
             Case{"http://localhost.evil.com:80/", "https://service.example.invalid"},
             Case{"http://127.0.0.10:80/", "https://service.example.invalid"},
             Case{"https://127.0.0.1:9000", "https://service.example.invalid"},
             Case{"HTTP://127.0.0.1:9000", "https://service.example.invalid"},
             Case{"https://other.example.com", "https://service.example.invalid"},
             Case{"http://127.0.0.1:9000/\xff", "https://service.example.invalid"},
         }) {
        std::optional<std::string> env;
        // The null check keeps "unset" apart from a set value, and a std::string must not be built
        // from a null pointer.
        if (c.env) env = c.env;
        EXPECT_EQ(base_url_from(env, builtin), c.want) << (c.env ? c.env : "(unset)");
    }
    // Trailing slashes are cut from the built-in address too, so a request path that starts with a
    // slash can be appended directly.
    EXPECT_EQ(base_url_from(std::nullopt, "https://a.invalid//"), "https://a.invalid");
}

TEST(ServerBaseUrl, BuiltInDefaultStaysOnThisMachine) {
    std::string url = builtin_server_url();
    EXPECT_EQ(url.rfind("https://", 0), 0u);
    EXPECT_NE(url.find(".invalid"), std::string::npos) << "tests must never reach a real service";
    // A value inherited from the calling shell would replace the built-in address, so it is
    // removed before the first comparison.
    unsetenv("TESSARY_SERVER");
    EXPECT_EQ(server_base_url(), url);
    // The second result differs from the first within one process, so the variable has to be read
    // on each call and not cached.
    setenv("TESSARY_SERVER", "http://localhost:7000/", 1);
    EXPECT_EQ(server_base_url(), "http://localhost:7000");
}

TEST(OpenUrl, TestModeAppendsAllowedAddressesOnly) {
    testing::TempDir data;
    setenv("TESSARY_SHOT", "", 1);
    for (const char* url : {"https://example.com/buy?pack=small", "http://127.0.0.1:4000/connect?port=1",
                            "http://localhost:1/", "http://example.com/", "file:///etc/passwd",
                            "mailto:a@b.c", "http://127.0.0.1:1@other.host/", "http://localhost", "javascript:x"})
        open_url_in(url, data.path);
    // Comparing the whole file checks the order, the newline after each address and that a refused
    // one leaves no trace.
    EXPECT_EQ(testing::slurp(data.path / "opened.txt"),
              "https://example.com/buy?pack=small\nhttp://127.0.0.1:4000/connect?port=1\nhttp://localhost:1/\n");
    // The folder is not created for it.
    open_url_in("https://example.com/", data.path / "missing");
    EXPECT_FALSE(std::filesystem::exists(data.path / "missing"));
}

TEST(ApiRequests, HeadersMethodsAndBodies) {
    // The status depends on the path, so 200 and 201 below also show that each answer belongs to
    // its own request.
    TestServer server([](const Request& r) { return Reply{r.path == "/api/me" ? 200 : 201, "{\"ok\":true}"}; });
    ApiAnswer a = api_get(server.base(), "/api/me", std::nullopt);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "{\"ok\":true}");
    ApiAnswer b = api_post(server.base(), "/api/agree", "{\"privacy\":\"2\"}", std::string("key-1"));
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->status, 201);
    // Guards the indexing below: with fewer than two recorded requests, reqs[1] would read past
    // the end.
    ASSERT_TRUE(server.wait_for(2));
    auto reqs = server.requests();
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/api/me");
    // Header names are looked up in lower case because the server stores them so. Indexing with []
    // inserts an empty entry for a missing name, which is why absence is tested with has().
    EXPECT_EQ(reqs[0].headers["x-app-version"], "0.2.0");
    EXPECT_FALSE(reqs[0].has("authorization")) << "no key, no header at all";
    EXPECT_FALSE(reqs[0].has("content-type"));
    EXPECT_EQ(reqs[1].method, "POST");
    EXPECT_EQ(reqs[1].headers["authorization"], "Bearer key-1");
    EXPECT_EQ(reqs[1].headers["content-type"], "application/json");
    // An Expect header asks for an interim 100 Continue, which TestServer does not send, so a
    // client using one could wait before sending its body.
    EXPECT_FALSE(reqs[1].has("expect"));
    EXPECT_EQ(reqs[1].body, "{\"privacy\":\"2\"}");
}

TEST(ApiRequests, EveryStatusIsAnAnswer) {
    struct Case {
        Reply reply;
        uint16_t status;
        std::string body;
    };
    // Exactly the longest body that is let through. One byte more in the table below empties the
    // body instead of cutting it to the limit.
    std::string limit(api_body_limit, 'a');
    std::vector<Case> cases = {
        {Reply{401, ""}, 401, ""},
        {Reply{503, "busy"}, 503, "busy"},
        {Reply{200, limit}, 200, limit},
        {Reply{200, limit + "a"}, 200, ""},          // over the limit: empty body
        {Reply{200, "caf\xc3\xa9"}, 200, "caf\xc3\xa9"},
        {Reply{200, "bad \xff text"}, 200, ""},      // not UTF-8: empty body
        {Reply{302, "moved", 0, {"Location: https://elsewhere.invalid/"}}, 302, "moved"},  // not followed
    };
    for (const Case& c : cases) {
        // The handler refers to the loop's case, which is fine because the server is destroyed at
        // the end of each round, before the next case.
        TestServer server([&](const Request&) { return c.reply; });
        ApiAnswer a = api_get(server.base(), "/api/me", std::nullopt);
        ASSERT_TRUE(a.ok()) << c.status;
        EXPECT_EQ(a->status, c.status);
        EXPECT_EQ(a->body.size(), c.body.size()) << c.status;
        // Compared as a bool, so that a mismatch in the body of api_body_limit bytes does not
        // print both strings in full.
        EXPECT_EQ(a->body == c.body, true) << c.status;
        EXPECT_TRUE(server.wait_for(1));
    }
}

TEST(ApiRequests, NoAnswerIsTheOneSentence) {
    // The port was bound and closed again, so the connection is refused at once and no time limit
    // is involved.
    ApiAnswer a = api_get(testing::dead_base(), "/api/me", std::nullopt);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "Could not reach the server. Check your internet connection.");
    // A malformed address and a host that cannot resolve (.invalid is reserved for that) give the
    // same sentence as a refused connection, so callers have one failure text to handle.
    EXPECT_EQ(api_get("not a url", "/x", std::nullopt).error(), unreachable_text);
    EXPECT_EQ(api_get("https://service.quillmoor.invalid", "/api/me", std::nullopt).error(), unreachable_text);

    // The reply waits 1500 ms while the client allows 300 ms, so the time limit ends the request
    // although the server would have answered.
    TestServer slow([](const Request&) { return Reply{200, "late", 1500}; });
    ApiAnswer t = http::request("GET", slow.base() + "/api/me", nullptr, std::nullopt, std::chrono::milliseconds(300));
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), unreachable_text);
}

TEST(ApiRequests, AKeyWithALineBreakIsNeverSent) {
    TestServer server([](const Request&) { return Reply{200, "{}"}; });
    // Put into the Authorization header as it is, this key would end that line and turn the rest
    // into a header of its own. The request must fail before it is sent, which the empty request
    // list confirms.
    ApiAnswer a = api_get(server.base(), "/api/me", std::string("k\r\nX-Injected: 1"));
    EXPECT_FALSE(a.ok());
    EXPECT_TRUE(server.requests().empty());
}

// The status decides: 0 means none arrived and gives an error, while any of the others tried here
// gives an answer even though the transfer failed. A partial body is dropped, so 401 with "half a
// bo" becomes 401 with an empty body.
TEST(ApiRequests, JudgingTheClientsOutcome) {
    EXPECT_FALSE(http::read_api_answer({false, 0, false, ""}).ok());
    for (long status : {200L, 401L, 404L, 503L, 302L}) {
        ApiAnswer refused = http::read_api_answer({false, status, false, "half a bo"});
        ASSERT_TRUE(refused.ok()) << status << ": a body that broke off leaves the status";
        EXPECT_EQ(refused->status, status);
        EXPECT_EQ(refused->body, "");
    }
    ApiAnswer big = http::read_api_answer({false, 200, true, "abc"});
    ASSERT_TRUE(big.ok()) << "a body over the limit keeps its status";
    EXPECT_EQ(big->status, 200);
    EXPECT_EQ(big->body, "");
}

// A server that sends `bytes` and then stalls (or hangs up) on every connection.
struct StallingServer {
    // Sent exactly as given, head included, so a case can stop in the middle of the head, which a
    // Reply cannot express.
    std::string bytes;
    bool hang_up = false;
    // Declared last so that it is built after the members its handler reads and destroyed before
    // them.
    loopback::Listener listener{[this](int c) {
        auto head = loopback::read_head(c);
        if (!head) return;
        loopback::send_all(c, bytes);
        if (hang_up) return;
        // Holds the connection until the client gives up (bounded, so the listener can stop).
        char buf[256];
        // At most 50 waits of 100 ms, about five seconds, which is far longer than the 400 ms the
        // client is given below.
        for (int i = 0; i < 50; ++i) {
            pollfd p{c, POLLIN, 0};
            // recv returns 0 once the client has closed and a negative value on error, and both
            // end the wait. Bytes that still arrive are discarded.
            if (::poll(&p, 1, 100) > 0 && ::recv(c, buf, sizeof buf, 0) <= 0) return;
        }
    }};
};

// A status counts once the blank line that ends the head has arrived. "HTTP/1.1 401 Unauthorized"
// alone is a failed connection, but the same status with a complete head and a broken body is a
// 401 with an empty body.
TEST(ApiRequests, AnAnswerThatStallsOrBreaksOff) {
    struct Case {
        const char* name;
        std::string bytes;
        bool hang_up;
        uint16_t status;  // 0: a failed connection
    };
    // Promises 100 bytes. The cases add the 9 bytes of {"error": and so leave 91 missing, which
    // keeps the client waiting or shows it a broken transfer.
    const std::string head401 = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\n";
    std::vector<Case> cases = {
        {"stalls after the status line", "HTTP/1.1 200 OK\r\n", false, 0},
        {"stalls after the head", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false, 200},
        {"stalls inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"tokens\":", false, 200},
        {"breaks off inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"tokens\":", true, 200},
        {"401 stalls after its status line", "HTTP/1.1 401 Unauthorized\r\n", false, 0},
        {"401 breaks off after its status line", "HTTP/1.1 401 Unauthorized\r\n", true, 0},
        {"401 stalls inside the body", head401 + "{\"error\":", false, 401},
        {"401 breaks off inside the body", head401 + "{\"error\":", true, 401},
        {"503 breaks off before the body", "HTTP/1.1 503 Busy\r\nContent-Length: 9\r\n\r\n", true, 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StallingServer server{c.bytes, c.hang_up};
        ApiAnswer a = http::request("GET", server.listener.base() + "/api/me", nullptr, std::nullopt,
                                    std::chrono::milliseconds(400));
        if (c.status == 0) {
            // The failure text reads a->status, which is evaluated only when the assertion fails,
            // that is, when there is an answer to read.
            ASSERT_FALSE(a.ok()) << a->status;
            EXPECT_EQ(a.error(), unreachable_text);
        } else {
            ASSERT_TRUE(a.ok()) << a.error();
            EXPECT_EQ(a->status, c.status);
            EXPECT_EQ(a->body, "");
        }
    }
}

// A test certificate authority, a server certificate it signed for 127.0.0.1 and one it signed
// for another name, made with the openssl tool.
bool make_certificates(const fs::path& dir) {
    // set -e stops at the first failing command, so a missing tool or a refused option reaches the
    // caller as false. Both server certificates come from the same authority and differ in their
    // subjectAltName, which is what a client compares with the host it asked for.
    std::string script = "set -e; cd '" + dir.string() + "'\n" +
        R"(key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
key ca.key
openssl req -x509 -key ca.key -out ca.pem -days 2 -subj "/CN=Quillmoor test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
for name in right wrong; do
  key $name.key
  openssl req -new -key $name.key -out $name.csr -subj "/CN=$name" 2>/dev/null
done
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > right.ext
printf 'subjectAltName=DNS:other.invalid\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > wrong.ext
for name in right wrong; do
  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile $name.ext \
    -out $name.pem 2>/dev/null
done
)";
    // The script contains single quotes of its own, so it has to be quoted to reach bash as one
    // argument through the shell that std::system starts.
    return std::system(("bash -c " + shell_quote(script)).c_str()) == 0;
}

// The loopback HTTPS server of tls_server.py with one of those certificates.
struct TlsServer {
    // Stays -1 when the spawn fails, and the destructor then sends no signal. That matters because
    // kill with -1 addresses every process the user may signal.
    pid_t pid = -1;
    // 0 means that the server did not report a port, so tests check it before they use url().
    int port = 0;
    TlsServer(const fs::path& cert, const fs::path& key) {
        process::Command cmd;
        cmd.program = "python3";
        cmd.args = {std::string(QM_SOURCE_DIR) + "/tests/account/tls_server.py", cert.string(), key.string()};
        process::Stdio io;
        io.pipe_stdout = true;
        Result<process::Child> child = process::spawn(cmd, io);
        if (!child) return;
        pid = child->pid;
        // Read byte by byte up to the newline, the end of the pipe or 64 characters. The
        // constructor thus blocks until the child has reported its port or gone away.
        std::string first;
        char c;
        while (first.size() < 64 && ::read(child->stdout_fd, &c, 1) == 1 && c != '\n') first += c;
        ::close(child->stdout_fd);
        // "PORT 40123" gives 40123. A first line of another form leaves the port at 0.
        if (first.rfind("PORT ", 0) == 0) port = std::stoi(first.substr(5));
    }
    ~TlsServer() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            // Reaps the child after the signal, so no zombie is left and the server is gone when
            // the destructor returns.
            process::wait_child(pid);
        }
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/api/me"; }
};

TEST(ApiRequests, CertificatesAreChecked) {
    testing::TempDir dir;
    ASSERT_TRUE(make_certificates(dir.path)) << "the openssl tool made no certificates";
    const std::string ca = (dir.path / "ca.pem").string();
    // An empty ca_file stands for the system's authorities, and a path makes the request trust the
    // authority in that file.
    auto get = [](const std::string& url, const std::string& ca_file) {
        return http::request("GET", url, nullptr, std::nullopt, std::chrono::seconds(10), ca_file);
    };
    {
        TlsServer server(dir.path / "right.pem", dir.path / "right.key");
        ASSERT_GT(server.port, 0);
        // The same running server is asked twice, so the success that follows shows that this
        // refusal came from the missing trust and not from a broken server.
        ApiAnswer system = get(server.url(), "");
        ASSERT_FALSE(system.ok()) << "a certificate the system's authorities did not sign is refused";
        EXPECT_EQ(system.error(), unreachable_text);
        ApiAnswer own = get(server.url(), ca);
        ASSERT_TRUE(own.ok()) << own.error();
        EXPECT_EQ(own->status, 200);
        EXPECT_EQ(own->body, "{\"tls\":true}");
    }
    {
        // Signed by the trusted authority, but for another name.
        TlsServer server(dir.path / "wrong.pem", dir.path / "wrong.key");
        ASSERT_GT(server.port, 0);
        // The authority is trusted here, which leaves the name as the reason for the refusal.
        ApiAnswer a = get(server.url(), ca);
        ASSERT_FALSE(a.ok()) << "a certificate for another host is refused";
        EXPECT_EQ(a.error(), unreachable_text);
    }
}

}  // namespace
}  // namespace qm
