// The update list: hex and version rules, item checks, the signature over the exact text, and the
// fetch through the service's configuration.
#include <gtest/gtest.h>

#include "setup/update_list.h"
#include "setup/setup_fixtures.h"
#include "setup/release_server.h"

using namespace qm;
using namespace qm::test;

// These tests follow an update list from its smallest rules to a complete fetch. The hex, version
// and item tables come first, on plain values. The signature tests then sign a manifest's text
// with a test key and alter the document, the signature or the key. The last tests serve the
// configuration and the list from a local server, so a fetch first learns the list's address and
// then downloads and verifies it.
TEST(Hex, EncodeAndDecodeTable) {
    EXPECT_EQ(to_hex(""), "");
    // The length is given because the bytes start with a NUL, where a plain literal would end.
    EXPECT_EQ(to_hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    std::string s = "ab";
    // Appends to the string it is given, so the "ab" already there stays in front.
    push_hex(std::string("\x01", 1), s);
    EXPECT_EQ(s, "ab01");

    // White space is trimmed at both ends, Unicode spaces included, but not in the middle. An odd
    // number of digits has no result. Empty text does have one, an empty string, which differs
    // from a failure.
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", std::string()},
        {"00ff", std::string("\x00\xff", 2)},
        {"ABcd", std::string("\xab\xcd", 2)},
        {"  0a\n", std::string("\x0a", 1)},
        {"\xe3\x80\x80" "0a\xc2\xa0", std::string("\x0a", 1)},  // ideographic space, no-break space
        {"+7", std::string("\x07", 1)},                      // the unsigned parse's plus sign
        {"7+", std::nullopt},
        {"++", std::nullopt},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {"0 a0", std::nullopt},
        {"-1", std::nullopt},
        {"\xc3\xa9" "00", std::nullopt},                     // a pair split inside a character
    };
    for (const auto& c : cases) EXPECT_EQ(hex_decode(c.text), c.bytes) << c.text;
}

