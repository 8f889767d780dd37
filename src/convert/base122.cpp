#include "convert/base122.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tevlo::convert {

namespace {

// Index of each 7-bit value among the six that may not appear in the text
// (NUL, LF, CR, '&', '<', '>'), or 0xFF for a value that may.
constexpr std::array<std::uint8_t, 128> kIllegalIndex = [] {
    std::array<std::uint8_t, 128> t{};
    for (auto& v : t) v = 0xFF;
    t[0x00] = 0;
    t[0x0A] = 1;
    t[0x0D] = 2;
    t[0x26] = 3;
    t[0x3C] = 4;
    t[0x3E] = 5;
    return t;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

// True when any byte of `v` (all bytes below 0x80) is zero.
inline bool has_zero_byte(std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; }

inline bool has_illegal_group(std::uint64_t groups) {
    return has_zero_byte(groups) || has_zero_byte(groups ^ (kOnes * 0x0A)) ||
           has_zero_byte(groups ^ (kOnes * 0x0D)) || has_zero_byte(groups ^ (kOnes * 0x26)) ||
           has_zero_byte(groups ^ (kOnes * 0x3C)) || has_zero_byte(groups ^ (kOnes * 0x3E));
}

inline std::uint64_t load_be64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// The eight 7-bit groups of the 56 bits at the top of `bits`, the first group
// in the lowest byte (so that a little-endian store writes them in order).
inline std::uint64_t spread_groups(std::uint64_t bits) {
    std::uint64_t g = 0;
    for (int j = 0; j < 8; ++j) g |= ((bits >> (57 - 7 * j)) & 0x7F) << (8 * j);
    return g;
}

// Writes the two-byte character for an illegal group of index k followed by
// the group `next`: the code point 0x100 + 128*k + next.
inline unsigned char* put_pair(unsigned char* o, unsigned k, unsigned next) {
    const unsigned c = 0x100 + 128 * k + next;
    o[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
    o[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return o + 2;
}

#if defined(__x86_64__) || defined(__i386__)
#define TEVLO_B122_SSSE3 1

// Starters of escapes within 8 groups: an illegal group starts an escape
// unless it is itself the follower of one, so inside a run of illegal
// groups starters and followers alternate. Indexed by [carry-in][illegal
// mask], where carry-in means the first group follows a starter.
struct StarterTable {
    std::uint8_t s[2][256];
};
constexpr StarterTable kStarters = [] {
    StarterTable t{};
    for (unsigned c = 0; c < 2; ++c) {
        for (unsigned m = 0; m < 256; ++m) {
            unsigned prev = c, out = 0;
            for (unsigned b = 0; b < 8; ++b) {
                const unsigned st = ((m >> b) & 1u) & (prev ^ 1u);
                out |= st << b;
                prev = st;
            }
            t.s[c][m] = static_cast<std::uint8_t>(out);
        }
    }
    return t;
}();

// Bit i of a byte moved to bit 2i.
constexpr std::array<std::uint16_t, 256> kSpread = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned v = 0;
        for (unsigned b = 0; b < 8; ++b) v |= ((m >> b) & 1u) << (2 * b);
        t[m] = static_cast<std::uint16_t>(v);
    }
    return t;
}();

// Shuffle that packs the bytes selected by an 8-bit mask to the front.
struct PackTable {
    alignas(16) std::uint8_t idx[256][16];
    std::uint8_t count[256];
};
constexpr PackTable kPack = [] {
    PackTable t{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned n = 0;
        for (unsigned b = 0; b < 8; ++b)
            if ((m >> b) & 1u) t.idx[m][n++] = static_cast<std::uint8_t>(b);
        for (unsigned k = n; k < 16; ++k) t.idx[m][k] = 0x80;
        t.count[m] = static_cast<std::uint8_t>(n);
    }
    return t;
}();

__attribute__((target("ssse3"))) inline unsigned char* pack8(unsigned char* o, __m128i bytes, unsigned mask) {
    const __m128i idx = _mm_load_si128(reinterpret_cast<const __m128i*>(kPack.idx[mask]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(bytes, idx));
    return o + kPack.count[mask];
}

// Sixteen groups (two 7-byte blocks) at a time, without a branch per group.
// Each group is cut out of a 16-bit big-endian window by an unsigned high
// multiply (a per-lane right shift). Every group then gets two output bytes
// (the group itself, or the two-byte character when it starts an escape);
// the bytes to keep are packed together with table shuffles. An escape
// starting on the 16th group waits in `pending` for the next step's first
// group. Needs 16 readable input bytes per step and 16 bytes of output
// slack. Returns the input bytes consumed; `out_ptr` and `pending` advance.
__attribute__((target("ssse3"))) std::size_t encode_blocks_ssse3(const unsigned char* in, std::size_t len,
                                                                  unsigned char*& out_ptr, unsigned& pending) {
    // Word j of a block is (b[i] << 8) | b[i + 1] with i = 7j / 8.
    const __m128i shuf_a = _mm_setr_epi8(1, 0, 1, 0, 2, 1, 3, 2, 4, 3, 5, 4, 6, 5, 7, 6);
    const __m128i shuf_b = _mm_setr_epi8(8, 7, 8, 7, 9, 8, 10, 9, 11, 10, 12, 11, 13, 12, 14, 13);
    // Word j shifted right by 9 - (7j mod 8), as a multiply by 2^(16 - shift).
    const __m128i mult = _mm_setr_epi16(128, 16384, 8192, 4096, 2048, 1024, 512, 256);
    const __m128i low7 = _mm_set1_epi16(0x7F);
    const __m128i c0a = _mm_set1_epi8(0x0A);
    const __m128i c0d = _mm_set1_epi8(0x0D);
    const __m128i c26 = _mm_set1_epi8(0x26);
    const __m128i c3c = _mm_set1_epi8(0x3C);
    const __m128i c3e = _mm_set1_epi8(0x3E);
    const __m128i one = _mm_set1_epi8(1);
    const __m128i lead_base = _mm_set1_epi8(static_cast<char>(0xC4));
    const __m128i low6 = _mm_set1_epi8(0x3F);
    const __m128i cont_bit = _mm_set1_epi8(static_cast<char>(0x80));
    // Expands a 16-bit mask to one byte per bit.
    const __m128i bit_bytes = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    const __m128i bit_select =
        _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);

    unsigned char* o = out_ptr;
    std::size_t i = 0;
    while (i + 16 <= len) {
        const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i wa = _mm_and_si128(_mm_mulhi_epu16(_mm_shuffle_epi8(raw, shuf_a), mult), low7);
        const __m128i wb = _mm_and_si128(_mm_mulhi_epu16(_mm_shuffle_epi8(raw, shuf_b), mult), low7);
        const __m128i groups = _mm_packus_epi16(wa, wb);
        const __m128i e00 = _mm_cmpeq_epi8(groups, _mm_setzero_si128());
        const __m128i e0a = _mm_cmpeq_epi8(groups, c0a);
        const __m128i e0d = _mm_cmpeq_epi8(groups, c0d);
        const __m128i e26 = _mm_cmpeq_epi8(groups, c26);
        const __m128i e3c = _mm_cmpeq_epi8(groups, c3c);
        const __m128i e3e = _mm_cmpeq_epi8(groups, c3e);
        const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_or_si128(e00, e0a), _mm_or_si128(e0d, e26)),
                                         _mm_or_si128(e3c, e3e));
        const unsigned ill = static_cast<unsigned>(_mm_movemask_epi8(bad));
        i += 14;
        unsigned carry = 0;
        if (pending != 0xFF) {
            // The first group completes the escape left open by the last step.
            o = put_pair(o, pending, static_cast<unsigned>(_mm_cvtsi128_si32(groups) & 0x7F));
            pending = 0xFF;
            carry = 1;
        }
        const unsigned s_lo = kStarters.s[carry][ill & 0xFF];
        const unsigned s_hi = kStarters.s[s_lo >> 7][ill >> 8];
        const unsigned starters = s_lo | (s_hi << 8);
        const unsigned followers = ((starters << 1) | carry) & 0xFFFF;
        if (starters & 0x8000) {
            const unsigned last = static_cast<unsigned>(_mm_extract_epi16(groups, 7)) >> 8;
            pending = kIllegalIndex[last];
        }

        // Index k of each illegal group (0 for the NUL group and for legal ones).
        const __m128i k = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(e0a, one), _mm_and_si128(e0d, _mm_set1_epi8(2))),
            _mm_or_si128(_mm_or_si128(_mm_and_si128(e26, _mm_set1_epi8(3)), _mm_and_si128(e3c, _mm_set1_epi8(4))),
                         _mm_and_si128(e3e, _mm_set1_epi8(5))));
        const __m128i next = _mm_srli_si128(groups, 1);
        // Code point 0x100 + 128k + next: lead 0xC4 + 2k + (next >> 6), continuation 0x80 | (next & 0x3F).
        const __m128i lead = _mm_add_epi8(_mm_add_epi8(lead_base, _mm_add_epi8(k, k)),
                                          _mm_and_si128(_mm_srli_epi16(next, 6), _mm_set1_epi8(3)));
        const __m128i cont = _mm_or_si128(_mm_and_si128(next, low6), cont_bit);
        const __m128i smask = _mm_cmpeq_epi8(
            _mm_and_si128(_mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(starters)), bit_bytes), bit_select),
            bit_select);
        const __m128i first = _mm_or_si128(_mm_and_si128(smask, lead), _mm_andnot_si128(smask, groups));
        const __m128i lo = _mm_unpacklo_epi8(first, cont);
        const __m128i hi = _mm_unpackhi_epi8(first, cont);
        const unsigned keep_first = ~followers & ~(starters & 0x8000) & 0xFFFF;
        const unsigned keep_cont = starters & 0x7FFF;
        const unsigned keep_lo = kSpread[keep_first & 0xFF] | (kSpread[keep_cont & 0xFF] << 1);
        const unsigned keep_hi = kSpread[keep_first >> 8] | (kSpread[keep_cont >> 8] << 1);
        o = pack8(o, lo, keep_lo & 0xFF);
        o = pack8(o, _mm_srli_si128(lo, 8), keep_lo >> 8);
        o = pack8(o, hi, keep_hi & 0xFF);
        o = pack8(o, _mm_srli_si128(hi, 8), keep_hi >> 8);
    }
    out_ptr = o;
    return i;
}

