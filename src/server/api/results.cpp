// Following and fetching jobs: status, events, downloads, the preview tree;
// and the cloud compile stub.
#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/result_file.hpp"
#include "server/api/job_api.hpp"
#include "server/http/multipart.hpp"
#include "server/jobs/events.hpp"
#include "server/jobs/record.hpp"
#include "server/jobs/store.hpp"

namespace tevlo::server::api {

namespace {

namespace asio = boost::asio;
using http::Reply;
using http::Request;

constexpr std::string_view pptx_type = "application/vnd.openxmlformats-officedocument.presentationml.presentation";
constexpr std::string_view html_type = "text/html; charset=utf-8";
constexpr std::string_view pdf_type = "application/pdf";

class JobEventSource final : public http::EventSource {
public:
    explicit JobEventSource(jobs::JobEventStreamState state) : state_(std::move(state)) {}
    asio::awaitable<std::optional<std::string>> next() override {
        auto event = co_await jobs::next_job_event(state_);
        if (!event) co_return std::nullopt;
        std::string chunk;
        chunk.reserve(event->data->size() + 32);
        chunk += "event: progress\ndata: ";
        chunk += *event->data;
        chunk += "\n\n";
        co_return chunk;
    }

private:
    jobs::JobEventStreamState state_;
};

// A job id that can name a folder of its own directly in the work folder.
bool is_job_folder_name(std::string_view id) {
    return !id.empty() && id != "." && id != ".." &&
           id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A real folder, not a link to one.
bool is_job_folder(const std::filesystem::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The components of `path` after those of `folder` (both absolute and
// normal; an empty last component, a trailing "/", counts for nothing);
// none unless `path` lies strictly below `folder`.
std::optional<std::filesystem::path> below_folder(const std::filesystem::path& path,
                                                  const std::filesystem::path& folder) {
    auto p = path.begin();
    for (const auto& part : folder) {
        if (part.empty()) continue;
        if (p == path.end() || *p != part) return std::nullopt;
        ++p;
    }
    std::filesystem::path rest;
    for (; p != path.end(); ++p)
        if (!p->empty()) rest /= *p;
    if (rest.empty()) return std::nullopt;
    return rest;
}

std::filesystem::path absolute_normal(const std::filesystem::path& p) {
    std::error_code ec;
    const auto a = std::filesystem::absolute(p, ec);
    return (ec ? p : a).lexically_normal();
}

// Whether `path` names a result still being written (its last name).
bool names_result_temp(const std::filesystem::path& path) {
    return fs::is_result_temp_name(path.filename().native());
}

// A job's file as the download routes send it. What lies in the job's own
// folder is opened from that folder with no link followed, so nothing
// outside it is reached. The work folder's other entries (its own files,
// other jobs' folders) are never sent, nor is a result still being written.
// A file elsewhere on disk is one that the local client of a path job chose
// as its output; it is sent when it is no link, its folder lies outside the
// work folder, and it is still the file the job wrote (`written`): a file
// put at that name later, a link to another file included, is not.
std::optional<http::FileSlice> open_job_file(const jobs::ServerState& state, const jobs::JobId& id,
                                             const std::filesystem::path& recorded,
                                             const std::optional<jobs::WrittenFile>& written) {
    if (!is_job_folder_name(id)) return std::nullopt;
    const auto work = absolute_normal(state.work_dir);
    const auto file = absolute_normal(recorded);
    if (names_result_temp(file)) return std::nullopt;
    if (auto inner = below_folder(file, work / id)) return http::open_file_below(work / id, *inner);
    if (below_folder(file, work)) return std::nullopt;
    const auto real_work = http::real_path(work);
    const auto real_folder = http::real_path(file.parent_path());
    if (!written || !real_work || !real_folder || *real_folder == *real_work ||
        below_folder(*real_folder, *real_work))
        return std::nullopt;
    auto slice = http::open_regular_file(file, false);
    struct stat st {};
    if (!slice || ::fstat(slice->file->fd(), &st) != 0 ||
        jobs::WrittenFile{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} != *written)
        return std::nullopt;
    return slice;
}

Reply file_download(const jobs::ServerState& state, const jobs::JobId& id, const std::filesystem::path& path,
                    const std::optional<jobs::WrittenFile>& written, std::string_view content_type,
                    std::string_view name, std::string_view missing_text) {
    auto file = open_job_file(state, id, path, written);
    if (!file) return http::text_reply(404, std::string(missing_text));
    Reply r;
    r.file = std::move(file);
    r.headers.emplace_back("content-type", std::string(content_type));
    r.headers.emplace_back("content-disposition", http::attachment_disposition(name));
    return r;
}

// Whether a "/preview" path below a job's folder (percent-encoded, "/" or
// "\\" between names) leads to a result still being written: by one of its
// names, or through a link.
bool previews_result_temp(const std::filesystem::path& job_folder, std::string_view below) {
    const auto decoded = http::percent_decode(below);
    if (!decoded) return false;  // the tree refuses it
    std::string joined;
    std::size_t start = 0;
    while (start <= decoded->size()) {
        std::size_t sep = decoded->find_first_of("/\\", start);
        if (sep == std::string::npos) sep = decoded->size();
        const std::string_view name(decoded->data() + start, sep - start);
        if (fs::is_result_temp_name(name)) return true;
        if (!name.empty()) joined += "/" + std::string(name);
        start = sep + 1;
    }
    const auto real = http::real_path(job_folder.string() + joined);
    return real && names_result_temp(*real);
}

}  // namespace

Reply handle_job_status(const Request& request, const jobs::ServerState& state) {
    auto text = state.jobs->status_json(std::string(request.param("id")));
    if (!text) return http::error_json_reply(404, "job not found");
    return http::json_reply(200, std::move(*text));
}

Reply handle_job_events(const Request& request, const jobs::ServerState& state) {
    Reply r;
    r.headers.emplace_back("content-type", "text/event-stream");
    r.headers.emplace_back("cache-control", "no-cache");
    r.events = std::make_shared<JobEventSource>(jobs::open_job_event_stream(state, std::string(request.param("id"))));
    r.keep_alive = std::chrono::seconds(10);
    return r;
}

std::variant<ResolvedArtifact, ArtifactFailure> resolve_main_artifact(const jobs::ServerState& state,
                                                                     const jobs::JobId& id) {
    std::variant<ResolvedArtifact, ArtifactFailure> out = ArtifactFailure{404, "Job not found"};
    state.jobs->read(id, [&](const jobs::JobRecord& r) {
        if (r.state != jobs::JobState::done) {
            out = ArtifactFailure{400, "Artifact is not ready yet"};
            return;
        }
        switch (r.job_type) {
        case jobs::JobKind::pdf:
            out = ResolvedArtifact{r.output_dir, r.output_name.value_or("tevlo-" + id + ".pdf"), std::string(pdf_type),
                                   r.written};
            return;
        case jobs::JobKind::compress:
            out = ResolvedArtifact{r.output_dir, r.output_name.value_or("tevlo-" + id + "_压缩版.pptx"),
                                   std::string(pptx_type), r.written};
            return;
        default:
            if (!r.single_file) {
                out = ArtifactFailure{400, "Single-file HTML is not available for this job"};
                return;
            }
            out = ResolvedArtifact{std::filesystem::path(r.output_dir) / "index.html",
                                   r.output_name.value_or("tevlo-" + id + ".html"), std::string(html_type), r.written};
        }
    });
    return out;
}

std::optional<jobs::OutputEntry> find_output(const jobs::ServerState& state, const jobs::JobId& id,
                                             std::string_view kind) {
    std::optional<jobs::OutputEntry> found;
    state.jobs->read(id, [&](const jobs::JobRecord& r) {
        for (const auto& o : r.outputs) {
            if (o.kind == kind) {
                found = jobs::clone_output_entry(o);
                return;
            }
        }
    });
    return found;
}

Reply handle_download_main(const Request& request, const jobs::ServerState& state) {
    auto resolved = resolve_main_artifact(state, std::string(request.param("id")));
    if (auto* failure = std::get_if<ArtifactFailure>(&resolved)) return http::text_reply(failure->status, failure->text);
    const auto& a = std::get<ResolvedArtifact>(resolved);
    return file_download(state, std::string(request.param("id")), a.path, a.written, a.content_type, a.download_name,
                         "Artifact file not found");
}

Reply handle_download_kind(const Request& request, const jobs::ServerState& state) {
    const std::string id(request.param("id"));
    const std::string kind(request.param("kind"));
    const auto entry = find_output(state, id, kind);
    if (!entry) return http::text_reply(404, "Output artifact not found");
    const std::string_view type = kind == "pdf" ? pdf_type : kind == "pptx" ? pptx_type : html_type;
    // An output outside the job's folder is sent only as the file the job wrote.
    std::optional<jobs::WrittenFile> written;
    state.jobs->read(id, [&](const jobs::JobRecord& r) { written = r.written; });
    return file_download(state, id, entry->file_path, written, type, entry->file_name, "Artifact file missing");
}

Reply handle_cloud_compile_stub(const Request& request) {
    if (!http::form_data_boundary(request.header("content-type").value_or("")))
        return http::text_reply(400, std::string(http::invalid_boundary_text));
    return http::error_json_reply(501, "Thin-client binary does not host the cloud compile engine");
}

Reply handle_preview(const Request& request, const jobs::ServerState& state) {
    // Other methods are answered by the tree itself (405), whatever the path.
    if (request.method != "GET" && request.method != "HEAD") return http::serve_static_tree(request, {});
    // Only the folders of jobs that this server holds are served: nothing of
    // the work folder itself, nothing of folders no job owns (an earlier
    // run's, say).
    std::string_view rest = request.mount_path;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const std::size_t slash = rest.find('/');
    const auto id = http::percent_decode(rest.substr(0, slash));
    Reply r = http::empty_reply(404);
    const std::string_view below = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (id && is_job_folder_name(*id) && state.jobs->contains(*id) && is_job_folder(state.work_dir / *id) &&
        !previews_result_temp(state.work_dir / *id, below)) {
        Request inner = request;
        inner.mount_path = std::string(below);
        http::StaticTreeOptions options;
        options.root = state.work_dir / *id;
        // Only what the job wrote itself is shown in the browser; anything
        // else in its folder (an uploaded deck named x.html, say) is a
        // download.
        options.inline_allowed = [&state, &id](const std::string& real, std::string_view below_root) {
            if (below_root.starts_with("published/") || below_root == "output.pdf") return true;
            // The paths are copied out under the store's lock and resolved after it.
            std::vector<std::string> written;
            state.jobs->read(*id, [&](const jobs::JobRecord& record) {
                for (const auto& o : record.outputs) written.push_back(o.file_path);
                if (record.job_type == jobs::JobKind::pdf || record.job_type == jobs::JobKind::compress)
                    written.push_back(record.output_dir);
            });
            return std::ranges::any_of(written, [&](const std::string& p) { return http::real_path(p) == real; });
        };
        r = http::serve_static_tree(inner, options);
    }
    r.headers.emplace_back("x-content-type-options", "nosniff");
    return r;
}

void add_job_routes(http::Router& router, const jobs::ServerState& state) {
    using http::Method;
    auto upload = [&](std::string_view path, asio::awaitable<Reply> (*fn)(Request&, jobs::ServerState)) {
        router.add(Method::post, path,
                   [state, fn](Request& r) -> asio::awaitable<Reply> { return fn(r, jobs::clone_server_state(state)); });
    };
    auto sync = [&](Method m, std::string_view path, Reply (*fn)(const Request&, const jobs::ServerState&)) {
        router.add(m, path, [state, fn](Request& r) -> asio::awaitable<Reply> { co_return fn(r, state); });
    };
    router.add(Method::post, "/api/v1/cloud/compile",
               [](Request& r) -> asio::awaitable<Reply> { co_return handle_cloud_compile_stub(r); });
    upload("/api/v1/process", handle_process_upload);
    upload("/api/v1/convert", handle_convert_upload);
    upload("/api/v1/compress", handle_compress_upload);
    upload("/api/v1/pdf", handle_pdf_upload);
    sync(Method::get, "/api/v1/jobs/{id}", handle_job_status);
    sync(Method::get, "/api/v1/jobs/{id}/events", handle_job_events);
    sync(Method::get, "/download/{id}/{kind}", handle_download_kind);
    sync(Method::get, "/download/{id}", handle_download_main);
    router.mount("/preview", [state](Request& r) -> asio::awaitable<Reply> { co_return handle_preview(r, state); });
}

}  // namespace tevlo::server::api
