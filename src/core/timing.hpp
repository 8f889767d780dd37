#pragma once
// Durations measured on the steady clock.
#include <chrono>

namespace tevlo::timing {

// Seconds from `start` to `now` as a double; 0 when `now` reads earlier.
inline double seconds_since(std::chrono::steady_clock::time_point start,
                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
    if (now < start) return 0.0;
    return std::chrono::duration<double>(now - start).count();
}

}  // namespace tevlo::timing
