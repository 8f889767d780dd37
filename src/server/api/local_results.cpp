#include "server/api/local_results.hpp"

#include <sys/stat.h>

#include <variant>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "platform/downloads.hpp"
#include "platform/os_text.hpp"
#include "platform/shell.hpp"
#include "server/api/job_api.hpp"
#include "server/jobs/runtime.hpp"

namespace tevlo::server::api {

namespace asio = boost::asio;

namespace {

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

using Outcome = platform::OpenResult::Outcome;

// What a save reply says of the file manager: `revealed` only when it showed
// the copy for sure, `reveal` the outcome ("shown", "starting" while the
// opener was still running at the end of the wait, "failed").
void put_reveal(nlohmann::json& j, Outcome revealed) {
    j["revealed"] = revealed == Outcome::opened;
    j["reveal"] = revealed == Outcome::opened ? "shown" : revealed == Outcome::starting ? "starting" : "failed";
}

// A copy made, and what the file manager did with it.
struct SavedCopy {
    std::filesystem::path path;
    Outcome revealed = Outcome::failed;
};

http::Reply save_reply(const SavedCopy& saved) {
    nlohmann::json j = nlohmann::json::object();
    j["ok"] = true;
    put_reveal(j, saved.revealed);
    j["saved_path"] = platform::lossy_utf8(saved.path);
    return http::json_reply(200, dump(j));
}

// Copies `source` into the download folder under a free name and shows it
// in the file manager; on the blocking pool. Throws tevlo::Error.
asio::awaitable<SavedCopy> save_into_downloads(const jobs::ServerState& state, const std::filesystem::path& source,
                                               const std::string& name) {
    // By reference: the caller's frame outlives the wait (g++ 12 mishandles
    // values moved from a coroutine's parameters into a lambda).
    co_return co_await jobs::run_blocking(state.blocking, [&] {
        const std::filesystem::path folder = platform::downloads_dir();
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);  // a failure shows in the copy
        SavedCopy out;
        out.path = platform::save_copy(source, folder, name);
        out.revealed = platform::reveal_in_explorer(out.path, platform::kOpenWait).outcome;
        return out;
    });
}

// The reply of an open route: "opened" once the opener has ended well,
// "starting" while it was still running at the end of the wait, else what
// went wrong with it.
http::Reply open_reply(const platform::OpenResult& opened) {
    switch (opened.outcome) {
        case Outcome::opened: return http::json_reply(200, R"({"ok":true,"state":"opened"})");
        case Outcome::starting: return http::json_reply(200, R"({"ok":true,"state":"starting"})");
        case Outcome::failed: break;
    }
    return http::error_json_reply(500, opened.error);
}

bool is_plain_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A result file may be opened only with the name a result of its kind has.
bool has_kind_name(const std::filesystem::path& p, std::string_view kind) {
    const std::string name = text::ascii_lower(p.filename().native());
    if (kind == "html") return name == "index.html";
    if (kind == "pdf") return name.size() > 4 && name.ends_with(".pdf");
    if (kind == "pptx") return name.size() > 5 && name.ends_with(".pptx");
    return false;
}

// True when `p`, links resolved, lies inside `folder`.
bool lies_inside(const std::filesystem::path& p, const std::filesystem::path& folder) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(p, ec);
    if (ec) return false;
    const auto root = std::filesystem::canonical(folder, ec);
    if (ec) return false;
    auto r = root.begin();
    auto i = real.begin();
    for (; r != root.end(); ++r, ++i)
        if (i == real.end() || *i != *r) return false;
    return i != real.end();
}

}  // namespace

asio::awaitable<http::Reply> handle_save_kind(http::Request& request, jobs::ServerState state) {
    const jobs::JobId id(request.param("id"));
    const auto entry = find_output(state, id, request.param("kind"));
    if (!entry) co_return http::error_json_reply(404, "Output not found");
    try {
        const std::filesystem::path source(entry->file_path);
        co_return save_reply(co_await save_into_downloads(state, source, entry->file_name));
    } catch (const Error& e) {
        co_return http::error_json_reply(500, e.message());
    }
}

