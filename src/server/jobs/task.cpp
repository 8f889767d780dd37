#include "server/jobs/task.hpp"

#include <atomic>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "core/text.hpp"
#include "server/jobs/webhook.hpp"

namespace tevlo::server::jobs {

struct HeartbeatControl {
    explicit HeartbeatControl(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), timer(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    std::atomic<bool> stop{false};
};

namespace {

std::string failure_text(const std::exception& e) { return text::lossy_utf8(e.what()); }

// The record of a body that threw: failed, with the message as error and
// one log line.
std::optional<JobRecord> record_body_failure(const JobUpdateContext& uc, const std::string& message) {
    try {
        return mark_job_failed(uc, message, message);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

asio::awaitable<void> job_heartbeat(std::shared_ptr<HeartbeatControl> control, std::shared_ptr<JobStore> jobs,
                                    JobId job_id, std::chrono::steady_clock::time_point started_at) {
    auto next = std::chrono::steady_clock::now();
    while (!control->stop.load()) {
        if (!jobs->refresh_elapsed(job_id, started_at)) co_return;
        // Missed ticks follow one another until the schedule has caught up.
        next += std::chrono::seconds(1);
        if (control->stop.load()) co_return;
        control->timer.expires_at(next);
        boost::system::error_code ec;
        co_await control->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<void> run_job_task(JobTaskContext context) {
    std::optional<SemaphorePermit> permit = co_await context.state.execution_slots.acquire();
    if (!permit) co_return;  // the slots were closed: the server is going away

    JobUpdateContext uc{context.state.jobs, context.job_id, std::chrono::steady_clock::now()};

    auto heartbeat = std::make_shared<HeartbeatControl>(context.state.executor);
    asio::co_spawn(heartbeat->strand, job_heartbeat(heartbeat, context.state.jobs, context.job_id, uc.started_at),
                   asio::detached);

    std::optional<JobRecord> final_snapshot;
    std::optional<std::string> thrown;
    try {
        final_snapshot = co_await run_blocking(context.state.blocking, [&context, &uc] { return context.body(uc); });
    } catch (const std::exception& e) {
        thrown = failure_text(e);
    } catch (...) {
        thrown = "unknown failure";
    }
    if (thrown) final_snapshot = record_body_failure(uc, *thrown);

    heartbeat->stop.store(true);
    asio::post(heartbeat->strand, [heartbeat] { heartbeat->timer.cancel(); });

    if (context.webhook_url && final_snapshot) {
        co_await send_job_webhook(context.state, *context.webhook_url, *final_snapshot, context.loopback_client);
    }
    permit->release();
}

JobId register_and_spawn(ServerState state, JobId job_id, JobKind kind,
                         const std::function<JobRecord(const JobId&)>& build,
                         std::function<JobBody(const JobId&)> make_body, std::optional<std::string> webhook_url,
                         bool loopback_client) {
    // An id in use is never taken over: two tasks must not write one record.
    while (true) {
        JobSender sender = JobChannel::open(channel_capacity(kind));
        if (state.jobs->insert(build(job_id), sender)) break;
        job_id = new_job_id();
    }
    JobTaskContext context{state, job_id, std::move(webhook_url), loopback_client, make_body(job_id)};
    auto executor = state.executor;
    asio::co_spawn(executor, run_job_task(std::move(context)), asio::detached);
    return job_id;
}

}  // namespace tevlo::server::jobs
