#pragma once
// The pdf command's print time limit and the floor of every print's memory
// limit, which tests lower through the hooks below. Not user-visible options.
#include <chrono>
#include <cstdint>
#include <optional>

namespace tevlo::convert::detail {

// Test hook: replaces (or, with none, restores) the limit process-wide.
void set_print_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit);

// Test hook: replaces (or, with none, restores) the floor of the print's
// memory limit process-wide.
void set_print_memory_floor_for_testing(std::optional<std::uint64_t> bytes);

// The most memory the browser of the last print to end was seen to hold
// (for benchmarks).
std::uint64_t last_print_memory_peak();

}  // namespace tevlo::convert::detail
