/*
 * Limits how many jobs and upload bodies are taken at once, shares those places between client
 * addresses, and turns request text into job folders, file names and options. A job's place starts
 * as a pending Ticket, which commit turns into a live job and destruction gives back; a BodySlot
 * holds an upload's place until it is destroyed. The lists and counters are guarded by mutex_, and
 * the helpers that choose what to end for a newcomer rely on the caller holding it. Callers reach
 * the shared JobAdmission of a job store through job_admission.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/result_file.hpp"
#include "core/text.hpp"
#include "platform/downloads.hpp"
#include "platform/socket_owner.hpp"
#include "server/api/job_api.hpp"
#include "server/jobs/record.hpp"
#include "server/jobs/store.hpp"
#include "server/jobs/task.hpp"

namespace tevlo::server::api {

// --- Admission ----------------------------------------------------------------

JobAdmission::Ticket::~Ticket() {
    // The owner is null once commit has run, so a committed place is not given back a second time.
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    owner_->drop_pending_locked(client_);
}

void JobAdmission::Ticket::commit(const jobs::JobId& id) {
    if (!owner_) return;
    // The place moves from pending to live under one lock, so no other request can see it as free
    // in between. The pending entry is dropped first because that needs client_, which the next
    // step moves away.
    std::lock_guard lock(owner_->mutex_);
    owner_->drop_pending_locked(client_);
    owner_->live_.push_back(LiveJob{id, std::move(client_)});
    owner_ = nullptr;
}

void JobAdmission::drop_pending_locked(const std::string& client) {
    --pending_;
    // The client must have a pending entry, as the iterator is used unchecked. Entries are erased
    // at zero, so the map does not grow with addresses that have come and gone.
    const auto it = pending_of_.find(client);
    if (--it->second == 0) pending_of_.erase(it);
}

bool JobAdmission::full_locked(const jobs::JobStore& store) {
    // The store is asked about the jobs only when the count reaches the limit; below it, ended
    // jobs may stay in live_ without harm.
    if (pending_ + live_.size() < max_jobs_) return false;
    // Forget the jobs that have ended since the last look.
    std::erase_if(live_, [&](const LiveJob& job) {
        // Starts as true so that a job is also forgotten when the store does not run the callback
        // for it.
        bool ended = true;
        store.read(job.id, [&](const jobs::JobRecord& r) { ended = jobs::is_final(r.state); });
        return ended;
    });
    return pending_ + live_.size() >= max_jobs_;
}

std::vector<std::vector<JobAdmission::LiveJob>::iterator> JobAdmission::room_makers(const std::string& client) {
    // The keys are views into pending_of_ and live_, so neither may change while this map is in
    // use. Pending places count towards a client's share, though only live jobs can be offered up.
    std::unordered_map<std::string_view, std::size_t> held;
    for (const auto& [c, n] : pending_of_) held[c] += n;
    for (const LiveJob& job : live_) ++held[job.client];
    const auto own = held.find(client);
    const std::size_t floor = own == held.end() ? 0 : own->second;
    std::vector<std::vector<LiveJob>::iterator> out;
    // The client's own jobs never qualify, since its share equals the floor. If A holds 3, B holds
    // 2 and C asks while holding 1, the list is A's jobs, then B's; if C holds 3, it is empty.
    for (auto it = live_.begin(); it != live_.end(); ++it)
        if (held[it->client] > floor) out.push_back(it);
    // The richest address first; within one share (and between equal
    // shares) the newest job first.
    std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
        const std::size_t ha = held[a->client], hb = held[b->client];
        // New jobs are appended to live_, so the later iterator is the newer job.
        return ha != hb ? ha > hb : a > b;
    });
    return out;
}

std::optional<JobAdmission::Ticket> JobAdmission::try_admit(jobs::JobStore& store, const std::string& client) {
    std::lock_guard lock(mutex_);
    if (full_locked(store)) {
        // The rule of every shared limit: an address is not refused while
        // another holds more jobs than it does. A job that has begun to work
        // is never ended; one that waits leaves its place at once.
        bool made_room = false;
        for (const auto it : room_makers(client)) {
            // False means this job could not be cancelled as a queued one, so the next candidate
            // is tried.
            if (!jobs::cancel_queued_job(store, it->id, made_room_text)) continue;
            // Erasing invalidates the iterators to this and later elements, so the loop must end
            // here. One place is enough for one newcomer.
            live_.erase(it);
            made_room = true;
            break;
        }
        if (!made_room) return std::nullopt;
    }
    ++pending_;
    // The place is taken before the job exists, so that requests arriving together cannot all pass
    // on the same free place.
    ++pending_of_[client];
    return Ticket(this, client);
}

bool JobAdmission::refuses(const jobs::JobStore& store, const std::string& client) {
    std::lock_guard lock(mutex_);
    // Asks what try_admit would ask, but cancels and reserves nothing, so the answer may have
    // changed by the time a job is admitted. With no candidates at all, none_of is true and the
    // client is refused.
    if (!full_locked(store)) return false;
    const auto makers = room_makers(client);
    return std::none_of(makers.begin(), makers.end(), [&](const auto& it) { return store.waits_for_slot(it->id); });
}

JobAdmission::BodySlot::~BodySlot() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    // A cut body was already taken out of the count through cut_, so both must go down together to
    // keep bodies_.size() - cut_ right.
    if (entry_->cut) --owner_->cut_;
    owner_->bodies_.erase(entry_);
}

namespace {

constexpr const char* upload_made_room_text =
    "upload stopped to make room for another client: too many uploads in progress; retry later";

}  // namespace

std::list<JobAdmission::Body>::iterator JobAdmission::body_to_cut(const std::string& client) {
    std::unordered_map<std::string_view, std::size_t> streaming;
    // Bodies already cut have given up their place and no longer count towards a client's share.
    for (const Body& b : bodies_)
        if (!b.cut) ++streaming[b.client];
    const auto own = streaming.find(client);
    const std::size_t floor = own == streaming.end() ? 0 : own->second;
    auto best = bodies_.end();
    std::size_t best_count = 0;
    double best_rate = 0;
    for (auto it = bodies_.begin(); it != bodies_.end(); ++it) {
        // A body without a handle cannot be stopped, so it is passed over, though it still counts
        // in its client's share.
        if (it->cut || !it->handle || it->client == client) continue;
        const std::size_t count = streaming[it->client];
        if (count <= floor) continue;
        const double rate = it->handle->rate();
        // The client with the most bodies loses one, and among equal shares the slowest body goes.
        // On a full tie the first in the list stays chosen, which is the newest, since bodies are
        // added at the front.
        if (best == bodies_.end() || count > best_count || (count == best_count && rate < best_rate)) {
            best = it;
            best_count = count;
            best_rate = rate;
        }
    }
    return best;
}

std::optional<JobAdmission::BodySlot> JobAdmission::try_begin_body(http::Request& request) {
    auto handle = request.body ? request.body->handle() : nullptr;
    std::shared_ptr<http::BodyHandle> cut;
    std::optional<BodySlot> slot;
    {
        std::lock_guard lock(mutex_);
        // The rule of every shared limit: a client address is not refused
        // while another streams more bodies than it does.
        if (bodies_.size() - cut_ >= max_bodies_) {
            const auto victim = body_to_cut(request.client);
            if (victim == bodies_.end()) return std::nullopt;
            // Marked under the lock, so that a second newcomer cannot choose the same body.
            victim->cut = true;
            ++cut_;
            cut = victim->handle;
        }
        bodies_.push_front(Body{request.client, std::move(handle)});
        slot.emplace(BodySlot(this, bodies_.begin()));
    }
    // Called after the lock is released, because ending the upload may destroy its BodySlot, whose
    // destructor takes the same mutex. The local shared pointer keeps the handle alive until then.
    if (cut) cut->cut(upload_made_room_text);
    return slot;
}

void JobAdmission::set_max_jobs(std::size_t n) {
    std::lock_guard lock(mutex_);
    max_jobs_ = n == 0 ? 1 : n;
    // The division tests for overflow before multiplying, so a huge job limit gives SIZE_MAX
    // instead of wrapping round to a small one.
    max_bodies_ = std::max(min_bodies_in_flight, max_jobs_ > SIZE_MAX / bodies_per_job ? SIZE_MAX : max_jobs_ * bodies_per_job);
}

std::shared_ptr<JobAdmission> job_admission(const jobs::ServerState& state) {
    // One admission per job store; the store lives as long as its server.
    static std::mutex mutex;
    static std::map<const jobs::JobStore*, std::pair<std::weak_ptr<jobs::JobStore>, std::shared_ptr<JobAdmission>>>
        by_store;
    std::lock_guard lock(mutex);
    // Entries of stores that are gone are dropped before the lookup: a new store may be allocated
    // at the same address and must not inherit the old one's admission.
    std::erase_if(by_store, [](const auto& e) { return e.second.first.expired(); });
    auto& entry = by_store[state.jobs.get()];
    if (!entry.second) entry = {state.jobs, std::make_shared<JobAdmission>(default_max_jobs)};
    return entry.second;
}

http::Reply too_many_jobs_reply() {
    http::Reply r = http::error_json_reply(503, too_many_jobs_text);
    r.headers.emplace_back("retry-after", "5");
    return r;
}

http::Reply too_many_uploads_reply() {
    http::Reply r = http::error_json_reply(503, "too many uploads in progress; retry later");
    r.headers.emplace_back("retry-after", "5");
    return r;
}

http::Reply job_created_reply(const jobs::JobId& id, const std::optional<std::string>& preview_url, bool download) {
    nlohmann::json j = nlohmann::json::object();
    j["job_id"] = id;
    j["status_url"] = "/api/v1/jobs/" + id;
    j["events_url"] = "/api/v1/jobs/" + id + "/events";
    if (preview_url) j["preview_url"] = *preview_url;
    if (download) j["download_url"] = "/download/" + id;
    // With the replace handler, text that is not valid UTF-8 gets replacement characters; the
    // default handler would throw.
    return http::json_reply(202, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool loopback_client(const http::Request& request) {
    // Goes by the connection's peer, not by request.client, which the limits above count by.
    return platform::is_loopback_address(request.peer.address().to_string());
}

// --- Job folders and names -------------------------------------------------------

NewJobDir create_job_dir(const std::filesystem::path& work_dir) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        NewJobDir dir{jobs::new_job_id(), {}};
        dir.path = work_dir / dir.id;
        // mkdir both tests for the name and takes it in one step, so two requests cannot share a
        // folder. Only a name already in use is worth another id; other errors end the attempts at
        // once.
        if (::mkdir(dir.path.c_str(), 0700) == 0) return dir;
        if (errno != EEXIST) throw Error(platform::os_error_text(errno));
    }
    throw Error(platform::os_error_text(EEXIST));
}

namespace {

// The longest file name a file system takes, and the longest extension
// that a name cut to fit keeps.
constexpr std::size_t kMaxStoredNameBytes = 255;
constexpr std::size_t kMaxKeptExtensionBytes = 16;

}  // namespace

std::string upload_file_name(std::optional<std::string_view> client_name) {
    constexpr std::string_view fallback = "input.pptx";
    std::string_view name = client_name ? *client_name : fallback;
    // Read as a Windows path: "/" and "\" separate, a drive prefix belongs
    // to no component.
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        name.remove_prefix(2);
    // Ends as the last component that is neither empty nor ".": "C:\decks\q3.pptx" gives
    // "q3.pptx", and "decks/." gives "decks".
    std::string_view last;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t sep = name.find_first_of("/\\", start);
        if (sep == std::string_view::npos) sep = name.size();
        const std::string_view comp = name.substr(start, sep - start);
        if (!comp.empty() && comp != ".") last = comp;
        start = sep + 1;
    }
    if (last.empty() || last == "..") return std::string(fallback);
    // Stored and later offered for download: valid text without control
    // characters, cut at a character boundary to fit a file name, its
    // extension kept where it is short.
    std::string stored = text::stored_name(last);
    if (stored.size() > kMaxStoredNameBytes) {
        const std::size_t dot = stored.rfind('.');
        // The dot counts towards the 16 bytes, so ".pptx" is 5 and is kept. A longer ending, or a
        // dot in first place, is treated as part of the stem and may be cut.
        const bool keep_extension = dot != std::string::npos && dot > 0 && stored.size() - dot <= kMaxKeptExtensionBytes;
        const std::string_view stem = std::string_view(stored).substr(0, keep_extension ? dot : stored.size());
        const std::string_view extension = keep_extension ? std::string_view(stored).substr(dot) : std::string_view();
        stored = fs::fit_name(stem, extension, kMaxStoredNameBytes);
    }
    // Checked last, on the name as it will be stored, so that one which only becomes reserved
    // through the cleaning or cutting above is caught too.
    if (stored == "published" || stored == "output.pdf" || stored.starts_with(".pdf_work")) return std::string(fallback);
    return stored;
}

std::string deck_stem(std::optional<std::string_view> file_name) {
    if (!file_name || file_name->empty()) return "presentation";
    const std::size_t dot = file_name->rfind('.');
    // Only the last ending goes: "talk.v2.pptx" gives "talk.v2", while ".pptx" is returned whole
    // rather than as an empty stem.
    if (dot == std::string_view::npos || dot == 0) return std::string(*file_name);
    return std::string(file_name->substr(0, dot));
}

std::optional<std::string> parse_theme(std::string_view t) {
    if (t == "dark" || t == "light" || t == "cinema") return std::string(t);
    return std::nullopt;
}

std::optional<convert::VideoFormat> parse_video_format(std::string_view t) {
    // Matching is exact and in lower case: "avc" is accepted, "AVC" is not.
    if (t == "mp4" || t == "avc" || t == "h264" || t == "h.264") return convert::VideoFormat::mp4;
    if (t == "hevc" || t == "h265" || t == "h.265") return convert::VideoFormat::hevc;
    if (t == "webm") return convert::VideoFormat::webm;
    return std::nullopt;
}

std::optional<bool> parse_hevc_choice(std::string_view t) {
    const auto format = parse_video_format(t);
    // None means the text is no answer to this choice, which callers must keep apart from false:
    // "h264" gives false, "h265" true, and "webm" or an unknown word none.
    if (!format || *format == convert::VideoFormat::webm) return std::nullopt;
    return *format == convert::VideoFormat::hevc;
}

}  // namespace tevlo::server::api
