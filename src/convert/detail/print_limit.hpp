#pragma once
// The pdf command's print time limit, which tests shorten through the hook
// below. Not a user-visible option.
#include <chrono>
#include <optional>

namespace tevlo::convert::detail {

// Test hook: replaces (or, with none, restores) the limit process-wide.
void set_print_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit);

}  // namespace tevlo::convert::detail
