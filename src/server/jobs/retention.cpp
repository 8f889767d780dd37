/*
 * Deletes the records and folders of jobs that have outlived the retention time.
 * start_retention_sweeps spawns sweep_loop on a strand, and each timer tick there hands
 * sweep_expired_jobs to the blocking pool, which keeps the file work off the coroutine's executor.
 * A sweep first takes finished jobs out of the store and deletes their folders, then looks for old
 * folders the store does not know. The shutdown signal's generation number ends the loop, and a
 * callback on the signal cuts the current wait short.
 */
#include "server/jobs/retention.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

namespace tevlo::server::jobs {

namespace stdfs = std::filesystem;

namespace {

std::chrono::system_clock::time_point modified_at(const struct stat& st) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The newest change time of `folder` and of everything below it (links are
// not followed); none when the folder cannot be read.
std::optional<std::chrono::system_clock::time_point> last_change(const stdfs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
    auto newest = modified_at(st);
    std::error_code ec;
    stdfs::recursive_directory_iterator it(folder, stdfs::directory_options::skip_permission_denied, ec);
    if (ec) return std::nullopt;
    for (; it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        // An entry that vanished since it was listed is skipped; the folder that held it still
        // counts.
        if (::lstat(it->path().c_str(), &st) == 0) newest = std::max(newest, modified_at(st));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the error
    // has to be checked again here.
    if (ec) return std::nullopt;
    return newest;
}

// lstat looks at the entry itself, so a link to a folder does not pass.
bool is_real_folder(const stdfs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void remove_folder(const stdfs::path& path) {
    if (!is_real_folder(path)) return;
    std::error_code ec;
    stdfs::remove_all(path, ec);  // links inside are removed, never followed
}

// The periodic sweep; the lambdas it hands on are made here, outside the
// coroutine body (g++ 12 can destroy a lambda's init-captures twice when the
// lambda is made in a coroutine body).
struct SweepCall {
    const ServerState* state;
    std::chrono::seconds retention;
    // Returns a value only because run_blocking refuses a void result.
    bool operator()() const {
        sweep_expired_jobs(*state, retention);
        return true;
    }
};

ShutdownSignal::Registration cancel_on_shutdown(ShutdownSignal& signal, asio::any_io_executor strand,
                                                std::shared_ptr<asio::steady_timer> timer) {
    // The callback runs on the firing thread, so it posts the cancel to the strand that uses the
    // timer. The shared pointer keeps the timer alive until the posted handler has run.
    return signal.on_fire([strand, timer] { asio::post(strand, [timer] { timer->cancel(); }); });
}

asio::awaitable<void> sweep_loop(ServerState state, std::chrono::seconds retention) {
    const auto strand = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(strand);
    // Read before registering: a fire between the two steps misses the callback but still changes
    // the number the loop compares.
    const std::uint64_t generation = state.shutdown_signal.generation();
    const auto registration = cancel_on_shutdown(state.shutdown_signal, strand, timer);
    const auto period = sweep_period(retention);
    while (state.shutdown_signal.generation() == generation) {
        timer->expires_after(period);
        boost::system::error_code ec;
        // The strand is not given up between the loop's check and this wait, so a posted cancel
        // finds the wait pending. The error code is ignored; the generation tells a shutdown from
        // a tick.
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (state.shutdown_signal.generation() != generation) break;
        try {
            // The pointer stays valid because `state` lives in the coroutine frame, which is
            // suspended here until the sweep returns.
            co_await run_blocking(state.blocking, SweepCall{&state, retention});
        } catch (const std::exception&) {
            // A sweep that fails is tried again at the next tick.
        }
    }
}

}  // namespace

std::size_t remove_stale_job_folders(const stdfs::path& work_dir, std::chrono::seconds retention,
                                     const JobStore* known) {
    if (keeps_for_ever(retention)) return 0;
    std::vector<stdfs::path> candidates;
    std::error_code ec;
    for (stdfs::directory_iterator it(work_dir, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_job_id(name) || !is_real_folder(it->path())) continue;
        if (known && known->contains(name)) continue;
        candidates.push_back(it->path());
    }
    const auto now = std::chrono::system_clock::now();
    std::size_t removed = 0;
    for (const auto& folder : candidates) {
        const auto changed = last_change(folder);
        // A folder that could not be read in full, or has a change time in the future, is kept.
        // With a retention of 2 h, a last change at 10:00 keeps the folder until just before
        // 12:00.
        if (!changed || *changed > now || now - *changed < retention) continue;
        // A job registered meanwhile (an upload that has just finished) keeps
        // its folder.
        if (known && known->contains(folder.filename().string())) continue;
        remove_folder(folder);
        ++removed;
    }
    return removed;
}

void sweep_expired_jobs(const ServerState& state, std::chrono::seconds retention) {
    if (keeps_for_ever(retention) || !state.jobs) return;
    for (const JobId& id : state.jobs->remove_finished(retention)) {
        // The shape check keeps an odd id from naming a path outside the job's own folder.
        if (is_job_id(id)) remove_folder(state.work_dir / id);
    }
    remove_stale_job_folders(state.work_dir, retention, state.jobs.get());
}

std::chrono::milliseconds sweep_period(std::chrono::seconds retention) {
    // 24 h gives 6 h, cut to 1 minute; 2 s gives 500 ms, used as it is.
    const auto quarter = std::chrono::duration_cast<std::chrono::milliseconds>(retention) / 4;
    return std::clamp<std::chrono::milliseconds>(quarter, std::chrono::milliseconds(250), std::chrono::minutes(1));
}

void start_retention_sweeps(const ServerState& state, std::chrono::seconds retention) {
    if (keeps_for_ever(retention) || !state.executor) return;
    asio::co_spawn(asio::make_strand(state.executor), sweep_loop(state, retention), asio::detached);
}

}  // namespace tevlo::server::jobs
