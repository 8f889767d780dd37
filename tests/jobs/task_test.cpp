// Starters, updates, the job task with its slots and heartbeat, and the
// faults the task must survive.
#include <atomic>
#include <future>
#include <mutex>
#include <new>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "job_fixture.hpp"
#include "server/jobs/events.hpp"
#include "server/jobs/starters.hpp"
#include "server/jobs/task.hpp"
#include "server/jobs/update.hpp"
#include "webhook_receiver.hpp"

namespace tevlo::server::jobs::testing {
namespace {

using namespace std::chrono_literals;

// The tests below count on these values: one starter log line, progress 2, and the state a new
// record has by default.
JobRecord plain_record(const JobId& id, JobKind kind = JobKind::convert) {
    JobRecord r;
    r.id = id;
    r.job_type = kind;
    r.progress = 2;
    r.logs = {"[0.0s] first"};
    return r;
}

class Starters : public JobsFixture {
protected:
    // The fixture is given one execution slot, and the permit for it is taken before any test body
    // runs. Jobs made by the starters therefore cannot begin, and their records can be checked as
    // first written.
    Starters() : JobsFixture(1) { held_ = state_.execution_slots.try_acquire(); }  // keep every job queued
    std::optional<SemaphorePermit> held_;
};

TEST_F(Starters, QueuedRecordsOfEveryKind) {
    const auto deck = tmp() / "in.pptx";
    {
        std::FILE* f = std::fopen(deck.c_str(), "wb");
        // 1572864 bytes are 1.5 times 1024 * 1024, which the records show as 1.5 MB.
        std::string bytes(1572864, 'x');
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    const auto missing = tmp() / "missing.pptx";
    // The input does not exist. The starter still registers the job, shows 0.0 MB and leaves the
    // original size unset, so a missing file is not refused at this point.
    const JobId pdf = start_pdf_job(state_, new_job_id(), missing, tmp() / "o.pdf", "deck.pdf", true, std::nullopt,
                                    std::nullopt, false);
    const JobId cmp = start_compress_job(state_, new_job_id(), deck, tmp() / "out" / "slim.pptx", {}, std::nullopt, false);
    // A path ending in two dots gives no usable file name, so the output name is built from the
    // job id instead.
    const JobId cmp_noname = start_compress_job(state_, new_job_id(), deck, tmp() / "..", {}, std::nullopt, false);
    // Only the last extension is cut off: the dot inside the stem must survive, which gives a name
    // ending in .final.
    const JobId prc = start_process_job(state_, new_job_id(), tmp() / "季度.final.pptx", tmp() / "jobdir", true, true,
                                        true, compress::CompressPreset::balanced, VideoFormat::hevc, "dark", false,
                                        false, true, std::nullopt, std::nullopt, false);
    const JobId cnv = start_convert_job(state_, new_job_id(), deck, tmp() / "pub", VideoFormat::mp4, "light", false,
                                        false, false, std::nullopt, std::nullopt, false);
    const JobId cnv_noname = start_convert_job(state_, new_job_id(), tmp() / "x" / "..", tmp() / "pub",
                                               VideoFormat::mp4, "light", true, false, false, std::nullopt,
                                               std::nullopt, false);

    // Each id comes straight from a starter, so the snapshot is taken to exist and is dereferenced
    // without a check.
    auto rec = [&](const JobId& id) { return *state_.jobs->snapshot(id); };
    JobRecord r = rec(pdf);
    EXPECT_EQ(r.job_type, JobKind::pdf);
    EXPECT_EQ(r.detail, "原始大小 0.0 MB，准备生成 PDF");
    EXPECT_EQ(r.logs, std::vector<std::string>{"[0.0s] 已接收 PPTX (0.0 MB)，准备转 PDF"});
    EXPECT_FALSE(r.original_size_bytes);
    EXPECT_EQ(r.output_name, "deck.pdf");
    EXPECT_TRUE(r.single_file);

    r = rec(cmp);
    EXPECT_EQ(r.detail, "原始大小 1.5 MB，准备瘦身压缩");
    EXPECT_EQ(r.logs.at(0), "[0.0s] 已接收 PPTX (1.5 MB)，等待瘦身");
    // With a readable input the exact byte count is recorded next to the rounded text.
    EXPECT_EQ(r.original_size_bytes, 1572864u);
    EXPECT_EQ(r.output_name, "slim.pptx");
    EXPECT_EQ(rec(cmp_noname).output_name, "tevlo-" + cmp_noname + "_压缩版.pptx");

    r = rec(prc);
    EXPECT_EQ(r.output_name, "季度.final");
    EXPECT_EQ(r.detail, "文件大小 0.0 MB，即将一次完成全部处理");
    EXPECT_EQ(r.logs.at(0), "[0.0s] 已接收课件 (0.0 MB)，开始一站式处理");
    EXPECT_FALSE(r.single_file);
    // A process job records the directory it was given and is not a single file, unlike the pdf
    // job above.
    EXPECT_EQ(r.output_dir, (tmp() / "jobdir").string());

    r = rec(cnv);
    // A convert job takes its name from the input in.pptx, with the extension changed to html; the
    // output directory plays no part.
    EXPECT_EQ(r.output_name, "in.html");
    EXPECT_EQ(r.detail, "文件大小 1.5 MB，即将开始解析");
    EXPECT_EQ(r.logs.at(0), "[0.0s] 已接收课件 (1.5 MB)，等待处理");
    EXPECT_EQ(rec(cnv_noname).output_name, "tevlo-" + cnv_noname + ".html");

    // Whatever the kind, a waiting job looks the same: one log line, no elapsed time and no links
    // yet.
    for (const JobId& id : {pdf, cmp, prc, cnv}) {
        r = rec(id);
        EXPECT_EQ(r.state, JobState::queued);
        EXPECT_EQ(r.phase, JobPhase::queued);
        EXPECT_EQ(r.stage, "排队等待执行槽位...");
        EXPECT_EQ(r.progress, 2);
        EXPECT_EQ(r.logs.size(), 1u);
        EXPECT_EQ(r.elapsed_ms, 0u);
        EXPECT_FALSE(r.preview_url);
        EXPECT_FALSE(r.download_url);
    }
}

// A download name from a path holds no control character in the record.
TEST_F(Starters, RecordedNamesHoldNoControlCharacters) {
    const auto missing = tmp() / "missing.pptx";
    const JobId pdf = start_pdf_job(state_, new_job_id(), missing, tmp() / "o.pdf", "de\x1B[2Jck\xC2\x9B.pdf", true,
                                    std::nullopt, std::nullopt, false);
    const JobId cmp = start_compress_job(state_, new_job_id(), missing, tmp() / "o\x07.pptx", {}, std::nullopt, false);
    // The escape byte and the two-byte UTF-8 form of U+009B are each replaced by one U+FFFD,
    // written EF BF BD. The printable characters after the escape stay as plain text.
    EXPECT_EQ(state_.jobs->snapshot(pdf)->output_name, "de\xEF\xBF\xBD[2Jck\xEF\xBF\xBD.pdf");
    // Here the name comes from the output path and not from an argument, and it is cleaned in the
    // same way.
    EXPECT_EQ(state_.jobs->snapshot(cmp)->output_name, "o\xEF\xBF\xBD.pptx");
}

TEST_F(Starters, AnIdInUseIsNeverReused) {
    const JobId id = new_job_id();
    // The id is taken by a convert job first, so the compress starter below meets a collision.
    ASSERT_TRUE(state_.jobs->insert(plain_record(id), JobChannel::open(4)));
    const JobId got = start_compress_job(state_, id, tmp() / "none.pptx", tmp() / "o.pptx", {}, std::nullopt, false);
    // The starter picks a fresh id and returns it, so a caller must go on with the returned id and
    // not with the one it passed in.
    EXPECT_NE(got, id);
    EXPECT_TRUE(is_job_id(got));
    EXPECT_EQ(state_.jobs->snapshot(id)->job_type, JobKind::convert) << "the first record stays";
    EXPECT_EQ(state_.jobs->snapshot(got)->job_type, JobKind::compress);
}

TEST_F(Starters, ChannelCapacityPerKind) {
    EXPECT_EQ(channel_capacity(JobKind::process), 256u);
    for (JobKind k : {JobKind::pdf, JobKind::compress, JobKind::convert}) EXPECT_EQ(channel_capacity(k), 128u);
    const JobId id = start_process_job(state_, new_job_id(), "d.pptx", tmp(), true, false, false,
                                       compress::CompressPreset::hq, VideoFormat::hevc, "dark", true, false, false,
                                       std::nullopt, std::nullopt, false);
    // The job is still queued behind the held slot, so after this subscription only the updates
    // made here reach the channel.
    auto sub = state_.jobs->subscribe(id);
    ASSERT_TRUE(sub);
    JobUpdateContext uc{state_.jobs, id, std::chrono::steady_clock::now()};
    // An update that changes nothing still sends a snapshot, so 300 calls send 300 values.
    for (int i = 0; i < 300; ++i) update_job(uc, [](JobRecord&) {});
    auto first = sub->receiver.try_recv();
    ASSERT_TRUE(first && first->value);
    // The channel holds the last 256 of the 300 snapshots, so a receiver that read none is told
    // that it skipped 44.
    EXPECT_EQ(first->skipped, 300u - 256u);
}

TEST(JobUpdates, LogKeepsTheNewestLinesOfItsKind) {
    // The stamps are computed from a clock reading given here, so the test
    // does not depend on how fast it runs.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    const auto now = t0 + 12340ms;
    for (auto [kind, limit] : {std::pair{JobKind::pdf, 14u}, std::pair{JobKind::process, 16u}}) {
        JobRecord r = plain_record("0123abcd-456", kind);
        // The record already has the starter's line, so the loop adds one fewer than the limit: 13
        // lines for pdf make 14. The log is then full, but nothing has been dropped yet.
        for (int i = 1; i < static_cast<int>(limit); ++i) append_job_log(t0, now, r, "m" + std::to_string(i));
        ASSERT_EQ(r.logs.size(), limit);
        // 12340 ms + 7660 ms is 20000 ms, stamped 20.0s. This line is one too many, so the oldest
        // one goes and m1 moves to the front.
        append_job_log(t0, now + 7660ms, r, "last");
        EXPECT_EQ(r.logs.size(), limit);
        EXPECT_EQ(r.logs.front(), "[12.3s] m1") << "the starter's line went first";
        EXPECT_EQ(r.logs.back(), "[20.0s] last");
    }
    // A clock that reads earlier than the start stamps 0.0.
    JobRecord r = plain_record("0123abcd-456", JobKind::pdf);
    append_job_log(t0, t0 - 5s, r, "early");
    EXPECT_EQ(r.logs.back(), "[0.0s] early");
}

TEST(JobUpdates, StampsElapsedSendsUnderTheLockAndIgnoresUnknownIds) {
    auto store = std::make_shared<JobStore>();
    const JobId id = "0123abcd-456";
    store->insert(plain_record(id), JobChannel::open(8));
    // A start set 1500 ms in the past gives a known lower bound for the elapsed time without
    // sleeping.
    JobUpdateContext uc{store, id, std::chrono::steady_clock::now() - 1500ms};
    EXPECT_TRUE(update_job(uc, [](JobRecord&) {})) << "an update without subscribers still changes the record";
    auto sub = store->subscribe(id);
    auto got = update_job(uc, [](JobRecord& r) {
        // The value set here must not last: the update stamps the elapsed time after the change
        // has run, so 99 is overwritten.
        r.elapsed_ms = 99;
        r.stage = "s";
    });
    ASSERT_TRUE(got);
    EXPECT_GE(got->elapsed_ms, 1500u);
    auto sent = sub->receiver.try_recv();
    ASSERT_TRUE(sent && sent->value);
    // Comparing the JSON of both records covers every field it holds, so what was sent and what
    // was returned agree.
    EXPECT_EQ(job_record_json(sent->value->record()), job_record_json(*got));
    // The sequence number rises above that of the snapshot taken on subscribing, so a subscriber
    // can tell which of the two is newer.
    EXPECT_GT(sent->value->sequence(), sub->snapshot->sequence());
    JobUpdateContext missing{store, "ffffffff-fff", uc.started_at};
    // An unknown id yields nothing, and the size below shows that no record was created for it.
    EXPECT_FALSE(update_job(missing, [](JobRecord& r) { r.stage = "x"; }));
    EXPECT_EQ(store->size(), 1u);
}

TEST(JobUpdates, AChangeWithoutACopyActsOnKnownJobsOnly) {
    auto store = std::make_shared<JobStore>();
    const JobId id = "0123abcd-458";
    store->insert(plain_record(id), JobChannel::open(8));
    const auto t0 = std::chrono::steady_clock::now() - 1500ms;
    // The subscription is made before the changes, so its receiver sees exactly what they send.
    auto sub = store->subscribe(id);
    // The three cases are a known job, an id the store does not hold, and a context without a
    // store. The last two must return false.
    const struct {
        JobUpdateContext context;
        bool found;
    } cases[] = {
        {{store, id, t0}, true},
        {{store, "ffffffff-fff", t0}, false},
        {{nullptr, id, t0}, false},
    };
    int calls = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(change_job(c.context, [&](JobRecord& r) {
                      ++calls;
                      r.stage = "changed";
                  }),
                  c.found)
            << c.context.job_id;
    }
    // The callback ran for the known job alone; it is not called at all when there is no record to
    // give it.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(store->size(), 1u);
    // The known job changed once: stamped, and sent to its subscriber.
    const auto now = store->snapshot(id);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->stage, "changed");
    EXPECT_GE(now->elapsed_ms, 1500u);
    auto sent = sub->receiver.try_recv();
    ASSERT_TRUE(sent && sent->value);
    EXPECT_EQ(job_record_json(sent->value->record()), job_record_json(*now));
    // The one snapshot was read just above, so anything more here would mean a second send.
    EXPECT_FALSE(sub->receiver.try_recv()) << "one change, one snapshot";
}

TEST(JobUpdates, StatusTextFollowsEveryChangeOfTheRecord) {
    auto store = std::make_shared<JobStore>();
    const JobId id = "0123abcd-457";
    store->insert(plain_record(id), JobChannel::open(8));
    auto sorted_text = [&] {
        // The expected text is built afresh from the record each time: compact, with invalid UTF-8
        // replaced instead of throwing.
        return job_record_to_value(*store->snapshot(id)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    ASSERT_EQ(store->status_json(id), sorted_text());
    EXPECT_EQ(store->status_json(id), sorted_text()) << "a second read gives the same text";
    const auto t0 = std::chrono::steady_clock::now();
    // The text is read after each of the two changes, so a stored text that was not renewed would
    // still show the earlier stage.
    for (const std::string stage : {"a", "b"}) {
        ASSERT_TRUE(store->update(id, t0, [&](JobRecord& r) { r.stage = stage; }));
        const auto text = store->status_json(id);
        ASSERT_TRUE(text);
        EXPECT_NE(text->find("\"stage\":\"" + stage + "\""), std::string::npos) << *text;
        EXPECT_EQ(*text, sorted_text());
    }
    EXPECT_FALSE(store->status_json("ffffffff-fff"));
}

// A body that blocks until released.
struct Gate {
    // The promise has to be declared before the future, because members are initialized in that
    // order and the second is made from the first. The gate opens once only: a second set_value
    // would throw.
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
};

class JobTask : public JobsFixture {
protected:
    // With a single slot, one job at work is enough to keep all later ones waiting.
    JobTask() : JobsFixture(1) {}
    JobId spawn(JobBody body, std::optional<std::string> webhook = std::nullopt, bool loopback = true) {
        return register_and_spawn(
            state_, new_job_id(), JobKind::convert, [](const JobId& id) { return plain_record(id); },
            std::move(body), std::move(webhook), loopback);
    }
    // A body returns the record that its last update gave back, here already in a final state.
    static JobBody finishing_body() {
        return [](const JobUpdateContext& uc) {
            return update_job(uc, [](JobRecord& r) {
                r.state = JobState::done;
                r.phase = JobPhase::done;
            });
        };
    }
};

TEST_F(JobTask, AThousandJobsBehindOneSlotStartInCreationOrder) {
    // Holding the slot from outside lets all thousand jobs line up before the first one may start.
    auto held = state_.execution_slots.try_acquire();
    std::mutex m;
    std::vector<JobId> started;
    std::vector<JobId> created;
    for (int i = 0; i < 1000; ++i) {
        created.push_back(spawn([&](const JobUpdateContext& uc) {
            {
                // The bodies do not run on the test's thread, so the list they share needs the
                // lock.
                std::lock_guard lock(m);
                started.push_back(uc.job_id);
            }
            return update_job(uc, [](JobRecord& r) { r.state = JobState::done; });
        }));
    }
    const auto end = std::chrono::steady_clock::now() + 60s;
    // The release must wait until every job is in the semaphore's queue, since spawning returns
    // before that is certain.
    while (state_.execution_slots.waiting_count() < 1000 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(state_.execution_slots.waiting_count(), 1000u);
    for (const JobId& id : created) EXPECT_EQ(state_.jobs->snapshot(id)->state, JobState::queued);
    held->release();
    // The slot serves one job at a time in order, so once the last created job has ended, each
    // earlier one has had its turn.
    ASSERT_TRUE(wait_final(created.back()));
    std::lock_guard lock(m);
    EXPECT_EQ(started, created);
}

TEST_F(JobTask, HeartbeatCopiesASecondApartWhileRunningAndNoneWhileQueued) {
    Gate gate;
    JobBody blocked = [&](const JobUpdateContext& uc) {
        update_job(uc, [](JobRecord& r) { r.state = JobState::running; });
        gate.opened.wait();
        return update_job(uc, [](JobRecord& r) { r.state = JobState::done; });
    };
    const JobId running = spawn(blocked);
    // The first job must be seen running before the second is spawned, so that the second is sure
    // to find the slot taken.
    ASSERT_TRUE(wait_for(running, [](const JobRecord& r) { return r.state == JobState::running; }));
    const JobId queued = spawn(finishing_body());
    // The change to running was sent before this subscription, and the body now sits at the gate.
    // The copies that arrive from here on come from the heartbeat.
    auto run_sub = state_.jobs->subscribe(running);
    auto queued_sub = state_.jobs->subscribe(queued);
    // The queued job waits at least this long; the running one's copies are
    // then taken until there are three (a loaded machine may be late).
    std::this_thread::sleep_for(3500ms);
    std::vector<std::uint64_t> elapsed;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (elapsed.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        while (auto r = run_sub->receiver.try_recv()) {
            // A result without a value carries no record to read, so the inner loop stops there.
            if (!r->value) break;
            elapsed.push_back(r->value->record().elapsed_ms);
        }
        if (elapsed.size() < 3) std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(elapsed.size(), 3u);
    for (std::size_t i = 1; i < elapsed.size(); ++i) EXPECT_GE(elapsed[i], elapsed[i - 1]);
    // One copy a second: the third is stamped two ticks or more after the
    // start, and no more copies came than ticks were due by the last one.
    EXPECT_GE(elapsed[2], 2000u);
    // A last stamp of 3400 ms, for example, allows at most 3 + 2 = 5 copies. Taking the bound from
    // the stamps keeps it valid on a slow machine.
    EXPECT_LE(elapsed.size(), elapsed.back() / 1000 + 2);
    EXPECT_FALSE(queued_sub->receiver.try_recv()) << "a queued job has no heartbeat";
    EXPECT_EQ(state_.jobs->snapshot(queued)->elapsed_ms, 0u);
    // The first job can end only now, which frees the slot for the queued one.
    gate.open.set_value();
    auto r = wait_final(queued);
    ASSERT_TRUE(r);
    // The job was queued for at least 3500 ms, so a time counted from its submission could not be
    // below this limit.
    EXPECT_LT(r->elapsed_ms, 2500u) << "elapsed counts from the slot, not from the submission";
}

TEST_F(JobTask, ABodyThatThrowsFailsTheJobNotifiesAndFreesTheSlot) {
    WebhookReceiver rx;
    const JobId id = spawn(
        [](const JobUpdateContext& uc) -> std::optional<JobRecord> {
            update_job(uc, [](JobRecord& r) {
                r.state = JobState::running;
                r.progress = 40;
            });
            // The body leaves by an exception after it has changed the record, so the task itself
            // has to write the final state.
            throw std::bad_alloc();
        },
        rx.base_url() + "/hook", true);
    auto r = wait_final(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, JobState::failed);
    EXPECT_EQ(r->phase, JobPhase::failed);
    // The text of the exception becomes the job's error.
    EXPECT_EQ(r->error, "std::bad_alloc");
    // Failing keeps the progress the body had reached. The log has the starter's line and one line
    // for the failure.
    EXPECT_EQ(r->progress, 40);
    EXPECT_EQ(r->logs.size(), 2u);
    ASSERT_TRUE(rx.wait_for(1));
    EXPECT_NE(rx.requests().at(0).find("\"state\":\"failed\""), std::string::npos);
    const auto end = std::chrono::steady_clock::now() + 30s;
    // The final state can be seen before the slot is given back, so the count is polled instead of
    // being checked at once.
    while (state_.execution_slots.free_count() != 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(state_.execution_slots.free_count(), 1u);
    // The next job still runs.
    ASSERT_TRUE(wait_final(spawn(finishing_body())));
}

TEST_F(JobTask, TheSlotIsHeldUntilTheWebhookIsOver) {
    WebhookReceiver rx(WebhookReceiver::Mode::plain, 3000ms);
    const JobId first = spawn(finishing_body(), rx.base_url() + "/", true);
    // The job is already final while its webhook is still under way, so a final state alone does
    // not mean that the slot is free.
    ASSERT_TRUE(wait_final(first));
    ASSERT_TRUE(rx.wait_for(1));
    const JobId second = spawn(finishing_body());
    // This pause is far shorter than the 3000 ms given to the receiver, yet long enough for a free
    // slot to have started the second job.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(state_.jobs->snapshot(second)->state, JobState::queued) << "the webhook still holds the slot";
    ASSERT_TRUE(wait_final(second));
}

// A job ended while it waits for its slot fails at once with the reason,
// notifies without waiting for a slot, and never runs; the others keep their
// order. A job at work cannot be ended so.
TEST_F(JobTask, AQueuedJobEndedWhileItWaitsNeverRunsAndNotifiesAtOnce) {
    WebhookReceiver rx;
    Gate gate;
    bool opened = false;
    const auto open = [&] {
        // The gate may be opened both by the test and by the guard below, and the exchange lets
        // only the first call reach set_value. The guard's deleter runs even for a null pointer,
        // so an early return from a failed assertion opens the gate too.
        if (!std::exchange(opened, true)) gate.open.set_value();
    };
    // The job at work must end for the runtime to stop, whatever fails.
    const std::shared_ptr<void> open_at_end(nullptr, [&](void*) { open(); });
    const JobId at_work = spawn([&](const JobUpdateContext& uc) {
        update_job(uc, [](JobRecord& r) { r.state = JobState::running; });
        gate.opened.wait();
        return update_job(uc, [](JobRecord& r) { r.state = JobState::done; });
    });
    // Once this job holds the slot, the three spawned below can do nothing but wait.
    ASSERT_TRUE(wait_for(at_work, [](const JobRecord& r) { return r.state == JobState::running; }));
    // Shared with the bodies, which may outlive a failed test.
    struct Ran {
        std::mutex m;
        std::vector<JobId> ids;
    };
    const auto ran = std::make_shared<Ran>();
    // The shared record is captured by value, so each copy of the body keeps it alive.
    const JobBody recording = [ran](const JobUpdateContext& uc) {
        {
            std::lock_guard lock(ran->m);
            ran->ids.push_back(uc.job_id);
        }
        return update_job(uc, [](JobRecord& r) { r.state = JobState::done; });
    };
    const JobId first = spawn(recording);
    const JobId ended = spawn(recording, rx.base_url() + "/hook", true);
    const JobId last = spawn(recording);
    auto sub = state_.jobs->subscribe(ended);

    // Cancelling reports false for a job at work and for an unknown id. It succeeds only for one
    // that still waits.
    EXPECT_FALSE(cancel_queued_job(*state_.jobs, at_work, "room"));
    EXPECT_FALSE(cancel_queued_job(*state_.jobs, "00000000-000", "room"));
    ASSERT_TRUE(cancel_queued_job(*state_.jobs, ended, "room"));
    EXPECT_FALSE(cancel_queued_job(*state_.jobs, ended, "room")) << "it waits no more";
    // Three jobs were waiting and the cancelled one has left the queue by the time the call
    // returns, so 2 remain.
    EXPECT_EQ(state_.execution_slots.waiting_count(), 2u);
    const JobRecord r = *state_.jobs->snapshot(ended);
    EXPECT_EQ(r.state, JobState::failed);
    EXPECT_EQ(r.phase, JobPhase::failed);
    EXPECT_EQ(r.error, "room");
    // The reason is added to the log as well as set as the error. Its stamp is 0.0 because the job
    // never got a slot and its time never began.
    EXPECT_EQ(r.logs, (std::vector<std::string>{"[0.0s] first", "[0.0s] room"}));
    EXPECT_EQ(r.elapsed_ms, 0u);
    // Subscribers get the failure as a normal snapshot, ready to read without waiting since the
    // cancel has already sent it.
    const auto sent = sub->receiver.try_recv();
    ASSERT_TRUE(sent && sent->value);
    EXPECT_EQ(sent->value->record().state, JobState::failed);
    // The webhook goes while the only slot is still held.
    ASSERT_TRUE(rx.wait_for(1));
    EXPECT_NE(rx.requests().at(0).find(R"("error":"room")"), std::string::npos);
    EXPECT_EQ(state_.jobs->snapshot(at_work)->state, JobState::running);

    open();
    // The last job's end shows that the queue was served past the place of the cancelled one.
    ASSERT_TRUE(wait_final(last));
    std::lock_guard lock(ran->m);
    EXPECT_EQ(ran->ids, (std::vector<JobId>{first, last}));
    // Nothing wrote to the cancelled job after the others had run: its log is still the one read
    // right after the cancel.
    EXPECT_EQ(state_.jobs->snapshot(ended)->logs, r.logs);
}

TEST_F(JobTask, LoopbackWebhookOnlyForALoopbackClient) {
    WebhookReceiver rx;
    // The two jobs run one after the other, the one without loopback rights first. Its request, if
    // one were sent, would arrive ahead of the allowed one.
    ASSERT_TRUE(wait_final(spawn(finishing_body(), rx.base_url() + "/remote", false)));
    ASSERT_TRUE(wait_final(spawn(finishing_body(), rx.base_url() + "/local", true)));
    ASSERT_TRUE(rx.wait_for(1));
    // The pause gives an unwanted second request time to show up before the count is checked.
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(rx.requests().size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It also shows that the request received is the allowed one.
    EXPECT_EQ(rx.requests()[0].rfind("POST /local ", 0), 0u);
}

}  // namespace
}  // namespace tevlo::server::jobs::testing
