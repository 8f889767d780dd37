/*
 * Turns one progress event into one console line stamped with the seconds since start, taking the
 * log text when there is one and otherwise the percent, message and detail.
 */
#include "cli/compress_printer.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace tevlo::cli {

void print_compress_progress(std::chrono::steady_clock::time_point start, const compress::CompressProgress& event) {
    const auto now = std::chrono::steady_clock::now();
    const double secs = now < start ? 0.0 : std::chrono::duration<double>(now - start).count();
    std::string line;
    if (event.log_line) {
        line = fmt::format("      [{:5.1f}s] {}\n", secs, *event.log_line);
    } else {
        // With no task running, counts such as 3 of 10 print nothing; 10 of 10 or the repack stage
        // still does.
        if (event.active_tasks.empty() && event.stage != "repack" && event.assets_done != event.assets_total) return;
        const std::string suffix = event.active_tasks.empty() ? std::string() : " | " + event.active_tasks.front();
        line = fmt::format("      [{:5.1f}s] {:3}% {} ({}){}\n", secs, event.percent, event.message, event.detail,
                           suffix);
    }
    // One write per line: calls come from several threads at once.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tevlo::cli
