/*
 * Checks encode_base122 against fixed examples, a slow reference encoder written here, and a
 * decoder from the test utilities. The input is read as 7-bit groups from the highest bit down. A
 * group that is one of six forbidden byte values is not written as itself but packed into a
 * two-byte UTF-8 character, together with the group after it if there is one.
 */
#include "convert/base122.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "convert_test_util.hpp"
#include "core/text.hpp"

namespace tevlo::convert {
namespace {

// encode_base122 appends to its output, so each call starts from a fresh string.
std::string encode(std::string_view in) {
    std::string out;
    encode_base122(std::span(reinterpret_cast<const unsigned char*>(in.data()), in.size()), out);
    return out;
}

std::string from_hex(std::string_view hex) {
    std::string out;
    // Steps by 3 to pass two digits and one space; the last pair needs no space after it.
    for (std::size_t i = 0; i < hex.size(); i += 3) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string to_hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += fmt::format("{:02X}", c);
    }
    return out;
}

// The encoding written as plainly as it is defined, group by group.
std::string reference_encode(std::string_view in) {
    // The position in this table, not the value, goes into the output, so the order is part of the
    // encoding.
    static const int kIllegal[6] = {0x00, 0x0A, 0x0D, 0x26, 0x3C, 0x3E};
    auto index_of = [](unsigned g) {
        for (int k = 0; k < 6; ++k)
            if (kIllegal[k] == static_cast<int>(g)) return k;
        return -1;
    };
    const std::uint64_t bits = 8ull * in.size();
    // Takes 7 bits starting at bit p from a 16-bit window over two bytes, with zeros past the end.
    // For the single byte 61, p = 0 gives 6100 >> 9 = 30, and p = 7 gives (6100 >> 2) & 7F = 40,
    // all in hex.
    auto group = [&](std::uint64_t p) {
        const std::size_t i = p / 8;
        const unsigned hi = static_cast<unsigned char>(in[i]);
        const unsigned lo = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
        return (((hi << 8) | lo) >> (9 - p % 8)) & 0x7F;
    };
    std::string out;
    for (std::uint64_t p = 0; p < bits;) {
        const unsigned g = group(p);
        const int k = index_of(g);
        if (k < 0) {
            out.push_back(static_cast<char>(g));
            p += 7;
            continue;
        }
        unsigned c;
        if (p + 7 < bits) {
            // The follower may itself be a forbidden value, as it is hidden in the character. For
            // 78 F0 both groups are 3C, at index 4: 0x100 + 0x200 + 0x3C = 0x33C, written CC BC.
            // Pairs reach at most 0x3FF, so they never meet the lone codes from 0x400 up.
            c = 0x100 + 128 * k + group(p + 7);
            p += 14;
        } else {
            c = 0x400 + k;
            p += 7;
        }
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

TEST(Base122, WorkedExamples) {
    const struct {
        const char* input;
        const char* output;
    } cases[] = {
        {"61 62 63", "30 58 4C 30"},
        {"61", "30 40"},
        {"62", "31 D0 80"},
        {"FF", "7F 40"},
        {"00", "C4 80"},
        {"01", "C5 80"},
        {"00 00", "C4 80 D0 80"},
        {"3C", "1E D0 80"},
        {"48 65 6C 6C 6F", "24 19 2D 46 63 D0 84"},
        {"78 F0", "CC BC D0 80"},
        {"00 00 00 00 00 00 00", "C4 80 C4 80 C4 80 C4 80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(encode(from_hex(c.input))), c.output) << "input " << c.input;
    }
}

TEST(Base122, AppendsWithoutClearing) {
    std::string out;
    const unsigned char a[] = {'a'};
    const unsigned char b[] = {'b'};
    encode_base122(a, out);
    // Each call pads its own last group. The result is thus not the encoding of "ab", whose second
    // byte would be 58 instead of 40.
    encode_base122(b, out);
    EXPECT_EQ(to_hex(out), "30 40 31 D0 80");

    std::string kept = "xyz";
    encode_base122({}, kept);
    EXPECT_EQ(kept, "xyz");
}

// Every length around the 7-byte blocks and the 8-byte reads, with data
// rich in illegal groups and plain random data: the output equals the plain
// reference, is valid UTF-8 free of the six forbidden bytes, stays within
// its bound and decodes back to the input.
TEST(Base122, MatchesReferenceAndRoundTrips) {
    // A fixed seed makes a failing length and variant repeatable.
    std::mt19937_64 rng(7);
    const unsigned char nasty[] = {0x00, 0x0A, 0x0D, 0x26, 0x3C, 0x3E, 0xFF, 0x78, 0xF0, 0x01};
    for (std::size_t len = 0; len < 200; ++len) {
        for (int variant = 0; variant < 3; ++variant) {
            std::string in(len, '\0');
            for (auto& ch : in) {
                if (variant == 0) ch = static_cast<char>(rng());
                else if (variant == 1) ch = static_cast<char>(nasty[rng() % sizeof nasty]);
                else ch = 0;
            }
            const std::string out = encode(in);
            ASSERT_EQ(out, reference_encode(in)) << "len " << len << " variant " << variant;
            ASSERT_TRUE(text::is_valid_utf8(out));
            for (unsigned char c : out) {
                ASSERT_TRUE(c != 0x00 && c != 0x0A && c != 0x0D && c != 0x26 && c != 0x3C && c != 0x3E);
            }
            // One byte per group, rounded up, plus one: a pair costs two bytes for two groups, and
            // only a lone forbidden group at the end costs two for one. Seven bytes make 8 groups,
            // so at most 9 bytes.
            ASSERT_LE(out.size(), (8 * len + 6) / 7 + 1);
            // The decoder is told the length, which fixes where the data ends and the padding bits
            // begin.
            ASSERT_EQ(test::decode_base122(out, len), in);
        }
    }
    // One large buffer, as a media chunk would be.
    const std::string big = test::random_bytes(3'000'001, 99);
    // 3,000,001 is 7 × 428571 + 4, so the large input also ends in the middle of a 7-byte block.
    const std::string out = encode(big);
    EXPECT_EQ(out, reference_encode(big));
    EXPECT_EQ(test::decode_base122(out, big.size()), big);
}

TEST(Base122, LoneIllegalLastGroupEndsInD0) {
    // Seven bytes end exactly on a group: the low 7 bits of the last byte
    // are the last group, which has no follower.
    const struct {
        unsigned char last;
        unsigned char tail;
    } cases[] = {{0x00, 0x80}, {0x0A, 0x81}, {0x0D, 0x82}, {0x26, 0x83}, {0x3C, 0x84}, {0x3E, 0x85}};
    for (const auto& c : cases) {
        // Works because the group before the last is 02, which is allowed and is not itself a
        // follower. Were it a forbidden group standing alone, it would take the last one as its
        // follower and no D0 would appear.
        const std::string out = encode(std::string(6, 'A') + static_cast<char>(c.last));
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(static_cast<unsigned char>(out[out.size() - 2]), 0xD0);
        EXPECT_EQ(static_cast<unsigned char>(out[out.size() - 1]), c.tail);
    }
}

}  // namespace
}  // namespace tevlo::convert
