#pragma once
// The job task: one execution slot (first come, first served), the start
// instant, the heartbeat, the body on the blocking pool, the webhook, and
// only then the slot's release.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "server/jobs/record.hpp"
#include "server/jobs/state.hpp"
#include "server/jobs/update.hpp"

namespace tevlo::server::jobs {

// A job body: runs on the blocking pool and returns the snapshot of its
// final update (none when the job was gone).
using JobBody = std::function<std::optional<JobRecord>(const JobUpdateContext&)>;

struct JobTaskContext {
    ServerState state;
    JobId job_id;
    std::optional<std::string> webhook_url;
    bool loopback_client = false;
    JobBody body;
    // The execution slot granted to the job.
    std::optional<SemaphorePermit> permit;
};

// Runs a job that holds its slot, on a blocking-pool thread: the start
// instant, the heartbeat, the body, the webhook, and only then the slot's
// release. Never fails: a body that throws is recorded as failed (its
// message as error and one log line) and notified like any other failure.
void run_job_task(JobTaskContext context);

// Refreshes elapsed_ms once a second (the first tick at once) until the job
// is done or failed, gone, or its control's stop flag is set (seen at the
// next tick).
struct HeartbeatControl;
asio::awaitable<void> job_heartbeat(std::shared_ptr<HeartbeatControl> control, std::shared_ptr<JobStore> jobs,
                                    JobId job_id, std::chrono::steady_clock::time_point started_at);

// Ends job `id` while it still waits for its execution slot: it leaves the
// queue, so it never runs, holds no slot and the jobs behind it keep their
// order; its record fails at once with `reason` as its error and log line
// (its event streams end with that snapshot), and its webhook, when it has
// one, is sent as for any failed job. False (nothing changed) when the job
// is unknown or no longer waits.
bool cancel_queued_job(JobStore& jobs, const JobId& id, const std::string& reason);

// Registers `build(id)` with a new channel under `job_id`, or under a freshly
// drawn id while the id is taken; queues for a slot at once (so jobs start in
// the order they were created) and spawns the task that runs `body` when it is
// granted; returns the id used.
JobId register_and_spawn(ServerState state, JobId job_id, JobKind kind,
                         const std::function<JobRecord(const JobId&)>& build, JobBody body,
                         std::optional<std::string> webhook_url, bool loopback_client);

}  // namespace tevlo::server::jobs
