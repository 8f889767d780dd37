#pragma once
// Byte-exact text helpers. Nothing here depends on the C locale.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevlo::text {

// Maps only the bytes A-Z to a-z (and a-z to A-Z); every other byte stays.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool is_ascii_alnum(char c);

// Strict UTF-8 validation (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The bytes as UTF-8 text: valid sequences are copied, each maximal
// ill-formed sequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Text from outside (a remote reply, a file name) as a terminal line or a
// job's detail shows it: read as lossy_utf8 does, control characters
// (U+0000-U+001F, U+007F-U+009F) dropped, and cut after at most `max_bytes`
// bytes of whole characters, with "…" after a cut.
std::string shown_text(std::string_view s, std::size_t max_bytes);

// A name from outside (a medium's entry name in a deck, a file name) as
// console lines, logs and reports show it: shown_text cut after 255 bytes.
std::string shown_name(std::string_view s);

// A name from outside (an upload's file name) as it is stored and offered
// for download: read as lossy_utf8 does, each control character replaced
// by U+FFFD as an invalid byte is.
std::string stored_name(std::string_view s);

// "1 slide", "2 slides": the count and the noun's form for it.
std::string count_text(std::uint64_t n, std::string_view one, std::string_view many);

// Removes Unicode White_Space code points from both ends of valid UTF-8 text.
std::string trim_unicode_space(std::string_view s);

// Removes spaces and tabs (and nothing else) from both ends.
std::string_view trim_ows(std::string_view s);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, std::uint32_t cp);

// UTF-16 code units, two bytes each in the given byte order (no byte-order
// mark), as UTF-8 text; none when the byte count is odd or a surrogate is
// unpaired. utf8_to_utf16 is its inverse for valid UTF-8 text.
std::optional<std::string> utf16_to_utf8(std::string_view bytes, bool big_endian);
std::string utf8_to_utf16(std::string_view text, bool big_endian);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_length(std::string_view s);

// Replaces every occurrence of `from` (non-empty) by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Markup-escapes `&`, `<`, `>` and `"`; a single quote becomes
// `apostrophe` (kept as it is by default). Formats differ on that one.
std::string escape_markup(std::string_view s, std::string_view apostrophe = "'");

// Parses a plain decimal unsigned integer: digits only, no sign, no spaces,
// leading zeros allowed and read as decimal. Empty or overflowing text gives none.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s);

// Bytes divided by 1048576.
double bytes_to_mb(std::uint64_t bytes);

// Lower-case hexadecimal of raw bytes.
std::string hex_lower(std::string_view bytes);

// The value of one hexadecimal digit (either case); -1 for any other byte.
int hex_digit_value(char c);

}  // namespace tevlo::text
