#pragma once
// Base122: raw bytes as UTF-8 text that can sit unescaped inside a <script>
// element. The page's player script decodes it; the workbench's browser
// script carries a mirror of this encoder, so the output must never change.
#include <cstddef>
#include <span>
#include <string>

namespace tevlo::convert {

// Appends the Base122 text of `input` to `out` (the buffer is not cleared).
void encode_base122(std::span<const unsigned char> input, std::string& out);

// Upper bound of the bytes appended for `len` input bytes.
constexpr std::size_t base122_reserve_bound(std::size_t len) { return len * 8 / 7 + 8; }

// Room a caller of encode_base122_raw provides: the bound plus slack for
// the encoder's 16-byte stores.
constexpr std::size_t base122_raw_capacity(std::size_t len) { return base122_reserve_bound(len) + 32; }

// The same encoding written to `out`, which has room for
// base122_raw_capacity(input.size()) bytes; returns the bytes written. Lets
// a caller reuse one plain buffer without clearing it for every chunk.
std::size_t encode_base122_raw(std::span<const unsigned char> input, char* out);

}  // namespace tevlo::convert
