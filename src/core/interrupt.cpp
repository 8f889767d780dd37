#include "core/interrupt.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/process.hpp"

namespace tevlo::interrupt {

namespace {

struct Registry {
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> cleanups;
};

std::atomic<bool> g_stopping{false};
std::atomic<bool> g_stop_requested{false};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: the watcher may outlive static destruction
    return *r;
}

}  // namespace

bool hangup_ignored() noexcept {
    struct sigaction hup {};
    return sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler == SIG_IGN;
}

sigset_t stop_signals() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (!hangup_ignored()) sigaddset(&set, SIGHUP);
    return set;
}

OnInterrupt::OnInterrupt(std::function<void()> cleanup) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    id_ = r.next_id++;
    r.cleanups.emplace(id_, std::move(cleanup));
}

OnInterrupt::~OnInterrupt() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);  // waits for a clean-up that is running
    r.cleanups.erase(id_);
}

RemoveOnInterrupt::RemoveOnInterrupt(std::filesystem::path path)
    : guard_([path = std::move(path)] { fs::remove_tree(path); }) {}

Stopped::Stopped() : Error("stopped before it finished: the program is ending") {}

void throw_if_stopped() {
    if (stop_requested()) throw Stopped();
}

bool stopping() noexcept { return g_stopping.load(); }

void request_stop() noexcept { g_stop_requested.store(true); }

bool stop_requested() noexcept { return g_stop_requested.load(std::memory_order_relaxed) || g_stopping.load(); }

void hold_while_stopping() noexcept {
    if (!stopping()) return;
    // The signal thread ends the process once its clean-up is done.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void run_cleanups() noexcept {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Newest first, as destructors run: a clean-up registered inside the
    // lifetime of an older one (a print folder's, within its temporary
    // folder's) still finds what the older one removes.
    for (auto it = r.cleanups.rbegin(); it != r.cleanups.rend(); ++it) {
        auto& cleanup = it->second;
        try {
            cleanup();
        } catch (...) {
        }
    }
}

void stop_and_clean_up() noexcept {
    g_stopping.store(true);
    // Children first: an encoder must not write on into files that the
    // clean-ups remove, nor outlive the program.
    process::end_children();
    run_cleanups();
}

InterruptCleanup::InterruptCleanup() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The watcher lives until the process ends; once the mask is restored a
    // signal reaches the other threads with its default action instead.
    std::thread([set] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        stop_and_clean_up();
        // The run says how it ended: its last lines may be those of work
        // that the stop cut short.
        const char* abbrev = sigabbrev_np(sig);
        const std::string said = fmt::format(
            "\nInterrupted by {}: the run stopped before its end; nothing was written (a file at the output "
            "path stays as it was)\n",
            abbrev ? fmt::format("SIG{}", abbrev) : fmt::format("signal {}", sig));
        std::fflush(stdout);
        std::fwrite(said.data(), 1, said.size(), stderr);
        std::fflush(stderr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, nullptr);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
    }).detach();
}

InterruptCleanup::~InterruptCleanup() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace tevlo::interrupt