TEST(Version, ParseAndCompareTable) {
    EXPECT_EQ(parse_version(""), (std::vector<uint32_t>{0}));
    // A part that is not a plain number counts as 0 and keeps its place, so the parts after it do
    // not shift.
    EXPECT_EQ(parse_version("1.x.3"), (std::vector<uint32_t>{1, 0, 3}));
    EXPECT_EQ(parse_version("1..2"), (std::vector<uint32_t>{1, 0, 2}));
    EXPECT_EQ(parse_version("+4.5"), (std::vector<uint32_t>{4, 5}));
    // 4294967295 is the largest 32-bit value. One more does not fit and counts as 0 instead of
    // wrapping or failing.
    EXPECT_EQ(parse_version("4294967295.4294967296"), (std::vector<uint32_t>{4294967295u, 0}));
    // Spaces and minus signs are not accepted, so both parts become 0.
    EXPECT_EQ(parse_version(" 1.-2"), (std::vector<uint32_t>{0, 0}));

    // Parts are compared as numbers from the left, so 0.10.0 beats 0.9.9. When one version is the
    // beginning of the other, the longer is newer: 0.2.0 beats 0.2. A leading v turns the first
    // part into 0, so v1.0.0 reads as 0.0.0 and is older than 0.2.0, while v1.3.0 reads as 0.3.0
    // and is newer.
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    } cases[] = {
        {"0.2.0", "0.2.0", false}, {"0.2.1", "0.2.0", true},   {"0.3", "0.2.0", true},
        {"0.10.0", "0.9.9", true}, {"0.2.0", "0.2", true},     {"0.2.0.0", "0.2.0", true},
        {"0.2", "0.2.0", false},   {"v1.0.0", "0.2.0", false}, {"v1.3.0", "0.2.0", true},
        {"0.1.9", "0.2.0", false}, {"1", "0.99.99", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

namespace {

Item good_item(const std::string& name) {
    return Item{name, "1.0.0", "https://example.invalid/" + name + ".zip", std::string(64, 'a'), 10};
}

}  // namespace

TEST(Manifest, BadItemTable) {
    struct Case {
        const char* url;
        std::size_t digest_len;
        bool bad;
    } cases[] = {
        {"https://", 64, false},
        {"http://127.0.0.1:8080/a.zip", 64, false},
        {"http://127.0.0.2:8080/a.zip", 64, true},
        {"http://localhost:8080/a.zip", 64, true},
        {"HTTPS://x/a.zip", 64, true},
        {"http://127.0.0.1/a.zip", 64, true},
        {"https:/", 64, true},
        {"https://x/a.zip", 63, true},
        {"https://x/a.zip", 65, true},
    };
    for (const auto& c : cases) {
        // The app stays good and the fault goes into a part, so the check has to look beyond the
        // first item.
        Manifest m{good_item("app"), {good_item("python")}};
        m.parts[0].url = c.url;
        m.parts[0].sha256 = std::string(c.digest_len, 'A');
        EXPECT_EQ(manifest_has_bad_item(m), c.bad) << c.url << " " << c.digest_len;
    }
    EXPECT_FALSE(manifest_has_bad_item(Manifest{good_item("app"), {}}));
}

// The text is the compact form of the manifest and is what gets signed. It is built from the
// member above it, so their order must stay.
class SignedList : public ::testing::Test {
protected:
    SigningKey key;
    Manifest manifest{good_item("app"), {good_item("python"), good_item("torch")}};
    std::string text = json::write_compact(manifest);
};

TEST_F(SignedList, ExactTextVerifies) {
    auto m = verify_update_list(key.signed_list(text), key.public_hex());
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(*m, manifest);
}

TEST_F(SignedList, SignatureAcceptsUpperCaseAndSurroundingSpace) {
    std::string sig = key.sign_hex(text);
    for (auto& c : sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Case and outer white space do not change the bytes that the hex stands for, so the signature
    // still matches.
    std::string doc = json::write_compact(Signed{text, " \n" + sig + "\r\n"});
    EXPECT_TRUE(verify_update_list(doc, key.public_hex()).ok());
}

TEST_F(SignedList, UntrustedCases) {
    const std::string untrusted = "The list of updates could not be trusted, so nothing was installed.";
    std::string sig = key.sign_hex(text);
    std::vector<std::pair<std::string, std::string>> docs;  // (why, document)

    // One byte of the signed text changed, and the same manifest re-serialised with spaces.
    std::string changed = text;
    // Turns the first version into 2.0.0. The result is still a well-formed manifest, so only the
    // signature can give the change away.
    changed[changed.find("1.0.0")] = '2';
    docs.push_back({"one byte", json::write_compact(Signed{changed, sig})});
    // The content is equal but the bytes differ, and the signature covers the bytes.
    docs.push_back({"white space", json::write_compact(Signed{json::write_pretty(manifest), sig})});
    // A signature is 64 bytes, or 128 digits. This one and the next are one byte short and one
    // byte long.
    docs.push_back({"126 digits", json::write_compact(Signed{text, sig.substr(0, 126)})});
    docs.push_back({"130 digits", json::write_compact(Signed{text, sig + "00"})});
    docs.push_back({"not hex", json::write_compact(Signed{text, "zz" + sig.substr(2)})});
    // A repeated member, in the outer document and inside the signed manifest.
    std::string repeated = json::write_compact(Signed{text, sig});
    // Drops the closing brace so that a second signature member can be added. Its value is the
    // correct one, so the repetition itself must cause the refusal.
    repeated.pop_back();
    docs.push_back({"repeated outer key", repeated + ",\"signature\":\"" + sig + "\"}"});
    std::string twice = text;
    twice.insert(twice.size() - 1, ",\"parts\":[]");
    // The altered text is signed again, so the signature holds and the repeated key inside must be
    // found by the parser.
    docs.push_back({"repeated manifest key", key.signed_list(twice)});
    docs.push_back({"missing member", "{\"manifest\":\"{}\"}"});
    docs.push_back({"manifest not a record", key.signed_list("[1,2]")});
    // A validly signed list with an item that fails the address check.
    Manifest bad = manifest;
    // Both the signature and the structure are right here, so this fails only if items are still
    // checked after the signature.
    bad.parts[1].url = "ftp://example.invalid/t.zip";
    docs.push_back({"bad item", key.signed_list(json::write_compact(bad))});
    // The s half of the signature plus the group order: the same point, not canonical.
    {
        auto raw = *hex_decode(sig);
        static const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
        unsigned carry = 0;
        // Adds the two numbers byte by byte from the lowest, passing the overflow on. For example,
        // 0xff plus 0xed is 0x1ec, which stores 0xec and carries 1. The first 32 bytes of the
        // signature are left as they are.
        for (int i = 0; i < 32; ++i) {
            unsigned v = static_cast<unsigned char>(raw[32 + i]) + order[i] + carry;
            raw[32 + i] = static_cast<char>(v & 0xff);
            carry = v >> 8;
        }
        docs.push_back({"non-canonical s", json::write_compact(Signed{text, to_hex(raw)})});
    }
    for (const auto& [why, doc] : docs) {
        auto m = verify_update_list(doc, key.public_hex());
        ASSERT_FALSE(m.ok()) << why;
        // The same message is expected for each cause, so the caller is not told which check
        // failed.
        EXPECT_EQ(m.error(), untrusted) << why;
    }

    // Keys: another key, a small-order key, a short key.
    SigningKey other;
    std::string doc = key.signed_list(text);
    // The document is the untouched, correctly signed one, so the key alone causes the refusal.
    // The last key is 62 digits, one byte short.
    for (const std::string& k : {other.public_hex(), std::string(64, '0'), key.public_hex().substr(0, 62)}) {
        auto m = verify_update_list(doc, k);
        ASSERT_FALSE(m.ok()) << k;
        EXPECT_EQ(m.error(), untrusted);
    }
}

TEST_F(SignedList, BuiltinKeyRefusesAListOfAnotherKey) {
    EXPECT_EQ(std::string(builtin_update_key()).size(), 64u);
    EXPECT_FALSE(verify_update_list(key.signed_list(text), builtin_update_key()).ok());
}

// One local server plays both parts, the configuration and the list. Its address is known only
// while the test runs, so the configuration text is put together inside the tests.
class FetchList : public ::testing::Test {
protected:
    LoopServer server;
    SigningKey key;
    Manifest manifest{good_item("app"), {}};

    // The extra member shows that unknown members in the configuration are ignored.
    void config(const std::string& release_url, int status = 200) {
        server.set_body("/api/config", "{\"release_url\":\"" + release_url + "\",\"other\":1}", status);
    }
    // Verifies with the test key, since a list signed here would not pass with the built-in one.
    Result<Manifest> fetch() { return fetch_update_list(server.base(), key.public_hex()); }
};

TEST_F(FetchList, VerifiedListFromTheConfiguredAddress) {
    config(server.url("/release.json"));
    server.set_body("/release.json", key.signed_list(json::write_compact(manifest)));
    auto m = fetch();
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(*m, manifest);
    // Counts the requests, so a second download of the list would be noticed.
    EXPECT_EQ(server.requests_for("/release.json").size(), 1u);
}

TEST_F(FetchList, ConfigurationFailures) {
    const std::string nowhere = "The server did not say where updates are.";
    struct Case {
        std::string body;
        int status;
        std::string expect;
    } cases[] = {
        {"{\"release_url\":\"" + server.url("/release.json") + "\"}", 500, nowhere},
        {"{\"release_url\":\"HTTPS://example.invalid/r.json\"}", 200, nowhere},
        {"{\"release_url\":\"http://localhost:" + std::to_string(server.port()) + "/release.json\"}", 200, nowhere},
        {"{\"release_url\":7}", 200, nowhere},
        {"{}", 200, nowhere},
        {"not json", 200, nowhere},
        {"{\"release_url\":\"https://\"}", 200, "Could not reach the server. Check your internet connection."},
    };
    for (const auto& c : cases) {
        server.set_body("/api/config", c.body, c.status);
        auto m = fetch();
        ASSERT_FALSE(m.ok()) << c.body;
        EXPECT_EQ(m.error(), c.expect) << c.body;
    }
}

TEST_F(FetchList, ListAnswers) {
    config(server.url("/release.json"));
    server.set_body("/release.json", "gone", 404);
    EXPECT_EQ(fetch().error(), "The list of updates could not be read (404).");

    // Over the limit: the client's own description, not the untrusted message.
    server.set_body("/release.json", std::string(1000001, ' '));
    auto big = fetch();
    ASSERT_FALSE(big.ok());
    EXPECT_NE(big.error(), untrusted_list());
    EXPECT_NE(big.error().find("1000000"), std::string::npos);

    // The byte 0xff cannot occur in UTF-8, so the document has to be refused.
    server.set_body("/release.json", "{\"manifest\":\"\xff\"}");
    EXPECT_FALSE(fetch().ok());
}

TEST(FetchListOffline, NoServerGivesTheServiceMessage) {
    int port;
    {
        LoopServer gone;
        port = gone.port();
    }
    auto m = fetch_update_list("http://127.0.0.1:" + std::to_string(port), std::string(64, '0'));
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), "Could not reach the server. Check your internet connection.");
}
