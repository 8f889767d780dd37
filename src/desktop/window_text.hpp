#pragma once
// Texts of the desktop window's errors, shared by the window and its loader.
#include <string_view>

namespace tevlo::desktop {

inline constexpr std::string_view kWindowFailed = "Failed to create native desktop window";
inline constexpr std::string_view kWithoutWindowHint =
    "`tevloppt ui --browser`, or TEVLO_NO_GUI set in the environment, starts the server without a window";

}  // namespace tevlo::desktop
