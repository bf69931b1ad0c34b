// The account answer reader, prices, agreed.json, the saved key's record and sealing, the
// legal fetch and the notices file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <limits>

#include "account/client.h"
#include "account/scripted_server.h"
#include "engine/engine_fixture.h"
#include "account/legal.h"
#include "account/tokens.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::Reply;
using testing::Request;
using testing::slurp;
using testing::spit;
using testing::TempDir;
using testing::TestServer;

// Missing and unknown members are accepted, while a known member of the wrong type or range, or
// one given twice, fails the whole answer.
TEST(InfoReader, StrictTable) {
    struct Case {
        const char* text;
        bool ok;
    };
    // 4294967295 is the largest uint32_t and passes; one more is refused. 1.0 and 1e2 are whole in
    // value but not written as integers, so they fail too. A repeated member fails even when both
    // values are equal, and so does a byte order mark before the object.
    for (Case c : {
             Case{"{}", true},
             Case{"{\"email\":\"a@b.c\",\"tokens\":4294967295,\"unknown\":[1,{\"x\":null}]}", true},
             Case{"{\"packs\":[{\"id\":\"s\",\"dollars\":5,\"tokens\":50}],\"prices\":[0,1,2]}", true},
             Case{"{\"legal\":{\"terms\":{\"version\":\"3\"}}}", true},
             Case{"{\"tokens\":-1}", false},
             Case{"{\"tokens\":1.5}", false},
             Case{"{\"tokens\":1.0}", false},
             Case{"{\"tokens\":1e2}", false},
             Case{"{\"tokens\":4294967296}", false},
             Case{"{\"tokens\":\"5\"}", false},
             Case{"{\"email\":null}", false},
             Case{"{\"tokens\":1,\"tokens\":1}", false},
             Case{"{\"prices\":[1,-2]}", false},
             Case{"{\"packs\":[[\"s\",5,50]]}", false},   // a pack must be an object
             Case{"{\"legal\":[]}", false},
             Case{"{\"legal\":{\"terms\":[\"3\"]}}", false},
             Case{"{\"agree\":[1]}", false},
             Case{"[\"a@b.c\",5]", false},                // the answer itself must be an object
             Case{"", false},
             Case{"5", false},
             Case{"\xef\xbb\xbf{}", false},
         }) {
        EXPECT_EQ(read_info(c.text).ok(), c.ok) << c.text;
    }
    // Members come in a different order here and several are left out, to show that reading goes
    // by name and not by position.
    Result<Info> full = read_info(
        "{\"agree\":[\"terms\"],\"payments\":\"pretend\",\"email\":\"me@x.y\",\"tokens\":12,"
        "\"free_translucency\":2,\"packs\":[{\"tokens\":100,\"id\":\"big\"}],\"legal\":{\"privacy\":{\"version\":\"2\"}}}");
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->email, "me@x.y");
    EXPECT_EQ(full->tokens, 12u);
    EXPECT_EQ(full->free_translucency, 2u);
    ASSERT_EQ(full->packs.size(), 1u);
    EXPECT_EQ(full->packs[0].id, "big");
    // The pack gave no "dollars", so the field keeps its zero and the pack is still accepted.
    EXPECT_EQ(full->packs[0].dollars, 0u);
    EXPECT_EQ(full->packs[0].tokens, 100u);
    EXPECT_EQ(full->legal.privacy.version, "2");
    EXPECT_EQ(full->agree, std::vector<std::string>{"terms"});
}

