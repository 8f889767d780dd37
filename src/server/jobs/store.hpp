#pragma once
// Every job of a running server: its live record, the sending end of its
// broadcast channel and its place in the queue for an execution slot,
// registered together under one reader-writer lock, so a reader never finds
// a record without its channel and a subscription made under the lock misses
// no later change.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/jobs/record.hpp"
#include "server/jobs/runtime.hpp"

namespace tevlo::server::jobs {

// One broadcast copy of a record. Its compact JSON text is written at most
// once, however many receivers send it on.
class JobSnapshot {
public:
    JobSnapshot(JobRecord record, std::uint64_t sequence) : record_(std::move(record)), sequence_(sequence) {}
    const JobRecord& record() const noexcept { return record_; }
    // Increases with every change of the record (not part of the JSON).
    std::uint64_t sequence() const noexcept { return sequence_; }
    // The compact text form, written on first use.
    const std::string& json() const;

private:
    JobRecord record_;
    std::uint64_t sequence_;
    mutable std::once_flag json_once_;
    mutable std::string json_;
};

using SnapshotPtr = std::shared_ptr<const JobSnapshot>;
using JobChannel = BroadcastChannel<JobSnapshot>;
using JobSender = JobChannel::Sender;
using JobReceiver = JobChannel::Receiver;

// Broadcast capacity: 256 snapshots for process jobs, 128 for the others.
std::size_t channel_capacity(JobKind kind);

// What the events route takes in one look: the current snapshot and a
// receiver of every later one.
struct JobSubscription {
    SnapshotPtr snapshot;
    JobReceiver receiver;
};

class JobStore {
public:
    // Registers a queued record with its channel's sender and the place its
    // task takes in the queue for a slot (none: it cannot leave the queue).
    // False (nothing changed) when the id is already in use.
    bool insert(JobRecord record, JobSender sender, std::shared_ptr<SemaphoreQueuePlace> slot_place = nullptr);

    bool contains(const JobId& id) const;
    std::size_t size() const;

    // A copy of the record; none for an unknown id.
    std::optional<JobRecord> snapshot(const JobId& id) const;
    // Calls `fn` on the stored record under the read lock (keep it short:
    // no input or output); false for an unknown id.
    bool read(const JobId& id, const std::function<void(const JobRecord&)>& fn) const;
    // The record as the status reply writes it (a generic JSON value, keys
    // sorted), written once per change of the record; none for an unknown id.
    std::optional<std::string> status_json(const JobId& id) const;
    // The current snapshot and a new receiver, under one read lock; none for
    // an unknown id.
    std::optional<JobSubscription> subscribe(const JobId& id) const;

    // Applies `mutation` under the write lock, stamps elapsed_ms from
    // `started_at`, and sends the new snapshot before the lock is released.
    // Returns a copy of the changed record; none for an unknown id.
    std::optional<JobRecord> update(const JobId& id, std::chrono::steady_clock::time_point started_at,
                                    const std::function<void(JobRecord&)>& mutation);
    // Whether the job waits in the queue for its execution slot now.
    bool waits_for_slot(const JobId& id) const;
    // Takes a job that waits for its execution slot out of the queue (it
    // never runs) and applies `mutation` as change() does, both under the
    // write lock. False (nothing changed) for an unknown id or a job that no
    // longer waits.
    bool end_waiting(const JobId& id, const std::function<void(JobRecord&)>& mutation);
    // The same as update() without the copy; false for an unknown id.
    bool change(const JobId& id, std::chrono::steady_clock::time_point started_at,
                const std::function<void(JobRecord&)>& mutation);
    // The heartbeat's refresh: elapsed_ms only, and only while the job is
    // neither done nor failed. False when the heartbeat should stop.
    bool refresh_elapsed(const JobId& id, std::chrono::steady_clock::time_point started_at);

    // Takes out every job that reached a final state at least `kept` before
    // `now` (its record and its channel's sender); returns their ids.
    std::vector<JobId> remove_finished(std::chrono::steady_clock::duration kept,
                                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

private:
    struct Entry {
        JobRecord record;
        JobSender sender;
        std::shared_ptr<SemaphoreQueuePlace> slot_place;
        std::uint64_t sequence = 0;
        // When the record first reached a final state.
        std::optional<std::chrono::steady_clock::time_point> finished_at;
        // The status text of the record at `status_sequence`; readers fill it
        // under the read lock, so it has a lock of its own.
        mutable std::mutex status_mutex;
        mutable std::optional<std::uint64_t> status_sequence;
        mutable std::string status_text;
    };
    void broadcast_locked(Entry& entry);
    // update()'s change under the write lock held by the caller; null for an
    // unknown id.
    Entry* change_locked(const JobId& id, std::chrono::steady_clock::time_point started_at,
                         const std::function<void(JobRecord&)>& mutation);
    mutable std::shared_mutex mutex_;
    std::unordered_map<JobId, Entry> entries_;
};

// Whole milliseconds since `started_at` (0 when the clock reads earlier).
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started_at);

}  // namespace tevlo::server::jobs
