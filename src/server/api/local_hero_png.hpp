#pragma once
// The full-slide background picture of the sample deck: a fixed 2400 x 1350
// truecolour PNG computed from a formula in single precision.
#include <cstdint>
#include <string>
#include <string_view>

namespace tevlo::server::api {

inline constexpr std::uint32_t kHeroWidth = 2400;
inline constexpr std::uint32_t kHeroHeight = 1350;

// The raw picture as the PNG encoder sees it: each row a filter byte 0 then
// the row's pixels as red, green, blue bytes.
std::string render_hero_raw();

// The whole PNG file. The same bytes on every call.
std::string render_hero_png();

// The PNG rendered once per process and kept (thread-safe).
const std::string& hero_png();

// Appends one PNG chunk: length, type, data and the CRC-32 of type and data.
void write_png_chunk(std::string& png, std::string_view type, std::string_view data);

}  // namespace tevlo::server::api
