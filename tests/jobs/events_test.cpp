// The job event stream: first snapshot, every later change exactly once, the
// end at the final state, at an unknown id, and at shutdown.
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "job_fixture.hpp"
#include "server/jobs/events.hpp"
#include "server/jobs/task.hpp"
#include "server/jobs/update.hpp"

namespace tevlo::server::jobs::testing {
namespace {

using namespace std::chrono_literals;

// Collects every event of a stream until it ends.
asio::awaitable<std::vector<JobRecord>> drain(JobEventStreamState stream) {
    std::vector<JobRecord> out;
    while (auto ev = co_await next_job_event(stream)) {
        EXPECT_EQ(std::string(JobEvent::name), "progress");
        // An event carries both its JSON text and the snapshot it was made from. Comparing them
        // here means each test that drains a stream also checks that the two agree.
        EXPECT_EQ(*ev->data, job_record_json(ev->snapshot->record()));
        out.push_back(ev->snapshot->record());
    }
    co_return out;
}

class EventStream : public JobsFixture {
protected:
    EventStream() : JobsFixture(4) {}
    // Puts a record straight into the store with its own channel and no job body behind it, so the
    // test alone decides when the record changes.
    JobId add(JobState state = JobState::queued) {
        JobRecord r;
        r.id = new_job_id();
        r.state = state;
        state_.jobs->insert(r, JobChannel::open(128));
        return r.id;
    }
};

TEST_F(EventStream, UnknownIdEndsAtOnceAndAFinishedJobSendsOneEvent) {
    // The id has the valid shape of eight hex digits, a dash and three more, so the empty result
    // comes from the store not holding it, not from its form.
    EXPECT_TRUE(run(drain(open_job_event_stream(state_, "ffffffff-fff"))).empty());
    const JobId done = add(JobState::done);
    auto events = run(drain(open_job_event_stream(state_, done)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].state, JobState::done);
}

TEST_F(EventStream, EveryChangeArrivesOnceInOrderUpToTheFinalOne) {
    const JobId id = add();
    // Opened on this thread, before the first update. Opened inside the async task, the first
    // snapshot could already hold some of the changes and fewer than 52 events would arrive.
    auto stream = open_job_event_stream(state_, id);
    auto fut = std::async(std::launch::async, [&] { return run(drain(std::move(stream))); });
    JobUpdateContext uc{state_.jobs, id, std::chrono::steady_clock::now()};
    for (int i = 1; i <= 50; ++i) update_job(uc, [i](JobRecord& r) { r.progress = static_cast<std::uint8_t>(i); });
    update_job(uc, [](JobRecord& r) { r.state = JobState::failed; r.error = "boom"; });
    // Comes after the final state, so it must not add an event or replace the failed record at the
    // end.
    update_job(uc, [](JobRecord& r) { r.stage = "after the end"; });
    ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
    auto events = fut.get();
    // One first snapshot, 50 progress changes and the failure make 52. Index 0 is the queued
    // record, which is why events[i] lines up with progress i.
    ASSERT_EQ(events.size(), 52u);
    for (int i = 1; i <= 50; ++i) EXPECT_EQ(events[static_cast<std::size_t>(i)].progress, i);
    EXPECT_EQ(events.back().state, JobState::failed);
    EXPECT_EQ(events.back().error, "boom");
}

TEST_F(EventStream, SnapshotsNotNewerThanTheOneSentAreDropped) {
    const JobId id = add();
    JobUpdateContext uc{state_.jobs, id, std::chrono::steady_clock::now()};
    auto stream = open_job_event_stream(state_, id);
    // The channel's copy of a change already covered by the first snapshot.
    update_job(uc, [](JobRecord& r) { r.progress = 9; });
    // Replaces the first snapshot with one that already holds progress 9 and is numbered 1, while
    // the channel still has its own copy of that change.
    stream.pending_snapshot = std::make_shared<const JobSnapshot>(*state_.jobs->snapshot(id), 1);
    update_job(uc, [](JobRecord& r) { r.state = JobState::done; });
    auto events = run(drain(std::move(stream)));
    // The replaced snapshot and the done record. Sending the channel's copy of progress 9 as well
    // would make three.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].state, JobState::done);
}

TEST_F(EventStream, ShutdownEndsTheStreamsOfStuckJobs) {
    const JobId stuck = add(JobState::running);
    std::vector<std::future<std::vector<JobRecord>>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(std::async(std::launch::async, [&] { return run(drain(open_job_event_stream(state_, stuck))); }));
    }
    // Gives the readers time to send their first snapshot and start waiting; the zero-length waits
    // that follow then show that none has ended by itself.
    std::this_thread::sleep_for(300ms);
    for (auto& s : streams) EXPECT_EQ(s.wait_for(0ms), std::future_status::timeout);
    state_.shutdown_signal.fire();
    for (auto& s : streams) {
        // The record says running but nothing updates it any more, so the stream must give up
        // waiting for a last snapshot within this limit. Its single event is the first snapshot.
        ASSERT_EQ(s.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(s.get().size(), 1u);
    }
}

// A stop ends running jobs promptly: their streams stay open for the last
// snapshot (and what comes before it), while a queued job's stream ends at
// once.
TEST_F(EventStream, ShutdownLetsARunningJobsStreamSendItsLastSnapshot) {
    const JobId running = add(JobState::running);
    const JobId queued = add(JobState::queued);
    auto a = std::async(std::launch::async, [&] { return run(drain(open_job_event_stream(state_, running))); });
    auto b = std::async(std::launch::async, [&] { return run(drain(open_job_event_stream(state_, queued))); });
    // Lets both streams open and send their first snapshot before the signal fires.
    std::this_thread::sleep_for(300ms);
    state_.shutdown_signal.fire();
    ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(b.get().size(), 1u);

    // Keeps the updates well apart from the signal. A stream that closed as soon as the signal
    // fired would hold one event instead of three.
    std::this_thread::sleep_for(300ms);
    JobUpdateContext uc{state_.jobs, running, std::chrono::steady_clock::now()};
    update_job(uc, [](JobRecord& r) { r.stage = "ending"; });
    update_job(uc, [](JobRecord& r) {
        r.state = JobState::failed;
        r.error = kServerStoppedError;
    });
    ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
    const auto events = a.get();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].stage, "ending");
    EXPECT_EQ(events[2].state, JobState::failed);
    EXPECT_EQ(events[2].error, kServerStoppedError);
}

