/*
 * Makes and checks job ids, gives the job enums their texts, and writes a job record as compact
 * JSON text or as a JSON value. Both forms go through client_view first unless the record's client
 * is on loopback; that view takes the server's folder paths out of a copy. The paths to take out
 * come from server_folders, which lists each folder's spellings longest first, an order the
 * replacements rely on. The text writer and the value builder are separate code with the same keys
 * and null rules, so a new field has to be added to both.
 */
#include "server/jobs/record.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "compress/report_json.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace tevlo::server::jobs {

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Needs valid UTF-8, since bytes from 0x20 up, other than the quote and the backslash, are copied
// unchanged. The loop variable is unsigned so that the bytes of non-ASCII characters do not
// compare as negative and land in the control branch.
void append_escaped_valid(std::string& out, std::string_view s) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// Invalid UTF-8 is repaired before escaping, because JSON text must be valid Unicode; valid text
// is written without an extra copy.
void append_string(std::string& out, std::string_view s) {
    if (text::is_valid_utf8(s)) {
        append_escaped_valid(out, s);
    } else {
        append_escaped_valid(out, text::lossy_utf8(s));
    }
}

// An absent text becomes null, while a present but empty one becomes "", so clients can tell them
// apart.
void append_opt_string(std::string& out, const std::optional<std::string>& s) {
    if (s) append_string(out, *s);
    else out += "null";
}

void append_u64(std::string& out, std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

void append_opt_u64(std::string& out, const std::optional<std::uint64_t>& v) {
    if (v) append_u64(out, *v);
    else out += "null";
}

void append_list(std::string& out, const std::vector<std::string>& list) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out.push_back(',');
        append_string(out, list[i]);
    }
    out.push_back(']');
}

void append_entry(std::string& out, const OutputEntry& e) {
    out += "{\"kind\":";
    append_string(out, e.kind);
    out += ",\"label\":";
    append_string(out, e.label);
    out += ",\"file_name\":";
    append_string(out, e.file_name);
    out += ",\"file_path\":";
    append_string(out, e.file_path);
    out += ",\"size_bytes\":";
    append_u64(out, e.size_bytes);
    out += ",\"preview_url\":";
    append_opt_string(out, e.preview_url);
    out += ",\"download_url\":";
    append_string(out, e.download_url);
    out += ",\"note\":";
    append_string(out, e.note);
    out.push_back('}');
}

// The repair is needed here too: dumping a nlohmann value that holds invalid UTF-8 throws by
// default.
nlohmann::json text_value(const std::string& s) {
    if (text::is_valid_utf8(s)) return s;
    return text::lossy_utf8(s);
}

nlohmann::json opt_text_value(const std::optional<std::string>& s) {
    if (!s) return nullptr;
    return text_value(*s);
}

nlohmann::json list_value(const std::vector<std::string>& list) {
    // Starts as an array, so an empty list gives [] and not null, as in append_list.
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& s : list) arr.push_back(text_value(s));
    return arr;
}

}  // namespace

// The id is the first 11 hex digits of the random bytes, split 8 and 3: bytes 3f a2 0c 91 7b e4
// give 3fa20c91-7be, the last digit being dropped. That is 44 random bits, and nothing here
// compares the id with those in use. The shape must keep matching is_job_id.
JobId new_job_id() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from `got` until the buffer is full. Other errors throw, so no id is made from
        // unfilled bytes.
        const ssize_t r = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw Error("Cannot read the system's random source");
        }
        got += static_cast<std::size_t>(r);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    const std::string hex = text::hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), 6));
    return hex.substr(0, 8) + "-" + hex.substr(8, 3);
}

// Accepts exactly the shape new_job_id makes, with lower-case digits only. An accepted id
// therefore holds no slash or dot and is a single path component. The length is tested first, so
// reading id[8] stays in range.
bool is_job_id(std::string_view id) {
    if (id.size() != 12 || id[8] != '-') return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i != 8 && !is_lower_hex(id[i])) return false;
    }
    return true;
}

