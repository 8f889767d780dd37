#pragma once
// Console progress lines of the compress command.
#include <chrono>
#include <optional>
#include <string>

#include "compress/compress.hpp"

namespace tevlo::compress {

// The line (with its line feed) that one event prints, or none.
std::optional<std::string> format_compress_progress_line(double elapsed_seconds, const CompressProgress& event);

// Prints the event's line, if any, to standard output in one write, stamped
// with the seconds since `start`. Safe to call from several threads; a
// standard output that cannot be written is ignored.
void print_compress_progress(std::chrono::steady_clock::time_point start, const CompressProgress& event);

}  // namespace tevlo::compress
