#pragma once
// How errors reach the user.
#include <exception>
#include <string>

namespace tevlo::cli {

// "Error: {message}" with the cause block and a final line break.
std::string error_report(const std::exception& error);

// The message followed, for each cause, by ": " and the cause.
std::string one_line_error(const std::exception& error);

}  // namespace tevlo::cli
