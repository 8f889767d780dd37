/*
 * Formats one progress event as a console line and writes it to standard output without letting a
 * closed pipe end the process. The formatter decides whether an event is worth a line; the printer
 * supplies the elapsed time and handles the signal around the write.
 */
#include "compress/progress_printer.hpp"

#include <csignal>
#include <cstdio>
#include <ctime>

#include <pthread.h>

#include <fmt/format.h>

namespace tevlo::compress {

std::optional<std::string> format_compress_progress_line(double elapsed, const CompressProgress& event) {
    // Written as a negated test so that NaN becomes 0 as well as negative times.
    if (!(elapsed > 0)) elapsed = 0;
    if (event.log_line) return fmt::format("      [{:5.1f}s] {}\n", elapsed, *event.log_line);
    const std::string suffix = event.active_tasks.empty() ? std::string() : " | " + event.active_tasks.front();
    // Without an active task, an event outside the repack stage prints only when the finished
    // count equals the total.
    if (event.active_tasks.empty() && event.stage != "repack" && event.assets_done != event.assets_total)
        return std::nullopt;
    return fmt::format("      [{:5.1f}s] {:3}% {} ({}){}\n", elapsed, static_cast<unsigned>(event.percent),
                       event.message, event.detail, suffix);
}

void print_compress_progress(std::chrono::steady_clock::time_point start, const CompressProgress& event) {
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = now < start ? 0.0 : std::chrono::duration<double>(now - start).count();
    const auto line = format_compress_progress_line(elapsed, event);
    if (!line) return;

    // A closed pipe must not end the process: SIGPIPE is blocked in this
    // thread for the write, and a signal it raised is taken back.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    const bool masked = pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set) == 0;
    const bool was_blocked = masked && sigismember(&old_set, SIGPIPE);
    // fwrite holds the stream's lock for the whole line.
    std::fwrite(line->data(), 1, line->size(), stdout);
    // The flush must happen while SIGPIPE is blocked, since buffered bytes may reach the pipe only
    // here.
    std::fflush(stdout);
    if (masked) {
        // A caller that already had SIGPIPE blocked may have its own signal pending, so that one
        // is left alone.
        if (!was_blocked) {
            sigset_t pending;
            if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
                const timespec zero{0, 0};
                // The zero timeout takes the pending signal without waiting. It must be gone
                // before the old mask returns, or unblocking would deliver it.
                sigtimedwait(&pipe_set, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    }
    std::clearerr(stdout);
}

}  // namespace tevlo::compress
