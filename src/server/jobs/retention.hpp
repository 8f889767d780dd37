#pragma once
// How long finished jobs are kept. A finished job's record and its folder go
// once the retention time has passed since it finished; a job folder the
// store does not know (left by an earlier run, or an upload that never
// became a job) goes once nothing in it has changed for that long.
#include <utility>  // before Asio (coroutines)

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "server/jobs/state.hpp"

namespace tevlo::server::jobs {

inline constexpr std::chrono::seconds default_retention = std::chrono::hours(24);

// Retention times beyond this are kept for ever (no clock arithmetic
// overflows on them).
inline constexpr std::chrono::seconds longest_retention = std::chrono::hours(24 * 365 * 100);

// A retention time given in whole hours; one too long to count is kept for
// ever.
inline std::chrono::seconds retention_from_hours(std::uint64_t hours) {
    constexpr auto most = static_cast<std::uint64_t>(longest_retention / std::chrono::hours(1));
    if (hours >= most) return longest_retention;
    return std::chrono::hours(static_cast<std::chrono::hours::rep>(hours));
}

// Zero keeps everything for ever.
inline bool keeps_for_ever(std::chrono::seconds retention) {
    return retention.count() <= 0 || retention >= longest_retention;
}

// Removes the job folders under `work_dir` (real folders named like a job
// id; links and other entries are left alone) that `known` does not name and
// in which nothing has changed for `retention`. Returns how many went.
std::size_t remove_stale_job_folders(const std::filesystem::path& work_dir, std::chrono::seconds retention,
                                     const JobStore* known = nullptr);

// One sweep: the jobs that finished at least `retention` ago leave the store
// and their folders are removed; then the stale unknown folders go. Does
// nothing when `retention` keeps for ever. Blocking (file-system work).
void sweep_expired_jobs(const ServerState& state, std::chrono::seconds retention);

// How often the periodic sweep runs: a quarter of the retention time, at
// least every minute and at most four times a second.
std::chrono::milliseconds sweep_period(std::chrono::seconds retention);

// Starts the periodic sweep on the state's runtime (sweeps on its blocking
// pool); it ends when the state's shutdown signal fires. Nothing is started
// when `retention` keeps for ever.
void start_retention_sweeps(const ServerState& state, std::chrono::seconds retention);

}  // namespace tevlo::server::jobs
