/*
 * Checks the text helpers and SHA-256 against fixed inputs with known results. Most tests walk a
 * table of rows, pass each row to one function and compare the result with the expected value, so
 * a new case is usually one more row. The tests share no state and can run in any order. Non-ASCII
 * input is written as byte escapes, which keeps the exact bytes visible and lets broken sequences
 * stand beside valid ones. The last test also feeds a hash object piece by piece and compares it
 * with the one-shot call.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/sha256.hpp"
#include "core/text.hpp"

namespace tt = tevlo::text;

TEST(Utf8, ValidationTable) {
    struct Case {
        // Built from a plain literal, this string ends at the first NUL, so the row with "a\0b"
        // passes its length of 3.
        std::string bytes;
        bool valid;
        const char* what;
    };
    // Rows sit on both sides of each limit: ED 9F BF is U+D7FF and passes, ED A0 80 would be
    // U+D800 and fails. C0 AF carries the bits of 0x2F, a slash, in two bytes where one is enough.
    const Case cases[] = {
        {"", true, "empty"},
        {"plain ascii", true, "ascii"},
        {"\xC3\xA9", true, "two bytes"},
        {"\xE4\xB8\xAD\xE6\x96\x87", true, "CJK"},
        {"\xEF\xBC\x9A", true, "full-width colon"},
        {"\xF0\x9F\x98\x80", true, "four bytes"},
        {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
        {"\xED\x9F\xBF", true, "U+D7FF"},
        {"\xEE\x80\x80", true, "U+E000"},
        {std::string("a\0b", 3), true, "NUL is a code point"},
        {"\x80", false, "lone continuation"},
        {"\xC3", false, "truncated two-byte"},
        {"\xE4\xB8", false, "truncated three-byte"},
        {"\xC0\xAF", false, "overlong slash"},
        {"\xC1\xBF", false, "overlong two-byte"},
        {"\xE0\x80\xAF", false, "overlong three-byte"},
        {"\xF0\x80\x80\xAF", false, "overlong four-byte"},
        {"\xED\xA0\x80", false, "high surrogate"},
        {"\xED\xBF\xBF", false, "low surrogate"},
        {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
        {"\xF5\x80\x80\x80", false, "F5 lead"},
        {"\xFF", false, "FF"},
        {"\xC3\x28", false, "bad continuation"},
        {"abc\xE4\xB8", false, "truncated at end"},
    };
    // The description identifies the failing row, since the bytes themselves may not be printable.
    for (const auto& c : cases) EXPECT_EQ(tt::is_valid_utf8(c.bytes), c.valid) << c.what;
}

TEST(Utf8, TrimUnicodeWhiteSpace) {
    EXPECT_EQ(tt::trim_unicode_space("  a b \t\r\n"), "a b");
    // U+3000 ideographic space, U+00A0 no-break space, U+2003 em space, U+0085 NEL.
    EXPECT_EQ(tt::trim_unicode_space("\xE3\x80\x80\xC2\xA0x\xE2\x80\x83\xC2\x85"), "x");
    // With nothing but white space the trims from both ends meet and leave an empty string.
    EXPECT_EQ(tt::trim_unicode_space(" \xE3\x80\x80 "), "");
    EXPECT_EQ(tt::trim_unicode_space(""), "");
    // U+200B zero width space is not White_Space.
    EXPECT_EQ(tt::trim_unicode_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");
    // Inner space stays; non-space multibyte at the ends stays whole.
    EXPECT_EQ(tt::trim_unicode_space(" \xE4\xB8\xAD \xE6\x96\x87 "), "\xE4\xB8\xAD \xE6\x96\x87");
    // Code points are counted, not bytes: 1 + 3 + 4 bytes make 3.
    EXPECT_EQ(tt::utf8_length("a\xE4\xB8\xAD\xF0\x9F\x98\x80"), 3u);
}

// Text from outside as a message shows it: repaired, without control
// characters, cut after whole characters with a mark.
TEST(Utf8, ShownText) {
    struct Case {
        std::string_view text;
        std::size_t max;
        std::string_view want;
    };
    // The limit counts bytes of kept text and leaves out the mark: "abcdef" at 3 gives three
    // letters plus the three bytes of U+2026. Two 3-byte characters at 4 keep only the first, as
    // the second would reach 6. Only the ESC byte of a colour sequence is dropped, so "[31m"
    // remains. The literal "\x01\x02" "abc" is split because a hex escape would swallow the
    // letters after it.
    const Case cases[] = {
        {"plain", 10, "plain"},
        {"\x1b[31mred\x1b[0m\r\n\t\x7f", 100, "[31mred[0m"},
        {"c1 \xc2\x9b control", 100, "c1  control"},
        {"bad \xff byte", 100, "bad \xEF\xBF\xBD byte"},
        {"abcdef", 3, "abc\xE2\x80\xA6"},
        {"\xE4\xB8\xAD\xE6\x96\x87", 4, "\xE4\xB8\xAD\xE2\x80\xA6"},  // never half a character
        {"\x01\x02" "abc", 3, "abc"},                                     // dropped bytes do not count
    };
    for (const auto& c : cases) EXPECT_EQ(tt::shown_text(c.text, c.max), c.want) << c.text;
}

TEST(Ascii, TrimOwsTakesOnlySpacesAndTabs) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    const Case cases[] = {
        {"", ""},
        {" \t ", ""},
        {"chunked", "chunked"},
        {"\t chunked \t", "chunked"},
        {"a b\tc", "a b\tc"},                // inner space and tab stay
        {"\r\nx\n", "\r\nx\n"},              // line breaks are not trimmed
        {"\v\fx", "\v\fx"},                  // nor other ASCII white space
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // nor U+00A0
    };
    // The quotes make leading and trailing blanks visible in a failure message.
    for (const auto& c : cases) EXPECT_EQ(tt::trim_ows(c.text), c.want) << '"' << c.text << '"';
}

TEST(Ascii, HexDigitValueTable) {
    struct Case {
        char c;
        int value;
    };
    // The refused characters include the direct neighbours of the accepted ranges, such as '/'
    // before '0' and ':' after '9'. '\xFF' is negative where char is signed, which matters to a
    // table lookup.
    const Case cases[] = {
        {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
        {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xFF', -1},
    };
    // The mask turns the char into an int from 0 to 255, so the message shows a hex number and no
    // sign extension.
    for (const auto& c : cases) EXPECT_EQ(tt::hex_digit_value(c.c), c.value) << "0x" << std::hex << (c.c & 0xFF);
}

TEST(DecimalParser, Table) {
    struct Case {
        const char* text;
        // An empty optional means refused, which keeps a parsed 0 distinct from a failure.
        std::optional<std::uint64_t> value;
    };
    // Leading zeros are decimal, so "010" is 10 and not octal 8, and they do not count towards
    // overflow. The largest 64-bit value passes and the next one is refused instead of wrapping to
    // 0.
    const Case cases[] = {
        {"0", 0},
        {"80", 80},
        {"010", 10},
        {"00000000000000000000000042", 42},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {" 80", std::nullopt},
        {"80 ", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"1.0", std::nullopt},
        {"\xEF\xBC\x91", std::nullopt},  // full-width digit one
    };
    for (const auto& c : cases) EXPECT_EQ(tt::parse_decimal_u64(c.text), c.value) << '"' << c.text << '"';
}

TEST(Ascii, CaseMappingTouchesOnlyLetters) {
    EXPECT_EQ(tt::ascii_lower("PPT/Media/IMAGE1.PNG"), "ppt/media/image1.png");
    EXPECT_EQ(tt::ascii_upper("abc-xyz"), "ABC-XYZ");
    // Non-ASCII bytes (here U+00C9 and U+0130) pass through untouched.
    EXPECT_EQ(tt::ascii_lower("\xC3\x89\xC4\xB0I"), "\xC3\x89\xC4\xB0i");
    EXPECT_TRUE(tt::iequals_ascii("Content_Types", "content_TYPES"));
    EXPECT_FALSE(tt::iequals_ascii("a", "ab"));
    EXPECT_FALSE(tt::iequals_ascii("[", "{"));  // differ by 0x20 but are not letters
    EXPECT_TRUE(tt::is_ascii_alnum('z'));
    EXPECT_FALSE(tt::is_ascii_alnum('_'));
}

TEST(Text, ReplaceHexAndMegabytes) {
    // Inserted text is not searched again; otherwise "a" to "aa" would never end.
    EXPECT_EQ(tt::replace_all("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(tt::replace_all("image1.png image1.png", "image1.png", "image2.jpg"),
              "image2.jpg image2.jpg");
    // An empty search string matches nothing and leaves the text as it was.
    EXPECT_EQ(tt::replace_all("abc", "", "x"), "abc");
    EXPECT_EQ(tt::hex_lower(std::string("\x00\x9F\xFF", 3)), "009fff");
    // A megabyte is 1024 * 1024 bytes here: 1572864 / 1048576 = 1.5.
    EXPECT_DOUBLE_EQ(tt::bytes_to_mb(1572864), 1.5);
}

TEST(Sha256, KnownDigestsAndIncremental) {
    EXPECT_EQ(tevlo::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(tevlo::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string million(1000000, 'a');
    tevlo::Sha256 h;
    // Fifteen pieces of 65536 bytes leave 16960 for the last one, where substr stops at the end of
    // the string.
    for (std::size_t i = 0; i < million.size(); i += 65536)
        h.update(std::string_view(million).substr(i, 65536));
    const auto d = h.finish();
    EXPECT_EQ(tt::hex_lower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(d, tevlo::sha256(million));
}