asio::awaitable<http::Reply> handle_save_all(http::Request& request, jobs::ServerState state) {
    const jobs::JobId id(request.param("id"));
    std::string base;
    std::vector<jobs::OutputEntry> outputs;
    const bool found = state.jobs->read(id, [&](const jobs::JobRecord& record) {
        base = record.output_name.value_or("TevloPPT_" + record.id);
        for (const auto& o : record.outputs) outputs.push_back(jobs::clone_output_entry(o));
    });
    if (!found) co_return http::error_json_reply(404, "Job not found");
    if (outputs.empty()) co_return http::error_json_reply(400, "No outputs available");
    // The folder name never leads out of the download folder.
    for (char& c : base)
        if (c == '/' || c == '\0') c = '_';

    struct Saved {
        std::size_t count = 0;
        std::filesystem::path folder;
        Outcome revealed = Outcome::failed;
    };
    const Saved saved = co_await jobs::run_blocking(state.blocking, [&] {
        Saved out;
        const std::filesystem::path root = platform::downloads_dir();
        if (outputs.size() == 1) {
            std::error_code ec;
            std::filesystem::create_directories(root, ec);
            out.folder = root;
        } else {
            out.folder = platform::create_save_all_folder(root, base);
        }
        std::optional<std::filesystem::path> first;
        for (const auto& o : outputs) {
            try {
                auto target = platform::save_copy(o.file_path, out.folder, o.file_name);
                if (!first) first = target;
                ++out.count;
            } catch (const Error&) {
                // A copy that fails is left out of the count.
            }
        }
        if (first) out.revealed = platform::reveal_in_explorer(*first, platform::kOpenWait).outcome;
        return out;
    });
    nlohmann::json j = nlohmann::json::object();
    j["count"] = saved.count;
    j["folder"] = platform::lossy_utf8(saved.folder);
    j["ok"] = true;
    put_reveal(j, saved.revealed);
    co_return http::json_reply(200, dump(j));
}

asio::awaitable<http::Reply> handle_save_to_downloads(http::Request& request, jobs::ServerState state) {
    const jobs::JobId id(request.param("id"));
    auto resolved = resolve_main_artifact(state, id);
    if (auto* failure = std::get_if<ArtifactFailure>(&resolved))
        co_return http::error_json_reply(failure->status, failure->text);
    auto& artifact = std::get<ResolvedArtifact>(resolved);
    try {
        co_return save_reply(co_await save_into_downloads(state, artifact.path, artifact.download_name));
    } catch (const Error& e) {
        co_return http::error_json_reply(500, e.message());
    }
}

asio::awaitable<http::Reply> handle_open_kind(http::Request& request, jobs::ServerState state) {
    const jobs::JobId id(request.param("id"));
    const std::string kind(request.param("kind"));
    const auto entry = find_output(state, id, kind);
    if (!entry) co_return http::error_json_reply(404, "Not found");
    const std::filesystem::path path = entry->file_path;
    const std::filesystem::path job_dir = state.work_dir / id;
    const auto opened = co_await jobs::run_blocking(state.blocking, [&]() -> std::optional<platform::OpenResult> {
        if (!is_plain_file(path) || !has_kind_name(path, kind) || !lies_inside(path, job_dir)) return std::nullopt;
        return platform::open_with_shell(path.native(), platform::kOpenWait);
    });
    if (!opened) co_return http::error_json_reply(404, "File missing");
    co_return open_reply(*opened);
}

asio::awaitable<http::Reply> handle_open_file(http::Request& request, jobs::ServerState state) {
    const jobs::JobId id(request.param("id"));
    std::optional<std::string> failure;
    std::filesystem::path target;
    std::string kind;
    const bool found = state.jobs->read(id, [&](const jobs::JobRecord& record) {
        if (record.state != jobs::JobState::done) {
            failure = "Not ready";
            return;
        }
        switch (record.job_type) {
            case jobs::JobKind::convert:
                target = std::filesystem::path(record.output_dir) / "index.html";
                kind = "html";
                break;
            case jobs::JobKind::pdf: kind = "pdf"; target = record.output_dir; break;
            case jobs::JobKind::compress: kind = "pptx"; target = record.output_dir; break;
            case jobs::JobKind::process: target = record.output_dir; break;  // a folder: nothing to open
        }
    });
    if (!found) co_return http::error_json_reply(404, "Job not found");
    if (failure) co_return http::error_json_reply(400, *failure);
    const auto opened = co_await jobs::run_blocking(state.blocking, [&]() -> std::optional<platform::OpenResult> {
        if (!is_plain_file(target) || !has_kind_name(target, kind)) return std::nullopt;
        return platform::open_with_shell(target.native(), platform::kOpenWait);
    });
    if (!opened) co_return http::error_json_reply(404, "File not found");
    co_return open_reply(*opened);
}

}  // namespace tevlo::server::api
