/*
 * Turns arbitrary bytes into valid UTF-8 in one pass from left to right. The lead byte sets the
 * expected length and the range allowed for the second byte; the bytes that fit are then consumed
 * together, either copied or replaced as one unit.
 */
#include "platform/os_text.hpp"

namespace tevlo::platform {

std::string lossy_utf8(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned char c0 = byte(i);
        if (c0 < 0x80) {
            out.push_back(static_cast<char>(c0));
            ++i;
            continue;
        }
        std::size_t len = 0;
        // The narrowed ranges shut out overlong forms (after E0 and F0), surrogates (after ED) and
        // values above U+10FFFF (after F4).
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
        // Stray continuation bytes and C0, C1 and F5 to FF cannot start a sequence.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Take the well-formed prefix of the sequence; a complete sequence
        // is copied, a broken one becomes one replacement character.
        std::size_t k = 1;
        while (k < len && i + k < s.size()) {
            const unsigned char c = byte(i + k);
            const unsigned char l = (k == 1) ? lo : 0x80;
            const unsigned char h = (k == 1) ? hi : 0xBF;
            if (c < l || c > h) break;
            ++k;
        }
        if (k == len) {
            out.append(s.substr(i, len));
        } else {
            out += kReplacement;
        }
        // The byte that broke the sequence is not skipped: E2 82 41 gives one replacement with k =
        // 2, and 41 is then read as "A".
        i += k;
    }
    return out;
}

}  // namespace tevlo::platform