TEST(Prices, MapsCostTableAndFallback) {
    PriceTable t;
    // Beyond the listed prices the expected cost follows n + n/4 in whole numbers: 5 gives 5 + 1 =
    // 6, and 8 gives 8 + 2 = 10.
    for (auto [n, want] : std::vector<std::pair<std::size_t, uint32_t>>{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 5}, {5, 6}, {8, 10}})
        EXPECT_EQ(maps_cost(t, n), want) << n;
    t.update({0, 3, 5});
    EXPECT_EQ(maps_cost(t, 2), 5u);
    // The new list covers counts 0 to 2. Counts 3 and 4 fall back to the built-in rule, 3 + 0 = 3
    // and 4 + 1 = 5, which does not build on the list's last price; so three maps cost less than
    // two here.
    EXPECT_EQ(maps_cost(t, 3), 3u);
    EXPECT_EQ(maps_cost(t, 4), 5u);
    t.update({});
    EXPECT_EQ(maps_cost(t, 1), 3u) << "an empty list keeps the table";
    // Huge counts saturate instead of wrapping around.
    EXPECT_EQ(maps_cost(t, 4000000000u), std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(maps_cost(t, std::numeric_limits<std::size_t>::max()), std::numeric_limits<uint32_t>::max());
    // The exact edge: 3435973836 + 858993459 = 4294967295, which is the maximum itself. One map
    // fewer gives 3435973835 + 858993458 = 4294967293, still an ordinary result.
    EXPECT_EQ(maps_cost(t, 3435973836u), std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(maps_cost(t, 3435973835u), 4294967293u);
}

TEST(Prices, TokensTextAndSaturatedSums) {
    EXPECT_EQ(tokens_text(0), "0 tokens");
    EXPECT_EQ(tokens_text(1), "1 token");
    EXPECT_EQ(tokens_text(2), "2 tokens");
    const uint32_t max = std::numeric_limits<uint32_t>::max();
    EXPECT_EQ(saturating_add(max, 1), max);
    EXPECT_EQ(saturating_add(2, 3), 5u);
    // The product is 4900000000, above the uint32_t maximum of 4294967295, so it stops at the
    // maximum. Subtraction stops at 0 in the same way, where plain unsigned arithmetic would wrap
    // to a huge number.
    EXPECT_EQ(saturating_mul(70000, 70000), max);
    EXPECT_EQ(saturating_mul(7, 6), 42u);
    EXPECT_EQ(saturating_sub(3, 5), 0u);
}

TEST(Agreed, FileBytesAndReading) {
    TempDir d;
    Agreed a{"3", "2", 1700000000};
    ASSERT_TRUE(save_agreed_to(d.path / "new", a).ok());
    // The bytes are fixed: two spaces of indent, the order terms, privacy, at, and no newline at
    // the end. The folder "new" did not exist before, so saving has to create it.
    EXPECT_EQ(slurp(d.path / "new" / "agreed.json"), "{\n  \"terms\": \"3\",\n  \"privacy\": \"2\",\n  \"at\": 1700000000\n}");
    EXPECT_EQ(load_agreed_from(d.path / "new").agreed, a);
    Agreed quoted{"v\"1\"", "", 0};
    ASSERT_TRUE(save_agreed_to(d.path, quoted).ok());
    EXPECT_EQ(slurp(d.path / "agreed.json"), "{\n  \"terms\": \"v\\\"1\\\"\",\n  \"privacy\": \"\",\n  \"at\": 0\n}");

    struct Case {
        const char* text;
        Agreed want;
    };
    // Missing members keep their defaults and unknown ones are ignored. One bad member discards
    // the whole record: with "at" at -1 the valid "terms" is dropped as well, so a half-read
    // agreement never comes out.
    for (Case c : {
             Case{"{\"terms\":\"3\"}", Agreed{"3", "", 0}},
             Case{"{\"at\":5,\"privacy\":\"2\",\"terms\":\"3\",\"extra\":true}", Agreed{"3", "2", 5}},
             Case{"{\"terms\":\"3\",\"at\":-1}", Agreed{}},
             Case{"{\"terms\":\"3\",\"at\":1.5}", Agreed{}},
             Case{"{\"terms\":\"3\",\"terms\":\"4\"}", Agreed{}},
             Case{"not json", Agreed{}},
             Case{"[\"3\",\"2\",5]", Agreed{}},
         }) {
        spit(d.path / "agreed.json", c.text);
        EXPECT_EQ(load_agreed_from(d.path).agreed, c.want) << c.text;
    }
    LegalState s = load_agreed_from(d.path / "nowhere");
    EXPECT_EQ(s.agreed, Agreed{});
    EXPECT_FALSE(s.fetch.has_value());
    EXPECT_EQ(s.tab, 0u);
    EXPECT_FALSE(s.consent);
    EXPECT_FALSE(fs::exists(d.path / "nowhere")) << "loading creates nothing";

    // A regular file stands where a folder is needed, so creating "sub" fails for any user, and
    // the error must come back to the caller.
    spit(d.path / "blocker", "x");
    EXPECT_FALSE(save_agreed_to(d.path / "blocker" / "sub", a).ok());
}

TEST(Agreed, MatchesTable) {
    // Argument order: terms version, terms required, privacy version, privacy required.
    auto docs = [](std::string tv, std::string tr, std::string pv, std::string pr) {
        Docs d;
        d.terms.version = tv;
        d.terms.required = tr;
        d.privacy.version = pv;
        d.privacy.required = pr;
        return d;
    };
    EXPECT_TRUE(agreed_matches({"3", "2", 0}, docs("3", "", "2", "")));
    // Agreement to version 2 still counts while the document is at 3, because 2 is the required
    // version. The next line drops the required version, and the same agreement no longer matches.
    EXPECT_TRUE(agreed_matches({"2", "2", 0}, docs("3", "2", "2", "")));
    EXPECT_FALSE(agreed_matches({"2", "2", 0}, docs("3", "", "2", "")));
    EXPECT_TRUE(agreed_matches({"3", "1", 0}, docs("3", "", "2", "1")));
    // Empty strings on both sides are equal but must not count as agreement; one empty document is
    // enough to fail. Versions are compared exactly, so "3 " is not "3".
    EXPECT_FALSE(agreed_matches({"", "", 0}, docs("", "", "", "")));
    EXPECT_FALSE(agreed_matches({"3", "", 0}, docs("3", "", "", "")));
    EXPECT_FALSE(agreed_matches({"3", "2", 0}, docs("3 ", "", "2", "")));

    Docs d = docs("3", "2", "5", "4");
    d.terms.text = "long";
    Agreed a = agreed_from_docs(d);
    // The current version is recorded, not the older required one: "3" and not "2", "5" and not
    // "4".
    EXPECT_EQ(a.terms, "3");
    EXPECT_EQ(a.privacy, "5");
    // `at` is in Unix seconds, so this check needs a machine clock set later than 1700000000.
    EXPECT_GT(a.at, 1700000000u);
    Doc c = clone_doc(d.terms);
    EXPECT_EQ(c.text, "long");
    EXPECT_EQ(c.required, "2");
}

TEST(LegalFetch, AnswersBecomeDocsOrSentences) {
    struct Case {
        Reply reply;
        bool ok;
        std::string text;
    };
    const std::string update = "The server gave an answer this version does not understand. Please update the app.";
    // `text` has two uses: the expected terms version when `ok` is true, otherwise the full error
    // sentence. An empty object is a valid answer and gives documents with empty versions.
    std::vector<Case> cases = {
        {Reply{503, ""}, false, "The server answered 503. Please try again later."},
        {Reply{200, "<html>"}, false, update},
        {Reply{200, "42"}, false, update},
        {Reply{200, "{\"terms\":[]}"}, false, update},
        {Reply{200, "{}"}, true, ""},
        {Reply{200, "{\"terms\":{\"version\":\"3\",\"text\":\"T\"},\"privacy\":{\"version\":\"2\"}}"}, true, "3"},
    };
    for (const Case& c : cases) {
        TestServer server([&](const Request&) { return c.reply; });
        LegalState state;
        // An old error is planted to show that starting a fetch clears it at once, before an
        // answer is in.
        state.error = "older failure";
        testing::RepaintCounter repaints;
        start_legal_fetch(state, server.base(), repaints.fn());
        EXPECT_TRUE(state.error.empty());
        ASSERT_TRUE(state.fetch.has_value());
        std::optional<LegalResult> got = state.fetch->recv();
        ASSERT_TRUE(got.has_value());
        // Has to be an ASSERT, since the branches below read value() or error() depending on `ok`.
        ASSERT_EQ(got->ok(), c.ok) << c.reply.body;
        if (c.ok) {
            EXPECT_EQ(got->value().terms.version, c.text);
        } else {
            EXPECT_EQ(got->error(), c.text);
        }
        // One repaint per fetch, for failures as well as successes; otherwise a failed fetch would
        // leave the window showing its old state.
        EXPECT_EQ(repaints.wait(1), 1);
        ASSERT_TRUE(server.wait_for(1));
        EXPECT_EQ(server.requests()[0].path, "/api/legal");
        // The legal texts are asked for without the account key.
        EXPECT_FALSE(server.requests()[0].has("authorization"));
    }
    LegalState offline;
    // Also passes no repaint callback, which the fetch has to accept.
    start_legal_fetch(offline, testing::dead_base(), nullptr);
    EXPECT_EQ(offline.fetch->recv()->error(), unreachable_text);
}

TEST(LegalFetch, ConfigDocsForTheInstaller) {
    struct Case {
        Reply reply;
        std::optional<std::string> terms;
    };
    // Documents come back when the status is 200 and both versions are non-empty. An empty privacy
    // version fails although the terms are complete, and a 500 fails although its body would be
    // good.
    std::vector<Case> cases = {
        {Reply{200, "{\"legal\":{\"terms\":{\"version\":\"3\"},\"privacy\":{\"version\":\"2\"}},\"tokens\":1}"}, "3"},
        {Reply{200, "{\"legal\":{\"terms\":{\"version\":\"3\"},\"privacy\":{\"version\":\"\"}}}"}, std::nullopt},
        {Reply{200, "{\"tokens\":1}"}, std::nullopt},
        {Reply{500, "{\"legal\":{\"terms\":{\"version\":\"3\"},\"privacy\":{\"version\":\"2\"}}}"}, std::nullopt},
        {Reply{200, "nope"}, std::nullopt},
    };
    for (const Case& c : cases) {
        TestServer server([&](const Request&) { return c.reply; });
        std::optional<Docs> docs = fetch_config_docs(server.base());
        EXPECT_EQ(docs.has_value(), c.terms.has_value()) << c.reply.body;
        if (docs && c.terms) {
            EXPECT_EQ(docs->terms.version, *c.terms);
        }
    }
}

TEST(Notices, WrittenWithCrLfOnEveryCallAndNotOpenedInTestMode) {
    TempDir d;
    // Set before the notices are opened, so that the test run does not launch a viewer.
    setenv("TESSARY_SHOT", "", 1);
    std::string_view text = third_party_notices();
    ASSERT_GT(text.size(), 10000u);
    // The built-in text must be free of carriage returns: the size check below counts on exactly
    // one added byte per newline.
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
    EXPECT_EQ(text.back(), '\n');
    for (const char* name : {"libcurl", "libsodium", "Dear ImGui", "GLFW", "libjpeg-turbo", "Python"})
        EXPECT_NE(text.find(name), std::string_view::npos) << name;
    open_third_party_notices_in(d.path / "data");
    std::string written = slurp(d.path / "data" / "THIRD-PARTY-NOTICES.txt");
    std::size_t lines = std::count(text.begin(), text.end(), '\n');
    EXPECT_EQ(written.size(), text.size() + lines);
    EXPECT_EQ(written, crlf_text(text));
    // The user's change is replaced on the next call: the file goes from these 6 bytes back to its
    // full size.
    spit(d.path / "data" / "THIRD-PARTY-NOTICES.txt", "edited");
    open_third_party_notices_in(d.path / "data");
    EXPECT_EQ(slurp(d.path / "data" / "THIRD-PARTY-NOTICES.txt").size(), written.size());
    EXPECT_EQ(crlf_text("a\nb\n\nc"), "a\r\nb\r\n\r\nc");
}

TEST(SavedKey, RecordBytesAndStrictReading) {
    // Server comes before key in the written record, and a quote inside the key is escaped.
    // Reading accepts either order and extra members, but needs both strings, each given once.
    EXPECT_EQ(saved_json(Saved{"http://127.0.0.1:5000", "k\"1"}), "{\"server\":\"http://127.0.0.1:5000\",\"key\":\"k\\\"1\"}");
    EXPECT_TRUE(read_saved("{\"key\":\"k\",\"server\":\"s\",\"x\":1}").ok());
    for (const char* bad : {"{\"server\":\"s\"}", "{\"key\":\"k\"}", "{\"server\":\"s\",\"key\":\"k\",\"key\":\"k\"}",
                            "[\"s\",\"k\"]", "{\"server\":\"s\",\"key\":5}", "junk"})
        EXPECT_FALSE(read_saved(bad).ok()) << bad;
}

TEST(SavedKey, SealedForThisUserOnly) {
    // Each memory_key_source() brings its own key, so these two stores stand for two users.
    SecretStore mine(memory_key_source());
    SecretStore other(memory_key_source());
    auto sealed = mine.protect("{\"server\":\"s\",\"key\":\"secret\"}");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->find("secret"), std::string::npos) << "never in the clear";
    EXPECT_EQ(mine.unprotect(*sealed), "{\"server\":\"s\",\"key\":\"secret\"}");
    EXPECT_FALSE(other.unprotect(*sealed)) << "another user's key cannot open it";
    std::string tampered = *sealed;
    // Flipping a single bit must make opening fail, not return altered text. Input too short to be
    // a sealed record is refused in the same way.
    tampered.back() ^= 1;
    EXPECT_FALSE(mine.unprotect(tampered));
    EXPECT_FALSE(mine.unprotect("short"));

    TempDir d;
    SecretStore file(file_key_source(d.path / "private"));
    // The key file is made by protect() and not by unprotect(). A failed read therefore leaves the
    // disk as it was.
    EXPECT_FALSE(file.unprotect(*sealed)) << "no key yet: nothing opens, nothing is made";
    EXPECT_FALSE(fs::exists(d.path / "private" / "account.key"));
    auto f = file.protect("abc");
    ASSERT_TRUE(f);
    struct stat st {};
    ASSERT_EQ(stat((d.path / "private").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: folder and key file are open to
    // their owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((d.path / "private" / "account.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A new store on the same folder must pick up the existing key file; if it made a fresh key,
    // data sealed before a restart could no longer be opened.
    SecretStore again(file_key_source(d.path / "private"));
    EXPECT_EQ(again.unprotect(*f), "abc");
}

}  // namespace
}  // namespace qm
