#include "server/jobs/task.hpp"

#include <atomic>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>

#include "core/interrupt.hpp"
#include "server/jobs/webhook.hpp"

namespace tevlo::server::jobs {

// The heartbeat's stop flag: set when the body has ended; the heartbeat sees
// it at its next tick (its timer is only ever touched by its own coroutine).
struct HeartbeatControl {
    std::atomic<bool> stop{false};
};

namespace {

// The record of a body that threw: failed, with the message as error and
// one log line.
std::optional<JobRecord> record_body_failure(const JobUpdateContext& uc, const std::string& message) {
    try {
        return mark_job_failed(uc, message, message);
    } catch (...) {
        return std::nullopt;
    }
}

// The body's call: a body that throws is recorded as failed.
struct BodyCall {
    const JobBody* body;
    const JobUpdateContext* context;
    std::optional<JobRecord> operator()() const {
        try {
            return (*body)(*context);
        } catch (const std::exception& e) {
            return record_body_failure(*context, message_of(e));
        } catch (...) {
            return record_body_failure(*context, "unknown failure");
        }
    }
};

void stop_heartbeat(const std::shared_ptr<HeartbeatControl>& heartbeat) { heartbeat->stop.store(true); }

// The webhook of a job taken out of the queue (its record already failed):
// sent on the blocking pool once the state's turn for such webhooks comes.
void send_waiting_job_webhook(const JobTaskContext& ctx) {
    if (!ctx.webhook_url) return;
    auto snapshot = ctx.state.jobs->snapshot(ctx.job_id);
    if (!snapshot) return;
    auto state = ctx.state;
    state.waiting_job_webhooks.async_acquire(asio::bind_executor(
        state.executor, [state, url = *ctx.webhook_url, snapshot = std::move(*snapshot),
                         loopback = ctx.loopback_client](boost::system::error_code ec, SemaphorePermit permit) mutable {
            if (ec || !permit) return;
            auto pool = state.blocking;
            asio::post(pool, [state = std::move(state), url = std::move(url), snapshot = std::move(snapshot), loopback,
                              permit = std::make_shared<SemaphorePermit>(std::move(permit))] {
                send_job_webhook(state, url, snapshot, loopback);
                permit->release();
            });
        }));
}

}  // namespace

bool cancel_queued_job(JobStore& jobs, const JobId& id, const std::string& reason) {
    const auto now = std::chrono::steady_clock::now();
    // The task's own handler sends the webhook once the queue lets it go.
    return jobs.end_waiting(id, [&](JobRecord& r) { fail_job_record(r, now, reason, reason); });
}

asio::awaitable<void> job_heartbeat(std::shared_ptr<HeartbeatControl> control, std::shared_ptr<JobStore> jobs,
                                    JobId job_id, std::chrono::steady_clock::time_point started_at) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    while (!control->stop.load()) {
        if (!jobs->refresh_elapsed(job_id, started_at)) co_return;
        // Missed ticks follow one another until the schedule has caught up.
        next += std::chrono::seconds(1);
        timer.expires_at(next);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

void run_job_task(JobTaskContext context) {
    if (!context.permit) return;
    JobUpdateContext uc{context.state.jobs, context.job_id, std::chrono::steady_clock::now()};

    auto heartbeat = std::make_shared<HeartbeatControl>();
    asio::co_spawn(context.state.executor,
                   job_heartbeat(heartbeat, context.state.jobs, context.job_id, uc.started_at), asio::detached);

    // A job whose turn comes once the server has begun to stop never starts.
    const std::optional<JobRecord> final_snapshot =
        interrupt::stop_requested() ? mark_job_stopped(uc) : BodyCall{&context.body, &uc}();
    stop_heartbeat(heartbeat);

    if (context.webhook_url && final_snapshot) {
        send_job_webhook(context.state, *context.webhook_url, *final_snapshot, context.loopback_client);
    }
    context.permit->release();
}

JobId register_and_spawn(ServerState state, JobId job_id, JobKind kind,
                         const std::function<JobRecord(const JobId&)>& build, JobBody body,
                         std::optional<std::string> webhook_url, bool loopback_client) {
    // A remote client's record is shown without the server's folders.
    const auto folders = loopback_client ? nullptr : server_folders(state.work_dir);
    // The job may leave the queue while it waits (cancel_queued_job).
    const auto place = state.execution_slots.queue_place();
    // An id in use is never taken over: two tasks must not write one record.
    while (true) {
        JobSender sender = JobChannel::open(channel_capacity(kind));
        JobRecord record = build(job_id);
        record.loopback_client = loopback_client;
        record.folders = folders;
        if (state.jobs->insert(std::move(record), sender, place)) break;
        job_id = new_job_id();
    }
    JobTaskContext context{state, job_id, std::move(webhook_url), loopback_client, std::move(body), std::nullopt};
    auto executor = state.executor;
    // The place in the queue is taken here, on the starter's thread.
    state.execution_slots.async_acquire(
        place, asio::bind_executor(executor, [executor, place, ctx = std::move(context)](boost::system::error_code ec,
                                                                                         SemaphorePermit permit) mutable {
            if (ec || !permit) {
                // Taken out of the queue, its record failed: only its webhook
                // is left to send. Otherwise the slots were closed: the record
                // stays queued.
                if (place->left()) send_waiting_job_webhook(ctx);
                return;
            }
            ctx.permit = std::move(permit);
            auto pool = ctx.state.blocking;
            asio::post(pool, [task = std::make_shared<JobTaskContext>(std::move(ctx))]() mutable {
                run_job_task(std::move(*task));
            });
        }));
    return job_id;
}

}  // namespace tevlo::server::jobs