// The same steps as encode_blocks_ssse3 on 32 groups (four 7-byte blocks)
// at a time: each 128-bit lane cuts 16 groups out of its own 16-byte window.
// Needs 30 readable input bytes per step.
__attribute__((target("avx2"))) std::size_t encode_blocks_avx2(const unsigned char* in, std::size_t len,
                                                                unsigned char*& out_ptr, unsigned& pending) {
    const __m256i shuf_a = _mm256_setr_epi8(1, 0, 1, 0, 2, 1, 3, 2, 4, 3, 5, 4, 6, 5, 7, 6,  //
                                            1, 0, 1, 0, 2, 1, 3, 2, 4, 3, 5, 4, 6, 5, 7, 6);
    const __m256i shuf_b = _mm256_setr_epi8(8, 7, 8, 7, 9, 8, 10, 9, 11, 10, 12, 11, 13, 12, 14, 13,  //
                                            8, 7, 8, 7, 9, 8, 10, 9, 11, 10, 12, 11, 13, 12, 14, 13);
    const __m256i mult = _mm256_setr_epi16(128, 16384, 8192, 4096, 2048, 1024, 512, 256,  //
                                           128, 16384, 8192, 4096, 2048, 1024, 512, 256);
    const __m256i low7 = _mm256_set1_epi16(0x7F);
    const __m256i c0a = _mm256_set1_epi8(0x0A);
    const __m256i c0d = _mm256_set1_epi8(0x0D);
    const __m256i c26 = _mm256_set1_epi8(0x26);
    const __m256i c3c = _mm256_set1_epi8(0x3C);
    const __m256i c3e = _mm256_set1_epi8(0x3E);
    const __m256i lead_base = _mm256_set1_epi8(static_cast<char>(0xC4));
    const __m256i low6 = _mm256_set1_epi8(0x3F);
    const __m256i cont_bit = _mm256_set1_epi8(static_cast<char>(0x80));
    // Expands a 32-bit mask (broadcast to every lane) to one byte per bit.
    const __m256i bit_bytes = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                               2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit_select = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128,  //
                                                1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);

    unsigned char* o = out_ptr;
    std::size_t i = 0;
    while (i + 30 <= len) {
        const __m256i raw =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 14)), 1);
        const __m256i wa = _mm256_and_si256(_mm256_mulhi_epu16(_mm256_shuffle_epi8(raw, shuf_a), mult), low7);
        const __m256i wb = _mm256_and_si256(_mm256_mulhi_epu16(_mm256_shuffle_epi8(raw, shuf_b), mult), low7);
        const __m256i groups = _mm256_packus_epi16(wa, wb);
        const __m256i e00 = _mm256_cmpeq_epi8(groups, _mm256_setzero_si256());
        const __m256i e0a = _mm256_cmpeq_epi8(groups, c0a);
        const __m256i e0d = _mm256_cmpeq_epi8(groups, c0d);
        const __m256i e26 = _mm256_cmpeq_epi8(groups, c26);
        const __m256i e3c = _mm256_cmpeq_epi8(groups, c3c);
        const __m256i e3e = _mm256_cmpeq_epi8(groups, c3e);
        const __m256i bad = _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(e00, e0a), _mm256_or_si256(e0d, e26)),
                                            _mm256_or_si256(e3c, e3e));
        const std::uint32_t ill = static_cast<std::uint32_t>(_mm256_movemask_epi8(bad));
        i += 28;
        std::uint32_t carry = 0;
        if (pending != 0xFF) {
            o = put_pair(o, pending, static_cast<unsigned>(_mm256_cvtsi256_si32(groups) & 0x7F));
            pending = 0xFF;
            carry = 1;
        }
        const std::uint32_t s0 = kStarters.s[carry][ill & 0xFF];
        const std::uint32_t s1 = kStarters.s[s0 >> 7][(ill >> 8) & 0xFF];
        const std::uint32_t s2 = kStarters.s[s1 >> 7][(ill >> 16) & 0xFF];
        const std::uint32_t s3 = kStarters.s[s2 >> 7][ill >> 24];
        const std::uint32_t starters = s0 | (s1 << 8) | (s2 << 16) | (s3 << 24);
        const std::uint32_t followers = (starters << 1) | carry;
        if (starters & 0x80000000u) {
            pending = kIllegalIndex[static_cast<unsigned>(_mm256_extract_epi8(groups, 31)) & 0x7F];
        }

        const __m256i k = _mm256_or_si256(
            _mm256_or_si256(_mm256_and_si256(e0a, _mm256_set1_epi8(1)), _mm256_and_si256(e0d, _mm256_set1_epi8(2))),
            _mm256_or_si256(
                _mm256_or_si256(_mm256_and_si256(e26, _mm256_set1_epi8(3)), _mm256_and_si256(e3c, _mm256_set1_epi8(4))),
                _mm256_and_si256(e3e, _mm256_set1_epi8(5))));
        // Each group's follower: one byte down, across the lane boundary.
        const __m256i upper = _mm256_permute2x128_si256(groups, groups, 0x81);
        const __m256i next = _mm256_alignr_epi8(upper, groups, 1);
        const __m256i lead = _mm256_add_epi8(_mm256_add_epi8(lead_base, _mm256_add_epi8(k, k)),
                                             _mm256_and_si256(_mm256_srli_epi16(next, 6), _mm256_set1_epi8(3)));
        const __m256i cont = _mm256_or_si256(_mm256_and_si256(next, low6), cont_bit);
        const __m256i smask = _mm256_cmpeq_epi8(
            _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(starters)), bit_bytes), bit_select),
            bit_select);
        const __m256i first = _mm256_blendv_epi8(groups, lead, smask);
        const __m256i lo = _mm256_unpacklo_epi8(first, cont);  // groups 0-7 | 16-23
        const __m256i hi = _mm256_unpackhi_epi8(first, cont);  // groups 8-15 | 24-31
        const std::uint32_t keep_first = ~followers & ~(starters & 0x80000000u);
        const std::uint32_t keep_cont = starters & 0x7FFFFFFFu;
        const auto keep = [&](unsigned shift) {
            return static_cast<unsigned>(kSpread[(keep_first >> shift) & 0xFF]) |
                   (static_cast<unsigned>(kSpread[(keep_cont >> shift) & 0xFF]) << 1);
        };
        const unsigned k0 = keep(0), k1 = keep(8), k2 = keep(16), k3 = keep(24);
        const __m128i lo0 = _mm256_castsi256_si128(lo);
        const __m128i hi0 = _mm256_castsi256_si128(hi);
        const __m128i lo1 = _mm256_extracti128_si256(lo, 1);
        const __m128i hi1 = _mm256_extracti128_si256(hi, 1);
        o = pack8(o, lo0, k0 & 0xFF);
        o = pack8(o, _mm_srli_si128(lo0, 8), k0 >> 8);
        o = pack8(o, hi0, k1 & 0xFF);
        o = pack8(o, _mm_srli_si128(hi0, 8), k1 >> 8);
        o = pack8(o, lo1, k2 & 0xFF);
        o = pack8(o, _mm_srli_si128(lo1, 8), k2 >> 8);
        o = pack8(o, hi1, k3 & 0xFF);
        o = pack8(o, _mm_srli_si128(hi1, 8), k3 >> 8);
    }
    out_ptr = o;
    return i;
}

