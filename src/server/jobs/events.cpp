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

namespace {

// Sends a snapshot as the stream's next event.
JobEvent send_snapshot(JobEventStreamState& state, SnapshotPtr snapshot) {
    state.last_sequence = snapshot->sequence();
    state.finished = is_final(snapshot->record().state);
    state.running = snapshot->record().state == JobState::running;
    return make_event(std::move(snapshot));
}

// Takes a received snapshot as the stream's next event, or none when it adds
// nothing (not newer than one already sent).
std::optional<JobEvent> take_snapshot(JobEventStreamState& state, SnapshotPtr snapshot) {
    if (snapshot->sequence() <= state.last_sequence) return std::nullopt;
    return send_snapshot(state, std::move(snapshot));
}

// Once the server stops: the next snapshot of a running job up to its last,
// looked for every 50 ms for up to kFinalEventWait from the shutdown; none
// for a job that was not running, when the wait is over (a job stuck
// outside the stop's reach) or when the channel closes.
asio::awaitable<std::optional<JobEvent>> event_after_shutdown(JobEventStreamState& state) {
    if (!state.running) co_return std::nullopt;
    if (!state.final_deadline) state.final_deadline = std::chrono::steady_clock::now() + kFinalEventWait;
    const auto until = *state.final_deadline;
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (true) {
        while (auto received = state.receiver->try_recv()) {
            if (!received->value) co_return std::nullopt;  // the channel closed
            if (auto event = take_snapshot(state, std::move(received->value))) {
                // Events in between are sent too; the stream ends after the last.
                co_return event;
            }
        }
        if (std::chrono::steady_clock::now() >= until) co_return std::nullopt;
        poll.expires_after(std::chrono::milliseconds(50));
        boost::system::error_code ec;
        co_await poll.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace

asio::awaitable<std::optional<JobEvent>> next_job_event(JobEventStreamState& state) {
    if (state.finished) co_return std::nullopt;
    if (state.pending_snapshot) {
        SnapshotPtr snapshot = std::move(state.pending_snapshot);
        state.pending_snapshot.reset();
        co_return send_snapshot(state, std::move(snapshot));
    }
    if (!state.receiver || !*state.receiver) co_return std::nullopt;

    // Shutdown ends every open stream, including those of stuck or queued
    // jobs; a running job's stream gets its last snapshot first.
    ShutdownSignal::Registration on_shutdown;
    std::uint64_t shutdown_seen = 0;
    if (state.shutdown) {
        shutdown_seen = state.shutdown->generation();
        if (shutdown_seen > 0) co_return co_await event_after_shutdown(state);
        on_shutdown = interrupt_on_shutdown(*state.shutdown, *state.receiver);
    }
    while (true) {
        auto received = co_await state.receiver->recv();
        if (received.interrupted) {
            if (state.shutdown && state.shutdown->generation() != shutdown_seen)
                co_return co_await event_after_shutdown(state);
            continue;
        }
        if (!received.value) co_return std::nullopt;  // the channel closed
        if (auto event = take_snapshot(state, std::move(received.value))) co_return event;
    }
}

}  // namespace tevlo::server::jobs
