// The four upload routes: the deck streams to disk part by part, the other
// parts are short texts matched against the route's fields.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "compress/compress.hpp"
#include "compress/deck_kind.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "platform/downloads.hpp"
#include "server/api/job_api.hpp"
#include "server/http/multipart.hpp"
#include "server/jobs/bodies.hpp"
#include "server/jobs/starters.hpp"

namespace tevlo::server::api {

namespace {

namespace asio = boost::asio;
using http::Reply;
using http::Request;

// Both a failed read of the deck part and a body that fails in the form loop answer 400 with this
// text.
constexpr std::string_view parse_error_text = "Error parsing `multipart/form-data` request";
// The largest text value kept, in bytes. A part of 65537 bytes comes back from read_text as
// nullopt, but is still read to its delimiter, so the next part can follow.
constexpr std::size_t text_part_cap = 64 * 1024;
constexpr std::size_t write_buffer_size = 256 * 1024;

// Exact and case-sensitive: "True", "on" and an empty text all count as false, so a field whose
// default is true is switched off by them.
bool strict_flag(std::string_view t) { return t == "1" || t == "true"; }
// The opposite default: whatever is not exactly "0" or "false" counts as true, even an empty text.
bool lenient_flag(std::string_view t) { return !(t == "0" || t == "false"); }
// An empty text leaves the slot as it was, so it does not clear a value set by an earlier part.
void optional_text(std::optional<std::string>& slot, std::string t) {
    if (!t.empty()) slot = std::move(t);
}

// The player options that the convert and process forms share.
struct PlayerFields {
    convert::VideoFormat video_format = convert::VideoFormat::hevc;
    std::string theme = "dark";
    bool single_file = true;
    bool scorm = false;
    bool disable_media_download = true;
    std::optional<std::string> watermark, webhook_url;

