#include "server/jobs/events.hpp"

namespace tevlo::server::jobs {

namespace {

JobEvent make_event(SnapshotPtr snapshot) {
    JobEvent event;
    event.data = std::shared_ptr<const std::string>(snapshot, &snapshot->json());
    event.snapshot = std::move(snapshot);
    return event;
}

// The lambda is made here, outside the coroutine body, on purpose: g++ 12
// can destroy a lambda's init-captures twice when the lambda is made in a
// coroutine body.
ShutdownSignal::Registration interrupt_on_shutdown(ShutdownSignal& signal, JobReceiver& receiver) {
    return signal.on_fire([r = &receiver] { r->interrupt(); });
}

}  // namespace

JobEventStreamState open_job_event_stream(const ServerState& state, const JobId& id) {
    JobEventStreamState out;
    out.shutdown = state.shutdown_signal;
    if (!state.jobs) return out;
    if (auto sub = state.jobs->subscribe(id)) {
        out.pending_snapshot = std::move(sub->snapshot);
        out.receiver = std::move(sub->receiver);
    }
    return out;
}

asio::awaitable<std::optional<JobEvent>> next_job_event(JobEventStreamState& state) {
    if (state.finished) co_return std::nullopt;
    if (state.pending_snapshot) {
        SnapshotPtr snapshot = std::move(state.pending_snapshot);
        state.pending_snapshot.reset();
        state.last_sequence = snapshot->sequence();
        state.finished = is_final(snapshot->record().state);
        co_return make_event(std::move(snapshot));
    }
    if (!state.receiver || !*state.receiver) co_return std::nullopt;

    // Shutdown ends every open stream, including those of stuck or queued jobs.
    ShutdownSignal::Registration on_shutdown;
    std::uint64_t shutdown_seen = 0;
    if (state.shutdown) {
        shutdown_seen = state.shutdown->generation();
        if (shutdown_seen > 0) co_return std::nullopt;
        on_shutdown = interrupt_on_shutdown(*state.shutdown, *state.receiver);
    }
    while (true) {
        auto received = co_await state.receiver->recv();
        if (received.interrupted) {
            if (state.shutdown && state.shutdown->generation() != shutdown_seen) co_return std::nullopt;
            continue;
        }
        if (!received.value) co_return std::nullopt;  // the channel closed
        // A snapshot not newer than one already sent adds nothing.
        if (received.value->sequence() <= state.last_sequence) continue;
        state.last_sequence = received.value->sequence();
        state.finished = is_final(received.value->record().state);
        co_return make_event(std::move(received.value));
    }
}

}  // namespace tevlo::server::jobs