TEST_F(EventStream, TenThousandInstantlyFailingJobsSubscribedAsTheyFinishAllEnd) {
    constexpr int kJobs = 10000;
    // The counters are atomic because the subscribers run on the runtime's threads while the test
    // thread polls.
    std::atomic<int> ended{0};
    std::atomic<int> wrong{0};
    JobBody fail_at_once = [](const JobUpdateContext& uc) {
        return update_job(uc, [](JobRecord& r) {
            r.state = JobState::failed;
            r.error = "x";
        });
    };
    for (int i = 0; i < kJobs; ++i) {
        const JobId id = register_and_spawn(
            state_, new_job_id(), JobKind::convert,
            [](const JobId& id) {
                JobRecord r;
                r.id = id;
                return r;
            },
            fail_at_once, std::nullopt, false);
        // Subscribe while the job is being registered, started and finished.
        asio::co_spawn(runtime_.executor(), [](ServerState st, JobId id, std::atomic<int>& ended, std::atomic<int>& wrong) -> asio::awaitable<void> {
            // The state and id come in as by-value parameters, which a coroutine copies into its
            // frame. Captures would live in the lambda object, a temporary that is gone once the
            // spawning statement ends.
            auto stream = open_job_event_stream(st, id);
            std::optional<JobRecord> last;
            while (auto ev = co_await next_job_event(stream)) last = ev->snapshot->record();
            // How many events arrive depends on timing, as the job may be seen before or after it
            // fails. Only the last one is fixed, and a stream that ends without any event counts
            // as wrong.
            if (!last || last->state != JobState::failed) ++wrong;
            ++ended;
        }(state_, id, ended, wrong), asio::detached);
    }
    // The deadline turns a stream that never ends into a short count below instead of a hanging
    // test.
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (ended < kJobs && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ended.load(), kJobs);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tevlo::server::jobs::testing
