#pragma once
// Clean-up when a run is interrupted (SIGINT, SIGTERM): work that leaves
// files behind while it runs (a temporary folder, a half-written output)
// registers how to remove them for as long as it runs; a command that wants
// this installs an InterruptCleanup, which on one of those signals runs every
// registered clean-up and then lets the signal end the process as usual.
#include <cstdint>
#include <filesystem>
#include <functional>

namespace tevlo::interrupt {

// A clean-up that stays registered for the guard's lifetime. The function
// runs on the signal-watching thread, possibly while the work still runs, and
// must not throw.
class OnInterrupt {
public:
    explicit OnInterrupt(std::function<void()> cleanup);
    ~OnInterrupt();
    OnInterrupt(const OnInterrupt&) = delete;
    OnInterrupt& operator=(const OnInterrupt&) = delete;

private:
    std::uint64_t id_;
};

// Removes `path` (a file or a whole folder) on an interrupt.
class RemoveOnInterrupt {
public:
    explicit RemoveOnInterrupt(std::filesystem::path path);

private:
    OnInterrupt guard_;
};

// Runs every registered clean-up now (the signal thread's work; for tests).
void run_cleanups() noexcept;

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts afterwards) and watches for them on a thread of its own. Install it
// before any other thread starts. On a signal: the clean-ups run, then the
// signal is raised again with its default action, so the process ends with
// the usual status of that signal. The destructor restores the signal mask.
class InterruptCleanup {
public:
    InterruptCleanup();
    ~InterruptCleanup();
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;
};

}  // namespace tevlo::interrupt
