#include <signal.h>

#include "cli/entry.hpp"

namespace {

// A library may start threads of its own while it is loaded, before main. A
// thread with SIGINT, SIGTERM and SIGHUP open could take those signals from the
// thread that watches for them and end the process without its clean-up; so
// they are blocked before any library initialises (every thread started then
// keeps them blocked), and main opens them again for its own thread. The
// desktop window's libraries, loaded later, get the same treatment from
// their loader.
sigset_t initial_mask;

void block_stop_signals_before_libraries(int, char**, char**) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, &initial_mask);
}

__attribute__((section(".preinit_array"), used)) void (*const block_early)(int, char**, char**) =
    block_stop_signals_before_libraries;

}  // namespace

int main(int argc, char** argv) {
    pthread_sigmask(SIG_SETMASK, &initial_mask, nullptr);
    return tevlo::cli::run_main(argc, argv);
}
