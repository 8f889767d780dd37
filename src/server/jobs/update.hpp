#pragma once
// The one way a job body changes its own record, and the job log.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/jobs/record.hpp"
#include "server/jobs/store.hpp"

namespace tevlo::server::jobs {

struct JobUpdateContext {
    std::shared_ptr<JobStore> jobs;
    JobId job_id;
    // When the job got its execution slot: base of elapsed_ms and log seconds.
    std::chrono::steady_clock::time_point started_at;
};

// Changes the record under the store's write lock, stamps elapsed_ms and
// broadcasts the new snapshot before the lock is released. Returns a copy of
// the changed record; none when the job is unknown. The mutation only
// assigns fields and formats texts (no input or output).
std::optional<JobRecord> update_job(const JobUpdateContext& context, const std::function<void(JobRecord&)>& mutation);
// update_job without the copy, for the updates of a running job whose
// record the body does not read back; false when the job is unknown.
bool change_job(const JobUpdateContext& context, const std::function<void(JobRecord&)>& mutation);

// Appends "[{:.1f}s] {message}" (seconds since started_at) to the record's
// log and keeps the newest lines of its kind's limit.
void append_job_log(std::chrono::steady_clock::time_point started_at, JobRecord& record, std::string message);
// The same with the clock read by the caller: `now` is the instant stamped.
void append_job_log(std::chrono::steady_clock::time_point started_at, std::chrono::steady_clock::time_point now,
                    JobRecord& record, std::string message);

// The error with its causes on one line ("Cannot write ZIP archive …: No
// space left on device"), as valid UTF-8: what a failed job records as its
// error, so that the record says why as the command line does.
std::string message_of(const std::exception& e);

// What a failure does to a record: state and phase "failed", items in work
// emptied, `error` set and one log line appended.
void fail_job_record(JobRecord& record, std::chrono::steady_clock::time_point started_at, const std::string& error,
                     const std::string& log_line);

// The error and log line of a job that the server's stop ended: the stop
// is no failure of the job's work, and nothing of it was put in place.
inline constexpr const char* kServerStoppedError =
    "the server stopped before this job finished; nothing was written to its output";
inline constexpr const char* kServerStoppedLog = "⛔ 服务器已停止，任务未完成（未写入任何结果）";

// The failed update every body ends with on an error (fail_job_record).
// Once the server has begun to stop, any failure is the stop's doing (it
// ends the jobs' children and encoders): the record then gives the stop as
// its cause instead.
std::optional<JobRecord> mark_job_failed(const JobUpdateContext& context, const std::string& error,
                                         const std::string& log_line);
// The failed update of a job that the stop ended.
std::optional<JobRecord> mark_job_stopped(const JobUpdateContext& context);

}  // namespace tevlo::server::jobs
