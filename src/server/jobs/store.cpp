/*
 * Holds the job records in one map behind a shared mutex and passes their changes on to whoever
 * follows a job. update(), change() and end_waiting() meet in change_locked(), which applies the
 * caller's mutation, stamps the times and ends in broadcast_locked(); refresh_elapsed() goes to
 * broadcast_locked() directly. The sequence counted there numbers the snapshots and also tells
 * status_json() when its stored text is out of date. Readers share the lock, and what they keep
 * afterwards is a copy. remove_finished() works from the finish instant that change_locked()
 * noted.
 */
#include "server/jobs/store.hpp"

#include <nlohmann/json.hpp>

namespace tevlo::server::jobs {

const std::string& JobSnapshot::json() const {
    // Receivers on several threads may ask at once: one writes the text while the others wait, and
    // afterwards it no longer changes, so the reference stays good as long as the snapshot lives.
    std::call_once(json_once_, [this] { write_job_record_json(record_, json_); });
    return json_;
}

std::size_t channel_capacity(JobKind kind) { return kind == JobKind::process ? 256 : 128; }

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started_at) {
    const auto now = std::chrono::steady_clock::now();
    // A negative difference would turn into a huge number in the unsigned result.
    if (now < started_at) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started_at).count());
}

bool JobStore::insert(JobRecord record, JobSender sender, std::shared_ptr<SemaphoreQueuePlace> slot_place) {
    JobId id = record.id;
    std::unique_lock lock(mutex_);
    // The entry is built in place because its mutex cannot be moved. For an id in use, try_emplace
    // leaves the existing entry untouched; a new one is filled before the lock is released, so no
    // reader meets it half set.
    auto [it, inserted] = entries_.try_emplace(std::move(id));
    if (!inserted) return false;
    it->second.record = std::move(record);
    it->second.sender = std::move(sender);
    it->second.slot_place = std::move(slot_place);
    return true;
}

bool JobStore::contains(const JobId& id) const {
    std::shared_lock lock(mutex_);
    return entries_.count(id) != 0;
}

std::size_t JobStore::size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
}

std::optional<JobRecord> JobStore::snapshot(const JobId& id) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return clone_job_record(it->second.record);
}

bool JobStore::read(const JobId& id, const std::function<void(const JobRecord&)>& fn) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    // `fn` must not call the store again, since the mutex is not recursive, and must not keep the
    // reference after it returns.
    fn(it->second.record);
    return true;
}

std::optional<std::string> JobStore::status_json(const JobId& id) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    const Entry& entry = it->second;
    // Every change of the record passes through broadcast_locked, which
    // moves the sequence on: a text written at the current sequence is
    // still the record's.
    std::lock_guard text_lock(entry.status_mutex);
    // An empty status_sequence differs from every number, so the first reader writes the text even
    // at sequence 0. Later, a text written at 3 serves all readers until a change moves the
    // sequence to 4.
    if (entry.status_sequence != entry.sequence) {
        // The replace handler substitutes invalid UTF-8, where the default one would throw.
        entry.status_text = job_record_to_value(entry.record)
                                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        entry.status_sequence = entry.sequence;
    }
    return entry.status_text;
}

std::optional<JobSubscription> JobStore::subscribe(const JobId& id) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    JobSubscription sub;
    // No writer can come between the copy and the new receiver: with a snapshot at sequence 5, the
    // next change is numbered 6.
    sub.snapshot = std::make_shared<const JobSnapshot>(clone_job_record(it->second.record), it->second.sequence);
    sub.receiver = it->second.sender.subscribe();
    return sub;
}

void JobStore::broadcast_locked(Entry& entry) {
    // Counted even when nobody listens, because status_json() relies on it to notice the change.
    ++entry.sequence;
    // Nobody follows the job: no copy is made for the channel.
    if (entry.sender.receiver_count() == 0) return;
    entry.sender.send(std::make_shared<const JobSnapshot>(clone_job_record(entry.record), entry.sequence));
}

JobStore::Entry* JobStore::change_locked(const JobId& id, std::chrono::steady_clock::time_point started_at,
                                         const std::function<void(JobRecord&)>& mutation) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return nullptr;
    Entry& entry = it->second;
    // Runs with the write lock held, so the mutation must not call back into the store.
    mutation(entry.record);
    // Set once only: a later change to a finished record does not prolong its stay in
    // remove_finished().
    if (!entry.finished_at && is_final(entry.record.state)) entry.finished_at = std::chrono::steady_clock::now();
    // Comes after the mutation, so a value the mutation gave elapsed_ms is overwritten.
    entry.record.elapsed_ms = elapsed_ms_since(started_at);
    broadcast_locked(entry);
    return &entry;
}

std::optional<JobRecord> JobStore::update(const JobId& id, std::chrono::steady_clock::time_point started_at,
                                          const std::function<void(JobRecord&)>& mutation) {
    std::unique_lock lock(mutex_);
    const Entry* entry = change_locked(id, started_at, mutation);
    if (!entry) return std::nullopt;
    return clone_job_record(entry->record);
}

bool JobStore::waits_for_slot(const JobId& id) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(id);
    return it != entries_.end() && it->second.slot_place && it->second.slot_place->waiting();
}

bool JobStore::end_waiting(const JobId& id, const std::function<void(JobRecord&)>& mutation) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(id);
    // leave() is asked last and decides: the record is failed only if the place was really given
    // up, so a job that already got its slot is not touched.
    if (it == entries_.end() || !it->second.slot_place || !it->second.slot_place->leave()) return false;
    // It never started: nothing of its time is counted.
    change_locked(id, std::chrono::steady_clock::now(), mutation);
    return true;
}

bool JobStore::change(const JobId& id, std::chrono::steady_clock::time_point started_at,
                      const std::function<void(JobRecord&)>& mutation) {
    std::unique_lock lock(mutex_);
    return change_locked(id, started_at, mutation) != nullptr;
}

bool JobStore::refresh_elapsed(const JobId& id, std::chrono::steady_clock::time_point started_at) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    Entry& entry = it->second;
    // Checked under the same lock as the final update, so a late heartbeat tick cannot overwrite
    // the elapsed time of a finished job.
    if (is_final(entry.record.state)) return false;
    entry.record.elapsed_ms = elapsed_ms_since(started_at);
    broadcast_locked(entry);
    return true;
}

std::vector<JobId> JobStore::remove_finished(std::chrono::steady_clock::duration kept,
                                             std::chrono::steady_clock::time_point now) {
    std::vector<JobId> removed;
    // The senders go after the lock is released: dropping the last one
    // wakes the job's remaining receivers.
    std::vector<JobSender> senders;
    std::unique_lock lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        const auto& finished = it->second.finished_at;
        // A job without a finish instant stays, however old it is. With `kept` at 10 minutes, one
        // that finished at 12:00 goes from 12:10 on. `now` may lie before the finish instant if
        // the job ended while this call waited for the lock; that job stays too.
        if (finished && now >= *finished && now - *finished >= kept) {
            removed.push_back(it->first);
            senders.push_back(std::move(it->second.sender));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    lock.unlock();
    return removed;
}

}  // namespace tevlo::server::jobs
