#pragma once
// The job API that remote clients use: the four upload routes, job status and
// events, downloads of results, the cloud compile stub; and the admission cap
// on queued plus running jobs that every job-creating route shares.
#include <utility>

#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "server/http/reply.hpp"
#include "server/http/request.hpp"
#include "server/http/router.hpp"
#include "server/http/static_files.hpp"
#include "convert/player_options.hpp"
#include "server/jobs/state.hpp"

namespace tevlo::server::api {

inline constexpr std::size_t default_max_jobs = 64;

// Upload bodies that may stream at once: this many per job of the cap, and
// never fewer than `min_bodies_in_flight`.
inline constexpr std::size_t bodies_per_job = 4;
inline constexpr std::size_t min_bodies_in_flight = 16;

// Counts the jobs that are queued or running, plus the creations in
// progress, against a cap, each under the client address that asked for it
// (http::Request::client). A job counts only once its upload has been read
// whole: bodies still streaming count against a second, larger cap of their
// own, so that clients that send slowly hold no job slot. Both caps are
// shared by one rule: an address is not refused while another holds more
// than it does. One per server (shared by every copy of its state);
// thread-safe.
class JobAdmission {
public:
    explicit JobAdmission(std::size_t max_jobs) { set_max_jobs(max_jobs); }

    // A slot for one creation. The slot is given back when the ticket is
    // dropped unless commit() names the job registered with it.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), client_(std::move(other.client_)) {}
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();
        void commit(const jobs::JobId& id);

    private:
        friend class JobAdmission;
        Ticket(JobAdmission* owner, std::string client) : owner_(owner), client_(std::move(client)) {}
        JobAdmission* owner_ = nullptr;
        std::string client_;
    };
    // A slot for a creation asked for by `client`. At the cap the address
    // that holds the most jobs (more than `client` does) gives one up: its
    // newest job still waiting for an execution slot fails with
    // `made_room_text` and leaves the queue. None when no such job exists.
    std::optional<Ticket> try_admit(jobs::JobStore& store, const std::string& client);
    // True when a creation by `client` would be refused now (nothing is
    // taken or ended): lets an upload be refused before its body is sent.
    bool refuses(const jobs::JobStore& store, const std::string& client);

private:
    struct Body {
        std::string client;  // http::Request::client
        std::shared_ptr<http::BodyHandle> handle;
        bool cut = false;  // told to stop; its place is as good as free
    };

public:
    // A place for one upload body while it streams, given back when dropped.
    class BodySlot {
    public:
        BodySlot() = default;
        BodySlot(BodySlot&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}
        BodySlot& operator=(BodySlot&&) = delete;
        ~BodySlot();

    private:
        friend class JobAdmission;
        BodySlot(JobAdmission* owner, std::list<Body>::iterator entry) : owner_(owner), entry_(entry) {}
        JobAdmission* owner_ = nullptr;
        std::list<Body>::iterator entry_;
    };
    // A place for the body of `request`. When `max_bodies()` bodies already
    // stream, the slowest body of the client address that streams the most
    // (more than the request's own address) is cut to make room (told so
    // with 503); none when the request's address already streams the most.
    std::optional<BodySlot> try_begin_body(http::Request& request);

    std::size_t max_jobs() const { return max_jobs_; }
    std::size_t max_bodies() const { return max_bodies_; }
    // Sets the job cap (0 is taken as 1) and the body cap that goes with it.
    void set_max_jobs(std::size_t n);

private:
    struct LiveJob {
        jobs::JobId id;
        std::string client;
    };
    // With the lock held: forgets the jobs that have ended; true when no
    // creation fits.
    bool full_locked(const jobs::JobStore& store);
    // With the lock held: the jobs that may make room for a creation by
    // `client`, those of the address that holds the most first, newest
    // first within an address's share; only addresses that hold more than
    // `client` give up jobs.
    std::vector<std::vector<LiveJob>::iterator> room_makers(const std::string& client);
    // With the lock held: a creation in progress of `client` has ended.
    void drop_pending_locked(const std::string& client);

    std::mutex mutex_;
    std::size_t max_jobs_ = 1;
    std::size_t max_bodies_ = min_bodies_in_flight;
    // With the lock held: the slowest body of the client that streams the
    // most bodies, more than `client` does; the end when there is none.
    std::list<Body>::iterator body_to_cut(const std::string& client);

