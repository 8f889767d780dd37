#pragma once
// The compress command's progress lines.
#include <chrono>

#include "compress/compress.hpp"

namespace tevlo::cli {

void print_compress_progress(std::chrono::steady_clock::time_point start, const compress::CompressProgress& event);

}  // namespace tevlo::cli
