#pragma once
// The state every route handler and job task holds its own copy of.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "server/jobs/runtime.hpp"
#include "server/jobs/store.hpp"

namespace tevlo::server::jobs {

struct ServerState {
    // The jobs root: each job's folder is named by its id under it.
    std::filesystem::path work_dir;
    // Records and channels of every job (shared by every copy).
    std::shared_ptr<JobStore> jobs;
    // One permit per job that may work at a time (shared).
    AsyncSemaphore execution_slots{1};
    // The webhooks of jobs ended while they waited for a slot hold no slot:
    // they go out one at a time, so that however many such jobs end, they
    // take one blocking thread (shared).
    AsyncSemaphore waiting_job_webhooks{1};
    // Fired once when the server shuts down (shared).
    ShutdownSignal shutdown_signal;
    std::size_t max_concurrency = 1;
    std::string default_mode;
    // The io_context's executor (job tasks, heartbeats, webhooks) and the
    // blocking pool's (job bodies).
    asio::any_io_executor executor;
    asio::any_io_executor blocking;
    // The port the server listens on, set once bound (shared); 0 until then.
    // Webhooks refuse it on every local address.
    std::shared_ptr<std::atomic<std::uint16_t>> port = std::make_shared<std::atomic<std::uint16_t>>(0);
};

// A state on `runtime`: empty store, `max_concurrency` slots (0 taken as 1),
// a new shutdown signal, port 0. Grows the runtime's blocking pool so every
// slot has a thread of its own and 8 are left for other blocking calls.
ServerState make_server_state(Runtime& runtime, std::filesystem::path work_dir, std::size_t max_concurrency,
                              std::string default_mode = {});

// Jobs that hold a slot now (they run, or post their webhook): of
// `max_concurrency` slots, those not free (0 when more are free).
std::size_t running_jobs(const AsyncSemaphore& slots, std::size_t max_concurrency);

// A copy sharing the store, the semaphores, the signal and the port. A named
// operation of the job engine's interface (route handlers and job tasks
// take their state through it), kept although it is a plain copy.
ServerState clone_server_state(const ServerState& state);

}  // namespace tevlo::server::jobs