std::string_view to_text(JobKind kind) {
    switch (kind) {
        case JobKind::pdf: return "pdf";
        case JobKind::compress: return "compress";
        case JobKind::process: return "process";
        case JobKind::convert: return "convert";
    }
    // Reached only for a value outside the enumerators. The switch has no default, which lets the
    // compiler warn when a new enumerator lacks a text.
    return "convert";
}

std::string_view to_text(JobState state) {
    switch (state) {
        case JobState::queued: return "queued";
        case JobState::running: return "running";
        case JobState::done: return "done";
        case JobState::failed: return "failed";
    }
    return "queued";
}

std::string_view to_text(JobPhase phase) {
    switch (phase) {
        case JobPhase::queued: return "queued";
        case JobPhase::parse: return "parse";
        case JobPhase::media: return "media";
        case JobPhase::emit: return "emit";
        case JobPhase::pptx: return "pptx";
        case JobPhase::html: return "html";
        case JobPhase::pdf: return "pdf";
        case JobPhase::done: return "done";
        case JobPhase::failed: return "failed";
    }
    return "queued";
}

// The JSON writers do not apply this limit; they put out as many log lines as the record holds.
std::size_t log_limit(JobKind kind) { return kind == JobKind::process ? 16 : 14; }

JobRecord clone_job_record(const JobRecord& record) { return record; }
OutputEntry clone_output_entry(const OutputEntry& entry) { return entry; }

