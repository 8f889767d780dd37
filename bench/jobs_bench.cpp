// The job engine's costs, each beside its baseline:
// - no-op jobs per second from the starter to the final state (4 slots),
//   beside the same bodies posted straight to the blocking pool;
// - memory per finished job (no subscriber) and per queued job;
// - one job followed by 1,000 event streams: time until every stream has
//   the final event, and whether each snapshot was written once;
// - how long update_job holds the store's lock (p50/p99), with no
//   subscriber and with 1,000.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/timing.hpp"
#include "server/jobs/events.hpp"
#include "server/jobs/state.hpp"
#include "server/jobs/task.hpp"
#include "server/jobs/update.hpp"

using namespace tevlo::server::jobs;
using Clock = std::chrono::steady_clock;
using tevlo::timing::seconds_since;

namespace {

// Gives the heap bytes in use right now; one reading means little, so memory() takes one before
// and one after a step and divides the growth by the number of jobs. Very large blocks that glibc
// maps on their own are counted in another field and do not show here.
std::size_t heap_in_use() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

// The engine runs and the bare-store baselines share this record, so a difference between their
// figures comes from the machinery around it and not from the size of its strings.
JobRecord bench_record(const JobId& id) {
    JobRecord r;
    r.id = id;
    r.job_type = JobKind::convert;
    r.stage = "排队等待执行槽位...";
    r.detail = "文件大小 12.3 MB，即将开始解析";
    r.progress = 2;
    r.logs = {"[0.0s] 已接收课件 (12.3 MB)，等待处理"};
    r.output_name = "deck.html";
    r.output_dir = "/srv/tevlo-jobs/0123abcd-456/published";
    return r;
}

// Makes the smallest body that still ends a job: one update_job call sets state, phase and
// progress together, so no snapshot shows a finished state with the old progress.
JobBody finishing_body() {
    return [](const JobUpdateContext& uc) {
        return update_job(uc, [](JobRecord& r) {
            r.state = JobState::done;
            r.phase = JobPhase::done;
            r.progress = 100;
        });
    };
}

// Takes the body by value, so callers that start thousands of jobs from one const body hand each
// job its own copy. The returned id is what wait_all_final polls.
JobId spawn(const ServerState& state, JobBody body) {
    return register_and_spawn(state, new_job_id(), JobKind::convert, bench_record, std::move(body), std::nullopt,
                              false);
}

// Polls the ids in order, sleeping 200 microseconds between looks. A missing snapshot counts as
// not final yet and there is no timeout, so pass only ids of jobs that are sure to finish.
void wait_all_final(const ServerState& state, const std::vector<JobId>& ids) {
    for (const JobId& id : ids) {
        while (true) {
            auto r = state.jobs->snapshot(id);
            if (r && is_final(r->state)) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

// Starts `n` jobs and waits until every one has reached its final state.
void run_jobs(const ServerState& state, const JobBody& body, int n) {
    std::vector<JobId> ids;
    ids.reserve(static_cast<std::size_t>(n));
    // Every job is started before the first wait, so with 4 slots the rest pile up in the queue
    // and the run includes the cost of queueing.
    for (int i = 0; i < n; ++i) ids.push_back(spawn(state, body));
    wait_all_final(state, ids);
}

void throughput(Runtime& rt, const std::filesystem::path& work) {
    constexpr int kJobs = 20000;
    ServerState state = make_server_state(rt, work, 4);
    const JobBody body = finishing_body();
    auto t0 = Clock::now();
    run_jobs(state, body, kJobs);
    // The time spans id creation, registration, queueing and the final polling, so the figure is
    // the full path a caller would see.
    const double engine = kJobs / seconds_since(t0);

    // Baseline: the same records and bodies without queueing, slots or heartbeat.
    auto store = std::make_shared<JobStore>();
    std::atomic<int> done{0};
    t0 = Clock::now();
    for (int i = 0; i < kJobs; ++i) {
        const JobId id = new_job_id();
        store->insert(bench_record(id), JobChannel::open(128));
        // The task copies store and id but refers to body and done on this stack frame. The wait
        // below, until done reaches kJobs, is what keeps those references valid while tasks run.
        asio::post(rt.blocking_pool(), [store, id, &body, &done] {
            body(JobUpdateContext{store, id, Clock::now()});
            ++done;
        });
    }
    while (done < kJobs) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double raw = kJobs / seconds_since(t0);
    std::printf("no-op jobs, starter to final state, 4 slots : %9.0f jobs/s   (goal >= 2000)\n", engine);
    std::printf("  baseline: same bodies posted to the pool    : %9.0f jobs/s\n", raw);
}

void memory(Runtime& rt, const std::filesystem::path& work) {
    constexpr int kJobs = 20000;
    {
        ServerState state = make_server_state(rt, work, 4);
        const JobBody body = finishing_body();
        run_jobs(state, body, 1);  // first-use allocations (pools, timers) out of the figure
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const std::size_t before = heap_in_use();
        run_jobs(state, body, kJobs);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // heartbeats notice the end
        const std::size_t after = heap_in_use();
        // Growth is spread over the jobs: 163,840,000 more bytes after 20,000 jobs is 8 KiB each.
        // The state is still alive at the second reading, so whatever it keeps for finished jobs
        // is counted.
        std::printf("memory per finished job, no subscriber      : %9.2f KiB  (goal <= 8)\n",
                    (double(after) - double(before)) / kJobs / 1024.0);
        // A fresh reading is taken because the engine's state stays alive beside the bare store;
        // its memory is in both readings and cancels out.
        const std::size_t records_only_before = heap_in_use();
        auto store = std::make_shared<JobStore>();
        for (int i = 0; i < kJobs; ++i) {
            const JobId id = new_job_id();
            store->insert(bench_record(id), JobChannel::open(128));
        }
        std::printf("  baseline: bare record + channel in a store  : %9.2f KiB\n",
                    (double(heap_in_use()) - double(records_only_before)) / kJobs / 1024.0);
    }
    {
        ServerState state = make_server_state(rt, work, 1);
        // Takes the only slot, so the jobs started below stay queued while the heap is read. The
        // variable looks unused but must live until the slots are closed.
        auto held = state.execution_slots.try_acquire();
        const JobBody body = finishing_body();
        const std::size_t before = heap_in_use();
        for (int i = 0; i < kJobs; ++i) spawn(state, body);
        const std::size_t after = heap_in_use();
        std::printf("memory per queued job                       : %9.2f KiB  (goal <= 16)\n",
                    (double(after) - double(before)) / kJobs / 1024.0);
        // This has to come before the end of the block, where held gives its slot back; with the
        // slots still open, that could let a queued job start while the state is being torn down.
        state.execution_slots.close();  // the queued jobs never run
    }
}

// Drives one record by hand, without starting a job, so the updates come at known moments and the
// time measured is that of delivery alone.
void fan_out(Runtime& rt, const std::filesystem::path& work) {
    constexpr int kSubscribers = 1000;
    ServerState state = make_server_state(rt, work, 4);
    const JobId id = new_job_id();
    state.jobs->insert(bench_record(id), JobChannel::open(128));
    JobUpdateContext uc{state.jobs, id, Clock::now()};

    std::atomic<int> finished{0};
    std::mutex m;
    // Indexed by progress value, 0 to 11, and guarded by m. Each set gathers the addresses of the
    // JSON strings the streams received for that progress, so streams sharing one string add a
    // single entry.
    std::vector<std::set<const std::string*>> data_per_update(12);
    std::vector<std::promise<void>> ready(kSubscribers);
    std::vector<Clock::time_point> finish_at(kSubscribers);
    for (int i = 0; i < kSubscribers; ++i) {
        // Everything is passed as a parameter and nothing is captured: the lambda object is gone
        // once this statement ends, while the coroutine's frame keeps its parameters. Those passed
        // by reference still need the locals above to outlive the coroutine.
        asio::co_spawn(rt.executor(), [](ServerState st, JobId id, int i, std::atomic<int>& finished, std::mutex& m,
                                         std::vector<std::set<const std::string*>>& seen,
                                         std::vector<Clock::time_point>& at, std::promise<void>& ready) -> asio::awaitable<void> {
            // The stream is opened before the promise is set, so once all promises are ready no
            // subscriber can miss the updates that follow.
            auto stream = open_job_event_stream(st, id);
            ready.set_value();
            while (auto ev = co_await next_job_event(stream)) {
                const auto& r = ev->snapshot->record();
                std::lock_guard lock(m);
                if (r.progress < seen.size()) seen[r.progress].insert(ev->data.get());
            }
            // The time is stored before the atomic counter goes up, so when the main thread reads
            // a full count, every entry of finish_at is already written.
            at[static_cast<std::size_t>(i)] = Clock::now();
            ++finished;
        }(state, id, i, finished, m, data_per_update, finish_at, ready[static_cast<std::size_t>(i)]), asio::detached);
    }
    for (auto& p : ready) p.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Progress 3 to 10 differs from the record's initial 2 and from the final 11, so each update
    // has a set of its own in data_per_update.
    for (int p = 3; p < 11; ++p) update_job(uc, [p](JobRecord& r) { r.progress = static_cast<std::uint8_t>(p); });
    const auto final_at = Clock::now();
    update_job(uc, [](JobRecord& r) {
        r.state = JobState::done;
        r.progress = 11;
    });
    while (finished < kSubscribers && seconds_since(final_at) < 30) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const auto last = *std::max_element(finish_at.begin(), finish_at.end());
    bool once = true;
    // Exactly one address is wanted: two or more mean the JSON was written again for some streams,
    // and none means that no stream saw that update.
    for (int p = 3; p < 12; ++p) once &= data_per_update[static_cast<std::size_t>(p)].size() == 1;
    std::printf("1,000 subscribers: all have the final event : %9.1f ms    (goal <= 1000; %d of 1000 ended)\n",
                std::chrono::duration<double, std::milli>(last - final_at).count(), finished.load());
    std::printf("  each snapshot's JSON written once           : %9s\n", once ? "yes" : "NO");
}

// Times the whole update_job call from outside, so the figure is an upper bound for the time the
// lock is held. The run without subscribers comes first and serves as the baseline.
void lock_hold(Runtime& rt, const std::filesystem::path& work) {
    for (int subscribers : {0, 1000}) {
        ServerState state = make_server_state(rt, work, 4);
        const JobId id = new_job_id();
        state.jobs->insert(bench_record(id), JobChannel::open(128));
        std::vector<std::promise<void>> gate(static_cast<std::size_t>(subscribers));
        std::atomic<bool> stop{false};
        // Waiting streams: each send wakes them all.
        for (int i = 0; i < subscribers; ++i) {
            asio::co_spawn(rt.executor(), [](ServerState st, JobId id, std::atomic<bool>& stop, std::promise<void>& g) -> asio::awaitable<void> {
                auto stream = open_job_event_stream(st, id);
                g.set_value();
                // The flag is looked at only between events, so a stream waiting in next_job_event
                // needs one more update after stop is set before it can leave.
                while (!stop.load()) {
                    auto ev = co_await next_job_event(stream);
                    if (!ev) break;
                }
            }(state, id, stop, gate[static_cast<std::size_t>(i)]), asio::detached);
        }
        for (auto& g : gate) g.get_future().wait();
        JobUpdateContext uc{state.jobs, id, Clock::now()};
        std::vector<double> us;
        for (int i = 0; i < 2000; ++i) {
            const auto t = Clock::now();
            // The value runs from 0 to 98 and wraps, so each update differs from the one before
            // it.
            update_job(uc, [i](JobRecord& r) { r.progress = static_cast<std::uint8_t>(i % 99); });
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::sort(us.begin(), us.end());
        // With 2000 sorted samples, p50 is the element at index 1000 and p99 the one at index
        // 1980.
        std::printf("%s update_job (lock held + copy), %4d subscribers: p50 %6.1f us  p99 %6.1f us  (goal p99 < 100)\n",
                    subscribers == 0 ? "  baseline:" : "          ", subscribers, us[us.size() / 2], us[us.size() * 99 / 100]);
        stop = true;
        // Wakes the waiting streams after stop is set; the pause that follows gives them time to
        // leave before stop and gate, which they refer to, go out of scope.
        update_job(uc, [](JobRecord& r) { r.state = JobState::done; });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace

int main() {
    tevlo::fs::TempDir tmp("tevlo_jobs_bench_");
    Runtime rt;
    rt.start();
    std::printf("jobs_bench on %u logical CPUs\n", std::thread::hardware_concurrency());
    memory(rt, tmp.path());
    throughput(rt, tmp.path());
    fan_out(rt, tmp.path());
    lock_hold(rt, tmp.path());
    // The runtime is stopped and joined while the temporary folder still exists, since tmp was
    // declared first and is destroyed last.
    rt.stop();
    rt.join();
    return 0;
}
