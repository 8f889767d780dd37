#pragma once
// Choices of the HTML5 player shared by the command line and the server.
#include <cstdint>
#include <string_view>

namespace tevlo::convert {

enum class VideoFormat : std::uint8_t { mp4 = 0, hevc = 1, webm = 2 };
enum class PlayerTheme : std::uint8_t { dark = 0, light = 1, cinema = 2 };

// "dark", "light" or "cinema".
std::string_view theme_text(PlayerTheme theme);

}  // namespace tevlo::convert
