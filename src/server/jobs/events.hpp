#pragma once
// One job's event stream: its current snapshot, then every later change,
// each as one "progress" event whose data is the record's compact JSON text,
// up to the first done or failed snapshot. The server-sent wire form belongs
// to the HTTP layer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/jobs/runtime.hpp"
#include "server/jobs/state.hpp"
#include "server/jobs/store.hpp"

namespace tevlo::server::jobs {

struct JobEventStreamState {
    SnapshotPtr pending_snapshot;          // sent before anything from the channel
    std::optional<JobReceiver> receiver;   // none: the job is unknown
    bool finished = false;                 // the last event was done or failed
    std::uint64_t last_sequence = 0;       // newest snapshot sent so far
    // When it fires the stream ends; that of a running job first waits (up
    // to kFinalEventWait) for the job's last snapshot, which the stop brings.
    std::optional<ShutdownSignal> shutdown;
    bool running = false;  // the last event sent was of a running job
    // Until when the stream waits for that snapshot, from the shutdown on.
    std::optional<std::chrono::steady_clock::time_point> final_deadline;
};

// How long the stream of a running job waits, once the server stops, for
// the job's last snapshot: the stop ends the job's work promptly.
inline constexpr std::chrono::seconds kFinalEventWait{10};

struct JobEvent {
    static constexpr const char* name = "progress";
    // The snapshot's compact JSON text, shared by every stream that sends it.
    std::shared_ptr<const std::string> data;
    SnapshotPtr snapshot;
};

// The stream state of job `id` for one client: snapshot and subscription
// taken together; an unknown id gives a stream without events.
JobEventStreamState open_job_event_stream(const ServerState& state, const JobId& id);

// The next event, or none when the stream has ended. Waits without holding
// any lock; ends when the server's shutdown signal fires, after the last
// snapshot of a running job.
asio::awaitable<std::optional<JobEvent>> next_job_event(JobEventStreamState& state);

}  // namespace tevlo::server::jobs
