/*
 * Turns a job body's progress, log lines and failures into changes of its stored record.
 * update_job() and change_job() hand a mutation to the store, and both mark functions go through
 * update_job() with fail_job_record() as the mutation. append_job_log() and fail_job_record() take
 * no lock themselves, so a stored record may be passed to them only from inside a mutation.
 */
#include "server/jobs/update.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/interrupt.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"

namespace tevlo::server::jobs {

std::optional<JobRecord> update_job(const JobUpdateContext& context, const std::function<void(JobRecord&)>& mutation) {
    // A context without a store answers like an unknown job.
    if (!context.jobs) return std::nullopt;
    return context.jobs->update(context.job_id, context.started_at, mutation);
}

bool change_job(const JobUpdateContext& context, const std::function<void(JobRecord&)>& mutation) {
    return context.jobs && context.jobs->change(context.job_id, context.started_at, mutation);
}

void append_job_log(std::chrono::steady_clock::time_point started_at, JobRecord& record, std::string message) {
    append_job_log(started_at, std::chrono::steady_clock::now(), record, std::move(message));
}

void append_job_log(std::chrono::steady_clock::time_point started_at, std::chrono::steady_clock::time_point now,
                    JobRecord& record, std::string message) {
    if (!text::is_valid_utf8(message)) message = text::lossy_utf8(message);
    // A line logged 12.34 seconds after the start begins with "[12.3s]".
    record.logs.push_back(fmt::format("[{:.1f}s] {}", timing::seconds_since(started_at, now), message));
    const std::size_t limit = log_limit(record.job_type);
    if (record.logs.size() > limit) {
        // Drops from the front, the oldest lines: with a limit of 100 and 101 lines held, one
        // goes.
        record.logs.erase(record.logs.begin(), record.logs.begin() + static_cast<std::ptrdiff_t>(record.logs.size() - limit));
    }
}

std::string message_of(const std::exception& e) { return text::lossy_utf8(one_line(e)); }

// Leaves elapsed_ms to the store, which stamps it after the mutation. cancel_queued_job() passes
// the present instant as the start, so its log line reads about 0.0 seconds.
void fail_job_record(JobRecord& r, std::chrono::steady_clock::time_point started_at, const std::string& error,
                     const std::string& log_line) {
    r.state = JobState::failed;
    r.phase = JobPhase::failed;
    r.active_tasks.clear();
    r.error = error;
    append_job_log(started_at, r, log_line);
}

std::optional<JobRecord> mark_job_failed(const JobUpdateContext& context, const std::string& error,
                                         const std::string& log_line) {
    // The caller's error and log line are dropped here in favour of the fixed stop texts.
    if (interrupt::stop_requested()) return mark_job_stopped(context);
    return update_job(context, [&](JobRecord& r) { fail_job_record(r, context.started_at, error, log_line); });
}

std::optional<JobRecord> mark_job_stopped(const JobUpdateContext& context) {
    return update_job(context, [&](JobRecord& r) {
        fail_job_record(r, context.started_at, kServerStoppedError, kServerStoppedLog);
    });
}

}  // namespace tevlo::server::jobs