    // False when `name` is none of these fields.
    bool apply(std::string_view name, std::string& v) {
        if (name == "video_format") {
            // A value the parser does not accept keeps the current choice instead of failing the
            // form; the theme below works the same way.
            if (auto x = parse_video_format(v)) video_format = *x;
        } else if (name == "theme") {
            if (auto x = parse_theme(v)) theme = *x;
        } else if (name == "single_file") {
            single_file = strict_flag(v);
        } else if (name == "scorm") {
            scorm = strict_flag(v);
        } else if (name == "disable_media_download") {
            disable_media_download = lenient_flag(v);
        } else if (name == "watermark") {
            // `v` is moved from only when the name matches; after a false return the caller's text
            // is intact.
            optional_text(watermark, std::move(v));
        } else if (name == "webhook_url") {
            optional_text(webhook_url, std::move(v));
        } else {
            return false;
        }
        return true;
    }
};

// Streams the current part into a new file at `path` (never through a
// link), writing straight from the reader's buffer in pieces of up to
// 256 KiB.
asio::awaitable<std::optional<Reply>> save_upload_field(http::MultipartReader& reader,
                                                       const std::filesystem::path& path) {
    // O_TRUNC lets a later "file" part of the same name replace the earlier bytes. O_NOFOLLOW
    // checks only the last component of the path, so the folders above it are followed as usual.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) co_return http::error_json_reply(500, platform::os_error_text(errno));
    http::FileHandle file(fd);
    while (true) {
        std::span<const char> piece;
        bool read_failed = false;
        try {
            // Any exception here refuses the upload, even a malformed form that read_upload_form
            // would tolerate between parts: otherwise a deck cut off halfway would be taken for a
            // whole one.
            piece = co_await reader.read_view(write_buffer_size);
        } catch (const std::exception&) {
            read_failed = true;
        }
        if (read_failed) co_return http::error_json_reply(400, parse_error_text);
        // An empty piece means the reader has consumed the part's delimiter, so next_part can go
        // on from there. A part without any bytes leaves an empty file and still counts as saved.
        if (piece.empty()) break;
        std::size_t off = 0;
        // write may take fewer bytes than asked: if it takes 100000 of 262144, `off` becomes
        // 100000 and the next call asks for 162144. The piece lies in the reader's own buffer,
        // which the next read may shift, so it must be written out in full first.
        while (off < piece.size()) {
            const ssize_t n = ::write(fd, piece.data() + off, piece.size() - off);
            if (n < 0) {
                if (errno == EINTR) continue;
                co_return http::error_json_reply(500, platform::os_error_text(errno));
            }
            off += static_cast<std::size_t>(n);
        }
    }
    co_return std::nullopt;
}

using FieldHandler = std::function<void(std::string_view name, std::string value)>;

// `deck` and `deck_name` are set together, and only after the file is completely written. When
// `failure` is set it takes precedence, even if a deck was saved before it.
struct FormResult {
    std::optional<std::filesystem::path> deck;
    std::optional<std::string> deck_name;
    std::optional<Reply> failure;
};

// The form loop shared by the upload routes.
asio::awaitable<FormResult> read_upload_form(Request& request, const std::string& boundary,
                                             const std::filesystem::path& job_dir, const FieldHandler& on_field) {
    FormResult result;
    http::MultipartReader reader(*request.body, boundary);
    bool body_failed = false;
    while (true) {
        // Declared outside the try so that a throw leaves it empty: the end of the form, a failed
        // body and a malformed form all leave the loop through the same test, and only
        // `body_failed` tells them apart.
        std::optional<http::PartInfo> part;
        try {
            part = co_await reader.next_part();
        } catch (const http::BodyError&) {
            body_failed = true;
        } catch (const std::exception&) {
            // A malformed form ends the loop; what was read so far counts.
        }
        if (!part) break;
        if (part->name == "file") {
            const std::string name = upload_file_name(part->filename);
            const std::filesystem::path path = job_dir / name;
            // A failed save ends the form at once; the parts after it are not read.
            if (auto failure = co_await save_upload_field(reader, path)) {
                result.failure = std::move(failure);
                co_return result;
            }
            // With several "file" parts the last one becomes the deck. An earlier one under
            // another name stays in the job folder but is no longer referred to.
            result.deck = path;
            result.deck_name = name;
            continue;
        }
        std::optional<std::string> bytes;
        try {
            bytes = co_await reader.read_text(text_part_cap);
        } catch (const http::BodyError&) {
            body_failed = true;
            break;
        } catch (const std::exception&) {
            // Only this text is lost: the deck and the fields read before it still count, and no
            // failure is set.
            break;
        }
        if (!bytes) continue;  // over the cap: unreadable, skipped
        // Trimming comes before the handler compares, so " true " passes strict_flag. The name
        // points into `part`, which lasts for this round only; a handler that keeps it must copy
        // it.
        on_field(part->name, text::trim_unicode_space(http::decode_part_text(*bytes, part->content_type)));
    }
    // A body cut short (or stalled, or over the limit) creates no job.
    if (body_failed) result.failure = http::error_json_reply(400, parse_error_text);
    co_return result;
}

// The steps every upload route shares: boundary, a place for the body,
// job folder, form, the route's own `check` of the form, admission; then
// `finish` starts the job. Any answer but 202 removes the job folder. A job
// counts against the job cap only once its body is in: a client that sends
// slowly holds a place among the bodies in flight (bounded apart, and cut
// off by the connection's minimum rate), never a job slot. Admission comes
// last, as it may end another client's job to make room.
using Finish = std::function<Reply(const NewJobDir& dir, const FormResult& form, JobAdmission::Ticket& ticket)>;
using Check = std::function<std::optional<Reply>()>;

// The callbacks are held by reference across suspensions. The handlers await this call in the same
// expression that creates the std::function temporaries; starting it detached would leave those
// references dangling.
asio::awaitable<Reply> upload_route(Request& request, const jobs::ServerState& state, const FieldHandler& on_field,
                                    const Finish& finish, const Check& check = {}) {
    // A missing header becomes an empty text, which is not "multipart/form-data" and so ends in
    // the same 400 as a bad boundary.
    auto boundary = http::form_data_boundary(request.header("content-type").value_or(""));
    if (!boundary) co_return http::text_reply(400, std::string(http::invalid_boundary_text));
    auto admission = job_admission(state);
    // Jobs alone fill the cap and none would make room for this client's:
    // refuse before the client sends its body.
    if (admission->refuses(*state.jobs, request.client)) co_return too_many_jobs_reply();
    auto body_slot = admission->try_begin_body(request);
    if (!body_slot) co_return too_many_uploads_reply();
    NewJobDir dir;
    try {
        dir = create_job_dir(state.work_dir);
    } catch (const Error& e) {
        co_return http::error_json_reply(500, e.message());
    }
    FormResult form = co_await read_upload_form(request, *boundary, dir.path, on_field);
    // The body is in, so its place is given back before the checks and the job's start rather than
    // at the end of the request.
    body_slot.reset();
    Reply reply;
    // The first branch that applies gives the reply: a form with neither a deck nor an output
    // format is told about the missing file. `finish` runs only in the branch where `deck` is set
    // and a ticket is held, so it may dereference `form.deck`.
    if (form.failure) reply = std::move(*form.failure);
    else if (!form.deck) reply = http::error_json_reply(400, "missing 'file' field");
    else if (auto refusal = check ? check() : std::nullopt) reply = std::move(*refusal);
    else if (auto ticket = admission->try_admit(*state.jobs, request.client)) reply = finish(dir, form, *ticket);
    else reply = too_many_jobs_reply();
    // A 202 from `finish` means a job now works in this folder, so it must stay. A removal error
    // goes into `ec` and is dropped, leaving the reply as it was.
    if (reply.status != 202) {
        std::error_code ec;
        std::filesystem::remove_all(dir.path, ec);
    }
    co_return reply;
}

}  // namespace

// `state` is taken by value so that the coroutine's frame keeps its own copy; `request` is a
// reference and must outlive the whole upload.
asio::awaitable<Reply> handle_convert_upload(Request& request, jobs::ServerState state) {
    PlayerFields f;
    // The result of apply is ignored, so unknown field names are skipped without an error.
    auto on_field = [&](std::string_view name, std::string v) { f.apply(name, v); };
    co_return co_await upload_route(request, state, on_field, [&](const NewJobDir& dir, const FormResult& form,
                                                                  JobAdmission::Ticket& ticket) {
        const auto id = jobs::start_convert_job(jobs::clone_server_state(state), dir.id, *form.deck,
                                                dir.path / "published", f.video_format, f.theme, f.single_file,
                                                f.scorm, f.disable_media_download, f.watermark, f.webhook_url,
                                                loopback_client(request));
        // The ticket is committed after the start because it needs the new job's id.
        ticket.commit(id);
        // The "published" in this link must match the output folder passed to start_convert_job
        // above.
        return job_created_reply(id, "/preview/" + id + "/published/index.html", false);
    });
}

asio::awaitable<Reply> handle_compress_upload(Request& request, jobs::ServerState state) {
    compress::CompressOptions options;
    // These defaults hold for fields the client leaves out. A flag that is sent goes through
    // strict_flag, so "prune_orphans=yes" turns pruning off.
    options.preset = compress::CompressPreset::balanced;
    options.use_hevc = true;
    options.prune_orphans = true;
    options.deduplicate = true;
    std::optional<std::string> webhook_url;
    auto on_field = [&](std::string_view name, std::string v) {
        if (name == "preset") {
            options.preset = media::parse_preset(v);
        } else if (name == "video_format") {
            if (auto x = parse_hevc_choice(v)) options.use_hevc = *x;
        } else if (name == "prune_orphans") {
            options.prune_orphans = strict_flag(v);
        } else if (name == "deduplicate") {
            options.deduplicate = strict_flag(v);
        } else if (name == "webhook_url") {
            optional_text(webhook_url, std::move(v));
        }
    };
    co_return co_await upload_route(request, state, on_field, [&](const NewJobDir& dir, const FormResult& form,
                                                                  JobAdmission::Ticket& ticket) {
        const auto output = compress::slimmed_deck_path(dir.path, deck_stem(form.deck_name), "_压缩版", *form.deck);
        const auto id = jobs::start_compress_job(jobs::clone_server_state(state), dir.id, *form.deck, output, options,
                                                 webhook_url, loopback_client(request));
        ticket.commit(id);
        return job_created_reply(id, std::nullopt, true);
    });
}

asio::awaitable<Reply> handle_pdf_upload(Request& request, jobs::ServerState state) {
    bool compact = true;
    std::optional<std::string> watermark, webhook_url;
    auto on_field = [&](std::string_view name, std::string v) {
        if (name == "compact") compact = strict_flag(v);
        else if (name == "watermark") optional_text(watermark, std::move(v));
        else if (name == "webhook_url") optional_text(webhook_url, std::move(v));
    };
    co_return co_await upload_route(request, state, on_field, [&](const NewJobDir& dir, const FormResult& form,
                                                                  JobAdmission::Ticket& ticket) {
        // The file on disk has a fixed name, which the preview link below repeats; the deck's own
        // name goes only into the download name.
        const auto id = jobs::start_pdf_job(jobs::clone_server_state(state), dir.id, *form.deck,
                                            dir.path / "output.pdf",
                                            jobs::download_name(deck_stem(form.deck_name), ".pdf"), compact,
                                            watermark, webhook_url, loopback_client(request));
        ticket.commit(id);
        return job_created_reply(id, "/preview/" + id + "/output.pdf", true);
    });
}

asio::awaitable<Reply> handle_process_upload(Request& request, jobs::ServerState state) {
    PlayerFields f;
    bool out_pptx = true, out_html = true, out_pdf = true;
    compress::CompressPreset preset = compress::CompressPreset::balanced;
    auto on_field = [&](std::string_view name, std::string v) {
        if (name == "out_pptx") out_pptx = strict_flag(v);
        else if (name == "out_html") out_html = strict_flag(v);
        else if (name == "out_pdf") out_pdf = strict_flag(v);
        else if (name == "preset") preset = media::parse_preset(v);
        else f.apply(name, v);
    };
    // Runs after the whole form is read, as the flags may arrive in any order. Sending "0" for
    // out_pptx and out_html alone passes, because out_pdf keeps its default of true.
    auto check = [&]() -> std::optional<Reply> {
        if (!out_pptx && !out_html && !out_pdf) return http::error_json_reply(400, "请至少选择一种输出格式");
        return std::nullopt;
    };
    auto finish = [&](const NewJobDir& dir, const FormResult& form, JobAdmission::Ticket& ticket) {
        const auto id = jobs::start_process_job(jobs::clone_server_state(state), dir.id, *form.deck, dir.path,
                                                out_pptx, out_html, out_pdf, preset, f.video_format, f.theme,
                                                f.single_file, f.scorm, f.disable_media_download, f.watermark,
                                                f.webhook_url, loopback_client(request));
        ticket.commit(id);
        return job_created_reply(id, std::nullopt, false);
    };
    co_return co_await upload_route(request, state, on_field, finish, check);
}

}  // namespace tevlo::server::api
