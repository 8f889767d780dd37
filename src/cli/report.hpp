#pragma once
// How errors reach the user.
#include <exception>
#include <string>

#include "compress/compress.hpp"

namespace tevlo::cli {

// "Error: {message}" with the cause block and a final line break.
std::string error_report(const std::exception& error);

// The message followed, for each cause, by ": " and the cause.
std::string one_line_error(const std::exception& error);

// What a summary adds for the media that a slimming kept because their work
// failed: a heading and one line per medium with its cause; empty when none
// failed.
std::string media_failure_report(const compress::CompressReport& report);

// The line that says a conversion goes on with the deck as it was because
// slimming it failed, with the cause.
std::string slimming_failure_line(const std::exception& error);

}  // namespace tevlo::cli
