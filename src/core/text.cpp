/*
 * Works on text byte by byte: ASCII case folding, trimming, escaping, decimal and hexadecimal
 * conversion, and moves between UTF-8 and UTF-16. Two walkers carry the Unicode work. decode_one
 * judges a single sequence and reports failure as length 0, while for_each_lossy goes through a
 * whole string and hands a callback either a good character or U+FFFD. The lossy copy, the stored
 * name and the shown text differ just in what their callback does with each piece. No function
 * keeps state between calls, so call order does not matter.
 */
#include "core/text.hpp"

#include <limits>

namespace tevlo::text {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    // Folding maps one byte to one byte, so texts of different length can be refused before
    // comparing.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

namespace {

// Decodes one code point starting at s[i]; returns its length in bytes, or 0
// when the sequence is not well-formed UTF-8 (RFC 3629 table).
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp) {
    // Bytes are read as unsigned because plain char may be signed, and a lead byte such as 0xE2
    // would then compare as negative.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c0 = b(i);
    if (c0 < 0x80) {
        cp = c0;
        return 1;
    }
    std::size_t len;
    // These bounds narrow the second byte only; later bytes use the full 0x80 to 0xBF. For example
    // E0 80 80 would spell U+0000 in three bytes, and lo = 0xA0 refuses it at the second byte.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII; 0x80 to
    // 0xBF are continuation bytes and cannot lead.
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        len = 2;
        cp = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        len = 3;
        cp = c0 & 0x0F;
        if (c0 == 0xE0) lo = 0xA0;        // overlong
        else if (c0 == 0xED) hi = 0x9F;   // surrogates
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        len = 4;
        cp = c0 & 0x07;
        if (c0 == 0xF0) lo = 0x90;        // overlong
        else if (c0 == 0xF4) hi = 0x8F;   // above U+10FFFF
    } else {
        return 0;
    }
    // Callers pass i < s.size(), so the subtraction cannot wrap. A sequence cut off by the end of
    // the text counts as ill-formed.
    if (s.size() - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char c = b(i + k);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (c < l || c > h) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        cp = (cp << 6) | (c & 0x3F);
    }
    return len;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The range stops at U+200A, so the zero-width space U+200B is not trimmed.
            return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        const std::size_t n = decode_one(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string trim_unicode_space(std::string_view s) {
    // Walk forward over the code points, remembering where the first and the
    // last non-space code points are. Invalid bytes count as non-space.
    std::size_t i = 0, first = std::string_view::npos, end = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t n = decode_one(s, i, cp);
        bool space = n != 0 && is_white_space(cp);
        // An ill-formed byte still has to move the scan on, or the loop would stay at the same i.
        if (n == 0) n = 1;
        if (!space) {
            if (first == std::string_view::npos) first = i;
            // `end` is one past the last non-space character, so inner spaces stay: in " a b "
            // first is 1 and end is 4.
            end = i + n;
        }
        i += n;
    }
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, end - first));
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::size_t utf8_length(std::string_view s) {
    std::size_t count = 0;
    // Counts the bytes that are not continuation bytes (10xxxxxx), which gives one per character:
    // C3 A9 counts once.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

std::string escape_markup(std::string_view s, std::string_view apostrophe) {
    std::string out;
    out.reserve(s.size());
    // A single pass over the input keeps the `&` of an entity just written from being escaped
    // again.
    for (const char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += apostrophe; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    // An empty pattern matches at every position without moving `pos`, so the loop below would not
    // end.
    if (from.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = s.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        // The search resumes after the match in the source, so matches do not overlap and inserted
        // text is not searched: "aaa" with "aa" replaced by "b" gives "ba".
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
    if (s.empty()) return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since the product itself could wrap. With value
        // 1844674407370955161, a final digit 5 gives exactly the 64-bit maximum and passes, while
        // 6 lowers the bound to 1844674407370955160 and is refused.
        if (value > (kMax - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

double bytes_to_mb(std::uint64_t bytes) {
    return static_cast<double>(bytes) / 1048576.0;
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Without the unsigned cast a byte of 0x80 or more could be negative, and so would the
        // table index.
        const auto c = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = kDigits[c >> 4];
        out[2 * i + 1] = kDigits[c & 0x0F];
    }
    return out;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Walks `s` as lossy_utf8 reads it: `take(bytes, cp)` gets each well-formed
// character (its bytes and code point) or, for each maximal ill-formed
// sequence, the replacement character; it returns false to stop.
template <typename Take>
void for_each_lossy(std::string_view s, Take&& take) {
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned char c0 = byte(i);
        if (c0 < 0x80) {
            if (!take(s.substr(i, 1), char32_t{c0})) return;
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c0 >= 0xC2 && c0 <= 0xDF) {
            len = 2;
        } else if (c0 >= 0xE0 && c0 <= 0xEF) {
            len = 3;
            if (c0 == 0xE0) lo = 0xA0;
            else if (c0 == 0xED) hi = 0x9F;
        } else if (c0 >= 0xF0 && c0 <= 0xF4) {
            len = 4;
            if (c0 == 0xF0) lo = 0x90;
            else if (c0 == 0xF4) hi = 0x8F;
        }
        // A stray continuation byte or an impossible lead byte is replaced alone, and reading
        // resumes at the very next byte.
        if (len == 0) {
            if (!take(kReplacement, char32_t{0xFFFD})) return;
            ++i;
            continue;
        }
        // Take the well-formed prefix of the sequence; a complete sequence
        // is copied, a broken one becomes one replacement character.
        std::size_t k = 1;
        // Stops at the first byte that does not fit, which is then read afresh. In E2 82 41 the
        // first two bytes become one U+FFFD and the 'A' survives; in ED A0 80 the second byte
        // already fails, so three replacements come out.
        while (k < len && i + k < s.size()) {
            const unsigned char c = byte(i + k);
            const unsigned char l = (k == 1) ? lo : 0x80;
            const unsigned char h = (k == 1) ? hi : 0xBF;
            if (c < l || c > h) break;
            ++k;
        }
        bool go;
        if (k == len) {
            char32_t cp;
            // The loop above applied the same bounds as decode_one, so this call succeeds and sets
            // cp.
            decode_one(s, i, cp);
            go = take(s.substr(i, len), cp);
        } else {
            go = take(kReplacement, char32_t{0xFFFD});
        }
        if (!go) return;
        // k is at least 1, so the walk always advances.
        i += k;
    }
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for_each_lossy(s, [&](std::string_view bytes, char32_t) {
        out.append(bytes);
        return true;
    });
    return out;
}

namespace {

// Covers the C0 controls, DEL and the C1 controls. It takes code points rather than bytes, because
// a C1 control such as U+0085 is two bytes in UTF-8.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

std::string stored_name(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for_each_lossy(s, [&](std::string_view bytes, char32_t cp) {
        out.append(is_control(cp) ? kReplacement : bytes);
        return true;
    });
    return out;
}

std::string shown_name(std::string_view s) { return shown_text(s, 255); }

std::string count_text(std::uint64_t n, std::string_view one, std::string_view many) {
    std::string out = std::to_string(n);
    out.push_back(' ');
    out.append(n == 1 ? one : many);
    return out;
}

std::string shown_text(std::string_view s, std::size_t max_bytes) {
    static constexpr std::string_view kCut = "\xE2\x80\xA6";  // U+2026
    std::string out;
    bool cut = false;
    for_each_lossy(s, [&](std::string_view bytes, char32_t cp) {
        // Dropped before the length test, so control characters use up no room and cannot cause a
        // cut.
        if (is_control(cp)) return true;
        // Whole characters are taken or left: with a limit of 5, "ab" and one euro sign fill it (2
        // + 3) and a second euro sign triggers the cut. The ellipsis is added on top, so a cut
        // result may be three bytes over the limit.
        if (out.size() + bytes.size() > max_bytes) {
            cut = true;
            return false;
        }
        out.append(bytes);
        return true;
    });
    if (cut) out += kCut;
    return out;
}

// Makes no check of cp itself; the caller must have joined surrogate pairs first, as utf16_to_utf8
// does.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::optional<std::string> utf16_to_utf8(std::string_view bytes, bool big_endian) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    const auto unit = [&](std::size_t i) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? (std::uint32_t{a} << 8 | b) : (std::uint32_t{b} << 8 | a);
    };
    std::string out;
    out.reserve(bytes.size() / 2 * 3 / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        std::uint32_t cp = unit(i);
        // A low surrogate here has no high one before it, since a proper pair is consumed together
        // below.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 4 > bytes.size()) return std::nullopt;
            const std::uint32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        append_utf8(out, cp);
    }
    return out;
}

std::string utf8_to_utf16(std::string_view text, bool big_endian) {
    std::string out;
    // Two output bytes per input byte is enough in each case: ASCII or a bad byte grows to two,
    // and a four-byte sequence becomes a four-byte pair.
    out.reserve(text.size() * 2);
    const auto put = [&](std::uint32_t u) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out.push_back(big_endian ? hi : lo);
        out.push_back(big_endian ? lo : hi);
    };
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t n = decode_one(text, i, cp);
        if (n == 0) {  // not UTF-8 after all: the replacement character
            cp = 0xFFFD;
            n = 1;
        }
        if (cp >= 0x10000) {
            // Splits the 20 bits left after subtracting 0x10000: U+1F600 leaves 0xF600, giving
            // D83D and then DE00.
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
        i += n;
    }
    return out;
}

}  // namespace tevlo::text
