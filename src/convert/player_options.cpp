/*
 * Maps a player theme to its lowercase text, with "dark" for a value outside the enum too.
 */
#include "convert/player_options.hpp"

namespace tevlo::convert {

std::string_view theme_text(PlayerTheme theme) {
    switch (theme) {
        case PlayerTheme::light: return "light";
        case PlayerTheme::cinema: return "cinema";
        case PlayerTheme::dark: break;
    }
    return "dark";
}

}  // namespace tevlo::convert