    std::size_t pending_ = 0;
    std::unordered_map<std::string, std::size_t> pending_of_;  // by client
    std::list<Body> bodies_;
    std::size_t cut_ = 0;  // bodies told to stop, still listed
    std::vector<LiveJob> live_;  // oldest first
};

// The error of a creation refused at the job cap, and of a job ended to
// make room for another client's.
inline constexpr const char* too_many_jobs_text = "too many jobs queued or running; retry later";
inline constexpr const char* made_room_text =
    "cancelled to make room for another client: too many jobs queued or running; retry later";

// The admission of the server that owns `state`'s job store (made on first
// use with the default cap).
std::shared_ptr<JobAdmission> job_admission(const jobs::ServerState& state);

// The 503 answers when the job cap, or the cap on bodies in flight, is reached.
http::Reply too_many_jobs_reply();
http::Reply too_many_uploads_reply();

// The 202 answer of a route that created job `id`: its status and events
// URLs, then `preview_url` when given and "/download/{id}" when `download`.
http::Reply job_created_reply(const jobs::JobId& id, const std::optional<std::string>& preview_url, bool download);

// True when the request came from a loopback peer (127.0.0.0/8, ::1, or
// 127.x mapped into IPv6); only such a client may aim a webhook at loopback.
bool loopback_client(const http::Request& request);

// A new job folder in `work_dir`, created exclusively with mode 0700 (a new
// id is drawn when the name is taken). Throws tevlo::Error carrying the
// system error text.
struct NewJobDir {
    jobs::JobId id;
    std::filesystem::path path;
};
NewJobDir create_job_dir(const std::filesystem::path& work_dir);

// The stored name of an uploaded deck: the last component of the client's
// name read as a Windows path, as valid UTF-8 with every control character
// (NUL included) replaced by U+FFFD, cut at a character boundary to 255
// bytes (a short extension kept); "input.pptx" for none, "..", an empty
// name, or one a job writes itself ("published", "output.pdf", ".pdf_work…").
std::string upload_file_name(std::optional<std::string_view> client_name);
// The stem used to name outputs ("presentation" for none).
std::string deck_stem(std::optional<std::string_view> file_name);

std::optional<std::string> parse_theme(std::string_view text);
std::optional<convert::VideoFormat> parse_video_format(std::string_view text);
std::optional<bool> parse_hevc_choice(std::string_view text);  // the new use_hevc

// Content-Disposition of downloads, the ASCII fallback and the encoded name.
using http::attachment_disposition;

// Adds the job API's routes; every handler works on its own copy of `state`.
void add_job_routes(http::Router& router, const jobs::ServerState& state);

// The handlers themselves, for callers that route them differently.
boost::asio::awaitable<http::Reply> handle_convert_upload(http::Request& request, jobs::ServerState state);
boost::asio::awaitable<http::Reply> handle_compress_upload(http::Request& request, jobs::ServerState state);
boost::asio::awaitable<http::Reply> handle_pdf_upload(http::Request& request, jobs::ServerState state);
boost::asio::awaitable<http::Reply> handle_process_upload(http::Request& request, jobs::ServerState state);
http::Reply handle_job_status(const http::Request& request, const jobs::ServerState& state);
http::Reply handle_job_events(const http::Request& request, const jobs::ServerState& state);
http::Reply handle_download_main(const http::Request& request, const jobs::ServerState& state);
http::Reply handle_download_kind(const http::Request& request, const jobs::ServerState& state);
http::Reply handle_cloud_compile_stub(const http::Request& request);
// The read-only tree of job folders under "/preview".
http::Reply handle_preview(const http::Request& request, const jobs::ServerState& state);

// The main artefact of a job.
struct ResolvedArtifact {
    std::filesystem::path path;
    std::string download_name;
    std::string content_type;
    // The file the job put at `path`, when known.
    std::optional<jobs::WrittenFile> written;
};
struct ArtifactFailure {
    unsigned status;
    std::string text;
};
std::variant<ResolvedArtifact, ArtifactFailure> resolve_main_artifact(const jobs::ServerState& state,
                                                                     const jobs::JobId& id);

// A copy of the first output of kind `kind` ("html", "pdf", "pptx") of job
// `id`; none when the job or such an output is missing.
std::optional<jobs::OutputEntry> find_output(const jobs::ServerState& state, const jobs::JobId& id,
                                             std::string_view kind);

}  // namespace tevlo::server::api
