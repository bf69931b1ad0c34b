// Platform helpers: UTF-8 repair, ICU lower-casing, trimming, the saturating conversions and
// short-lived threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/numeric.h"
#include "platform/os/text.h"
#include "platform/os/threads.h"

namespace qm {
namespace {

TEST(Text, Utf8CheckAndRepair) {
    struct Case {
        std::string in;
        bool valid;
        std::string repaired;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", true, "plain"},
        {"stra\xC3\x9F" "e", true, "stra\xC3\x9F" "e"},
        {"a\xFF" "b", false, "a" + R + "b"},
        {"\xC0\xAF", false, R + R},                // overlong
        {"\xED\xA0\x80", false, R + R + R},        // surrogate
        {"\xF4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
        {"\xE2\x82", false, R},                    // cut short: one maximal subpart
        {"\xC3", false, R},                        // a lead byte at the end
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(text::to_valid_utf8(c.in), c.repaired) << c.in;
    }
}

TEST(Text, Utf8CharDecodesOnlyWellFormedCharacters) {
    struct Case {
        std::string in;
        std::size_t at;
        std::size_t length;  // 0: no character starts there
        char32_t cp;
    };
    const Case cases[] = {
        {"a", 0, 1, U'a'},
        {"x\xC3\xA9", 1, 2, 0xE9},
        {"\xE2\x80\x8B", 0, 3, 0x200B},
        {"\xF0\x9F\x98\x80", 0, 4, 0x1F600},
        {"\xF4\x8F\xBF\xBF", 0, 4, 0x10FFFF},
        {"\xC0\xAF", 0, 0, 0},          // overlong
        {"\xED\xA0\x80", 0, 0, 0},      // surrogate
        {"\xF4\x90\x80\x80", 0, 0, 0},  // above U+10FFFF
        {"\xE2\x82", 0, 0, 0},          // cut short
        {"\xC3\xA9", 1, 0, 0},          // inside a character
        {"a", 1, 0, 0},                 // past the end
    };
    for (const Case& c : cases) {
        char32_t cp = 0;
        std::size_t n = text::utf8_char(c.in, c.at, cp);
        EXPECT_EQ(n, c.length) << c.in << " at " << c.at;
        if (n != 0) {
            EXPECT_EQ(cp, c.cp) << c.in;
        }
    }
}

TEST(Text, TrimWhiteSpaceAtBothEnds) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\t a b \r\n", "a b"},
        {"\xE3\x80\x80" "x" "\xE2\x80\xA8", "x"},  // ideographic space, line separator
        {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // the zero-width space is not White_Space
        {"\xC2\xA0\xC2\xA0", ""},
        {" x\xFF ", "x\xFF"},                          // a byte that is not UTF-8 stops the trim
        {" \xC2", "\xC2"},                              // so does a character cut short
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::trim_white_space(in), out) << in;
}

TEST(Text, FullLowerCasing) {
    EXPECT_EQ(text::lower("//SERVER/Share/A.CR3"), "//server/share/a.cr3");
    EXPECT_EQ(text::lower("\xC3\x84RGER"), "\xC3\xA4rger");  // Ä
    // Full mapping: U+0130 (I with dot) becomes i + combining dot in the root locale.
    EXPECT_EQ(text::lower("\xC4\xB0"), "i\xCC\x87");
    EXPECT_EQ(text::lower("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // ΣΑΣ -> σας
    EXPECT_EQ(text::lower("a\xFF"), "a\xEF\xBF\xBD");
    EXPECT_EQ(text::ascii_upper("\\\\?\\unc\\x"), "\\\\?\\UNC\\X");
}

TEST(Text, TrimEndSpace) {
    EXPECT_EQ(text::trim_end_space("Candle \t"), "Candle");
    EXPECT_EQ(text::trim_end_space("Candle\xE3\x80\x80"), "Candle");  // ideographic space
    EXPECT_EQ(text::trim_end_space("   "), "");
    EXPECT_EQ(text::trim_end_space(" a b"), " a b");
}

TEST(Numeric, SaturatingConversions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(to_byte(nan), 0);
    EXPECT_EQ(to_byte(-3), 0);
    EXPECT_EQ(to_byte(255.9), 255);
    EXPECT_EQ(to_byte(1e30), 255);
    EXPECT_EQ(to_byte(72.93), 72);
    EXPECT_EQ(to_index(nan, 10), 0u);
    EXPECT_EQ(to_index(-inf, 10), 0u);
    EXPECT_EQ(to_index(inf, 10), 9u);
    EXPECT_EQ(to_index(9.99, 10), 9u);
    EXPECT_EQ(to_index(3.5, 10), 3u);
    EXPECT_EQ(to_index(5, 0), 0u);
    EXPECT_EQ(saturate_cast<int32_t>(-1e12), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(saturate_cast<uint32_t>(4294967296.0), std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(saturate_cast<uint64_t>(1.9e19), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(saturate_cast<int64_t>(nan), 0);
}

TEST(Threads, RunJoinAndMove) {
    threads::Thread none;
    EXPECT_FALSE(none.joinable());
    none.join();  // nothing to join

    std::atomic<int> sum{0};
    {
        threads::Thread a([&] { sum += 1; });
        threads::Thread b([&] { sum += 10; });
        EXPECT_TRUE(a.joinable());
        threads::Thread c(std::move(a));
        EXPECT_FALSE(a.joinable());
        b = std::move(c);  // joins b's own thread first
        EXPECT_GE(sum.load(), 10);
        EXPECT_FALSE(c.joinable());
    }  // b, holding the first thread, is joined here
    EXPECT_EQ(sum.load(), 11);

    // Stacks are kept and handed to later threads: each must be whole and writable every time.
    for (int round = 0; round < 100; ++round) {
        std::atomic<int> ok{0};
        threads::Thread team[3];
        for (auto& t : team)
            t = threads::Thread([&] {
                volatile char deep[threads::kStackBytes / 2];
                std::memset(const_cast<char*>(deep), round, sizeof deep);
                if (deep[0] == char(round) && deep[sizeof deep - 1] == char(round)) ++ok;
            });
        for (auto& t : team) t.join();
        ASSERT_EQ(ok.load(), 3) << round;
    }
}

}  // namespace
}  // namespace qm
