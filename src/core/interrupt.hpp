#pragma once
// Clean-up when a run is interrupted (SIGINT, SIGTERM, SIGHUP) or its window
// is closed: work that leaves files behind while it runs (a temporary folder,
// a half-written output) registers how to remove them for as long as it runs;
// a command that wants this installs an InterruptCleanup, which on one of
// those signals ends the program's children (process::end_children), runs
// every registered clean-up and then lets the signal end the process as usual.
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/error.hpp"

namespace tevlo::interrupt {

// The end of work that a stop cut short (an interrupt, a server told to
// stop): no failure of the work itself, and nothing of it is put in place.
class Stopped : public Error {
public:
    Stopped();
};

// Throws Stopped once a stop has been requested (stop_requested()): called
// before a step starts or commits, and where a failure may only be the stop
// ending the step's children.
void throw_if_stopped();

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

// What an interrupt does before the process ends: marks the program as
// stopping (no result is put in place any more), ends its children and runs
// every registered clean-up. Also for an end that is no signal (the desktop
// window closed while jobs run).
void stop_and_clean_up() noexcept;

// True once an interrupt has been taken: the process is about to end, and no
// result may be put in place any more.
bool stopping() noexcept;

// Asks long work in progress to end early: set once when the program begins
// to stop (a server told to stop; an interrupt taken counts as well). Work
// that checks it (the in-process encoders) gives up as it would on a failed
// input, just as a child process ended by end_children() does; it never
// goes back.
void request_stop() noexcept;
// True once request_stop() has been called or an interrupt has been taken.
bool stop_requested() noexcept;

// When an interrupt is being handled, waits for it to end the process (so
// that the process ends with the signal's status, not with the error its
// interrupted work may have thrown); otherwise returns at once.
void hold_while_stopping() noexcept;

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every
// thread it starts afterwards) and watches for them on a thread of its own.
// Install it before any other thread starts. A SIGHUP that the program was
// started to ignore (nohup) stays ignored. On a signal: the clean-ups run,
// then the signal is raised again with its default action, so the process
// ends with the usual status of that signal. The destructor restores the
// signal mask.
class InterruptCleanup {
public:
    InterruptCleanup();
    ~InterruptCleanup();
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;
};

// The signals that end a run with its clean-up: SIGINT, SIGTERM and SIGHUP,
// less SIGHUP when it is ignored (the program was started under nohup).
sigset_t stop_signals() noexcept;

// Whether SIGHUP is ignored: the program was started so (under nohup); it
// never ignores it itself. Its children then ignore it as well.
bool hangup_ignored() noexcept;

}  // namespace tevlo::interrupt
