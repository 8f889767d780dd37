#include "server/jobs/state.hpp"

namespace tevlo::server::jobs {

ServerState make_server_state(Runtime& runtime, std::filesystem::path work_dir, std::size_t max_concurrency,
                              std::string default_mode) {
    const std::size_t slots = max_concurrency == 0 ? 1 : max_concurrency;
    // Every slot's job holds a blocking thread for its whole run (its
    // webhook included); the rest serve other blocking calls.
    runtime.reserve_blocking_threads(slots + 8);
    ServerState state{
        .work_dir = std::move(work_dir),
        .jobs = std::make_shared<JobStore>(),
        .execution_slots = AsyncSemaphore(slots),
        .shutdown_signal = ShutdownSignal(),
        .max_concurrency = slots,
        .default_mode = std::move(default_mode),
        .executor = runtime.executor(),
        .blocking = runtime.blocking_executor(),
    };
    return state;
}

std::size_t running_jobs(const AsyncSemaphore& slots, std::size_t max_concurrency) {
    const std::size_t free = slots.free_count();
    return free > max_concurrency ? 0 : max_concurrency - free;
}

ServerState clone_server_state(const ServerState& state) { return state; }

}  // namespace tevlo::server::jobs