bool have_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

bool have_ssse3() {
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}
#endif

}  // namespace

void encode_base122(std::span<const unsigned char> input, std::string& out) {
    if (input.empty()) return;
    const std::size_t start = out.size();
    const std::size_t room = base122_raw_capacity(input.size());
    if (out.capacity() - start < room) out.reserve(start + room);
    out.resize(start + room);
    const std::size_t written = encode_base122_raw(input, out.data() + start);
    out.resize(start + written);
}

std::size_t encode_base122_raw(std::span<const unsigned char> input, char* out_chars) {
    const std::size_t len = input.size();
    if (len == 0) return 0;
    unsigned char* const base = reinterpret_cast<unsigned char*>(out_chars);
    unsigned char* o = base;
    const unsigned char* in = input.data();

    // Group positions are fixed (every 7 bits); an escape only pairs a group
    // with the next one. `pending` holds the index of an illegal group that
    // waits for its follower.
    unsigned pending = 0xFF;
    auto emit_group = [&](unsigned g) {
        if (pending != 0xFF) {
            o = put_pair(o, pending, g);
            pending = 0xFF;
            return;
        }
        const unsigned k = kIllegalIndex[g];
        if (k != 0xFF) {
            pending = k;
        } else {
            *o++ = static_cast<unsigned char>(g);
        }
    };

    // Whole blocks of 7 input bytes (8 groups), read 8 bytes at a time so
    // the last block of this loop must leave one readable byte after it.
    std::size_t i = 0;
#ifdef TEVLO_B122_SSSE3
    if (have_avx2()) i = encode_blocks_avx2(in, len, o, pending);
    if (have_ssse3()) i += encode_blocks_ssse3(in + i, len - i, o, pending);
#endif
    while (i + 8 <= len) {
        const std::uint64_t groups = spread_groups(load_be64(in + i));
        if (pending == 0xFF && !has_illegal_group(groups)) {
            if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(o, &groups, 8);
            } else {
                for (int j = 0; j < 8; ++j) o[j] = static_cast<unsigned char>(groups >> (8 * j));
            }
            o += 8;
        } else {
            for (int j = 0; j < 8; ++j) emit_group(static_cast<unsigned>((groups >> (8 * j)) & 0x7F));
        }
        i += 7;
    }

    // The tail (at most 7 bytes): group by group, missing bits taken as 0.
    const std::uint64_t total_bits = 8ull * len;
    for (std::uint64_t p = 8ull * i; p < total_bits; p += 7) {
        const std::size_t b = static_cast<std::size_t>(p / 8);
        const unsigned hi = in[b];
        const unsigned lo = b + 1 < len ? in[b + 1] : 0;
        const unsigned w = (hi << 8) | lo;
        emit_group((w >> (9 - p % 8)) & 0x7F);
    }
    if (pending != 0xFF) {
        // The last group was illegal and has no follower: U+0400 + k.
        const unsigned c = 0x400 + pending;
        *o++ = static_cast<unsigned char>(0xC0 | (c >> 6));
        *o++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
    return static_cast<std::size_t>(o - base);
}

}  // namespace tevlo::convert