namespace {

// Every text form under which `folder` can appear in a message, without a
// trailing separator; none that is empty, "/", "." or "..".
void add_folder_forms(std::vector<std::string>& out, const std::filesystem::path& folder) {
    namespace stdfs = std::filesystem;
    // For "./jobs/" with /srv as the current folder the forms are "./jobs", "jobs" and
    // "/srv/jobs", plus the target's path when a link is on the way.
    std::vector<stdfs::path> forms{folder, folder.lexically_normal()};
    std::error_code ec;
    const stdfs::path absolute = stdfs::absolute(folder, ec);
    if (!ec) {
        forms.push_back(absolute.lexically_normal());
        // Takes the absolute path before normalising, since a ".." after a link means the parent
        // of the link's target. The folder need not exist yet. On an error this form is left out
        // and nothing is thrown.
        const stdfs::path resolved = stdfs::weakly_canonical(absolute, ec);
        if (!ec) forms.push_back(resolved);
    }
    for (const auto& form : forms) {
        std::string t = text::lossy_utf8(form.native());
        while (t.size() > 1 && t.back() == '/') t.pop_back();
        // These forms would damage ordinary text in without_folders: "." would cut "./" out of
        // "../x" and leave ".x", and "/" would turn slashes into dots. An empty form would also
        // break the root.front() calls there.
        if (t.empty() || t == "/" || t == "." || t == "..") continue;
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
    }
}

// A short form can be part of a longer one. If "jobs" were replaced before "/srv/jobs",
// "/srv/jobs/a" would become "/srv/a" and the long form would no longer match.
void longest_first(std::vector<std::string>& list) {
    std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

// `t` with the job's folder and the server's folders taken out: a file in
// the job is named by its path within the job, anything else in the jobs
// root or the temporary folder by its path below that folder.
std::string without_folders(std::string t, const ServerFolders& folders, const JobId& id) {
    // The job's own folder goes first, while the root is still in front of the id:
    // "/srv/jobs/3fa20c91-7be/out.pdf" becomes "out.pdf". After the next loop only the id would be
    // left to match. The jobs root goes before the temporary folder because it may lie inside it.
    for (const auto& root : folders.work_dir) t = text::replace_all(t, root + "/" + id + "/", "");
    for (const auto& root : folders.work_dir) t = text::replace_all(t, root + "/", "");
    for (const auto& root : folders.temp) t = text::replace_all(t, root + "/", "");
    // What is left is a root named without a slash after it, as in "cannot open /srv/jobs", which
    // becomes "cannot open .". Relative forms are skipped here, since one such as "jobs" is also a
    // plain word in messages.
    for (const auto& root : folders.work_dir)
        if (root.front() == '/') t = text::replace_all(t, root, ".");
    for (const auto& root : folders.temp)
        if (root.front() == '/') t = text::replace_all(t, root, ".");
    return t;
}

// `path` relative to the jobs root; a path outside it is named by its last
// component.
std::string below_work_dir(const std::string& path, const ServerFolders& folders) {
    for (const auto& root : folders.work_dir) {
        if (path == root) return ".";
        // The slash test keeps a sibling such as "/srv/jobs2/a" from counting as below
        // "/srv/jobs"; it falls through and is named "a".
        if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/')
            return path.substr(root.size() + 1);
    }
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Appends to `out` without clearing it and writes the record as given; the choice between the
// record and its client view is the caller's.
void write_record_fields(const JobRecord& r, std::string& out) {
    out.reserve(out.size() + 1024);
    out += "{\"id\":";
    append_string(out, r.id);
    out += ",\"job_type\":";
    append_string(out, to_text(r.job_type));
    out += ",\"state\":";
    append_string(out, to_text(r.state));
    out += ",\"phase\":";
    append_string(out, to_text(r.phase));
    out += ",\"stage\":";
    append_string(out, r.stage);
    out += ",\"detail\":";
    append_string(out, r.detail);
    out += ",\"progress\":";
    append_u64(out, r.progress);
    const std::pair<const char*, std::uint64_t> counters[] = {
        {"slide_count", r.slide_count}, {"assets_done", r.assets_done}, {"assets_total", r.assets_total},
        {"images", r.images},           {"images_total", r.images_total}, {"videos", r.videos},
        {"videos_total", r.videos_total}, {"audios", r.audios},         {"audios_total", r.audios_total},
    };
    // The keys are written unescaped, so they must stay plain literals without quotes, backslashes
    // or control characters.
    for (const auto& [key, value] : counters) {
        out += ",\"";
        out += key;
        out += "\":";
        append_u64(out, value);
    }
    out += ",\"active_tasks\":";
    append_list(out, r.active_tasks);
    out += ",\"logs\":";
    append_list(out, r.logs);
    out += ",\"elapsed_ms\":";
    append_u64(out, r.elapsed_ms);
    out += ",\"single_file\":";
    out += r.single_file ? "true" : "false";
    out += ",\"output_name\":";
    append_opt_string(out, r.output_name);
    out += ",\"original_size_bytes\":";
    append_opt_u64(out, r.original_size_bytes);
    out += ",\"output_size_bytes\":";
    append_opt_u64(out, r.output_size_bytes);
    out += ",\"compress_report\":";
    // The report's text is inserted as it stands, so it has to be one complete JSON value.
    if (r.compress_report) out += compress::serialize_compress_report(*r.compress_report);
    else out += "null";
    out += ",\"outputs\":[";
    for (std::size_t i = 0; i < r.outputs.size(); ++i) {
        if (i) out.push_back(',');
        append_entry(out, r.outputs[i]);
    }
    out += "],\"preview_url\":";
    append_opt_string(out, r.preview_url);
    out += ",\"download_url\":";
    append_opt_string(out, r.download_url);
    out += ",\"output_dir\":";
    append_string(out, r.output_dir);
    out += ",\"error\":";
    append_opt_string(out, r.error);
    out.push_back('}');
}

}  // namespace

// Sorting comes after all forms are in, as a form added later would break the longest-first order.
// Links are resolved once, at this call.
std::shared_ptr<const ServerFolders> server_folders(const std::filesystem::path& work_dir) {
    auto folders = std::make_shared<ServerFolders>();
    add_folder_forms(folders->work_dir, work_dir);
    add_folder_forms(folders->temp, fs::temp_root());
    longest_first(folders->work_dir);
    longest_first(folders->temp);
    return folders;
}

// The given record is left unchanged. Output names, URLs and the id pass through as they are, so a
// new text field that can hold a server path needs its own clean call here.
JobRecord client_view(const JobRecord& record) {
    JobRecord view = clone_job_record(record);
    if (record.loopback_client) return view;
    // Stands in when the record has no folders: the lists are empty, so texts stay as they are and
    // output_dir is cut to its last component. It is static because `folders` refers to it for the
    // rest of the call.
    static const ServerFolders none;
    const ServerFolders& folders = record.folders ? *record.folders : none;
    auto clean = [&](std::string& t) { t = without_folders(std::move(t), folders, record.id); };
    clean(view.stage);
    clean(view.detail);
    for (auto& t : view.active_tasks) clean(t);
    for (auto& t : view.logs) clean(t);
    if (view.error) clean(*view.error);
    if (view.compress_report)
        for (auto& f : view.compress_report->media_failures) clean(f.cause);
    for (auto& o : view.outputs) {
        clean(o.label);
        clean(o.file_name);
        clean(o.file_path);
        clean(o.note);
    }
    // This value is a path as a whole, so it is cut rather than searched: "/srv/jobs/3fa20c91-7be"
    // becomes "3fa20c91-7be", and "/data/out", outside the root, becomes "out".
    view.output_dir = below_work_dir(view.output_dir, folders);
    return view;
}

// A loopback record is written directly, which saves the full copy client_view would make.
void write_job_record_json(const JobRecord& record, std::string& out) {
    if (record.loopback_client) write_record_fields(record, out);
    else write_record_fields(client_view(record), out);
}

std::string job_record_json(const JobRecord& record) {
    std::string out;
    write_job_record_json(record, out);
    return out;
}

// Converts the entry as given, without hiding folders; job_record_to_value passes entries that
// client_view has already cleaned.
nlohmann::json output_entry_to_value(const OutputEntry& e) {
    nlohmann::json j = nlohmann::json::object();
    j["kind"] = text_value(e.kind);
    j["label"] = text_value(e.label);
    j["file_name"] = text_value(e.file_name);
    j["file_path"] = text_value(e.file_path);
    j["size_bytes"] = e.size_bytes;
    j["preview_url"] = opt_text_value(e.preview_url);
    j["download_url"] = text_value(e.download_url);
    j["note"] = text_value(e.note);
    return j;
}

namespace {

// Same keys as write_record_fields, but a nlohmann object keeps them sorted by name, so its dump
// differs in order from the text form.
nlohmann::json record_value(const JobRecord& r) {
    nlohmann::json j = nlohmann::json::object();
    j["id"] = text_value(r.id);
    j["job_type"] = std::string(to_text(r.job_type));
    j["state"] = std::string(to_text(r.state));
    j["phase"] = std::string(to_text(r.phase));
    j["stage"] = text_value(r.stage);
    j["detail"] = text_value(r.detail);
    j["progress"] = static_cast<std::uint64_t>(r.progress);
    j["slide_count"] = r.slide_count;
    j["assets_done"] = r.assets_done;
    j["assets_total"] = r.assets_total;
    j["images"] = r.images;
    j["images_total"] = r.images_total;
    j["videos"] = r.videos;
    j["videos_total"] = r.videos_total;
    j["audios"] = r.audios;
    j["audios_total"] = r.audios_total;
    j["active_tasks"] = list_value(r.active_tasks);
    j["logs"] = list_value(r.logs);
    j["elapsed_ms"] = r.elapsed_ms;
    j["single_file"] = r.single_file;
    j["output_name"] = opt_text_value(r.output_name);
    // Both branches must have the same type, hence the explicit wrapping; a default-made value is
    // null.
    j["original_size_bytes"] = r.original_size_bytes ? nlohmann::json(*r.original_size_bytes) : nlohmann::json();
    j["output_size_bytes"] = r.output_size_bytes ? nlohmann::json(*r.output_size_bytes) : nlohmann::json();
    if (r.compress_report) {
        nlohmann::json rep;
        compress::to_json(rep, *r.compress_report);
        j["compress_report"] = std::move(rep);
    } else {
        j["compress_report"] = nullptr;
    }
    nlohmann::json outs = nlohmann::json::array();
    for (const auto& e : r.outputs) outs.push_back(output_entry_to_value(e));
    j["outputs"] = std::move(outs);
    j["preview_url"] = opt_text_value(r.preview_url);
    j["download_url"] = opt_text_value(r.download_url);
    j["output_dir"] = text_value(r.output_dir);
    j["error"] = opt_text_value(r.error);
    return j;
}

}  // namespace

// Applies the same loopback rule as write_job_record_json, so a client sees the same content in
// either form.
nlohmann::json job_record_to_value(const JobRecord& record) {
    if (record.loopback_client) return record_value(record);
    return record_value(client_view(record));
}

}  // namespace tevlo::server::jobs
