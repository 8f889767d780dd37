#pragma once
// The record of one job as clients see it, its produced files, and its two
// JSON forms: compact text with the fields in declaration order (event data,
// webhook body) and a generic JSON value whose keys come out sorted (status
// reply).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "compress/compress.hpp"

namespace tevlo::server::jobs {

// Twelve characters: 8 lower-case hex digits, "-", 3 lower-case hex digits.
using JobId = std::string;

// A fresh random job id (the first 12 characters of a random version-4 UUID
// from the system's cryptographic random source).
JobId new_job_id();
// Whether `id` has the shape of a job id.
bool is_job_id(std::string_view id);

enum class JobKind : std::uint8_t { pdf, compress, process, convert };
enum class JobState : std::uint8_t { queued, running, done, failed };
enum class JobPhase : std::uint8_t { queued, parse, media, emit, pptx, html, pdf, done, failed };

std::string_view to_text(JobKind kind);
std::string_view to_text(JobState state);
std::string_view to_text(JobPhase phase);
inline bool is_final(JobState state) { return state == JobState::done || state == JobState::failed; }

// Log lines kept per kind: 16 for process jobs, 14 for the others.
std::size_t log_limit(JobKind kind);

// One produced file of a process job.
struct OutputEntry {
    std::string kind;       // "pptx", "html" or "pdf"
    std::string label;
    std::string file_name;
    std::string file_path;  // display text of the path
    std::uint64_t size_bytes = 0;
    std::optional<std::string> preview_url;
    std::string download_url;
    std::string note;
};

// The server's own folders as path texts may name them: the jobs root and
// the temporary folder, each in every form a message can carry (as given,
// normalised, absolute, links resolved), longest first.
struct ServerFolders {
    std::vector<std::string> work_dir;
    std::vector<std::string> temp;
};
// The folders of a server whose jobs root is `work_dir` (reads the file
// system to resolve links; call it outside any lock).
std::shared_ptr<const ServerFolders> server_folders(const std::filesystem::path& work_dir);

// The file a job put in place, as the file system knows it: what a download
// sends must still be that file.
struct WrittenFile {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const WrittenFile&) const = default;
};

struct JobRecord {
    JobId id;
    JobKind job_type = JobKind::convert;
    JobState state = JobState::queued;
    JobPhase phase = JobPhase::queued;
    std::string stage;
    std::string detail;
    std::uint8_t progress = 0;
    std::uint64_t slide_count = 0;
    std::uint64_t assets_done = 0;
    std::uint64_t assets_total = 0;
    std::uint64_t images = 0;
    std::uint64_t images_total = 0;
    std::uint64_t videos = 0;
    std::uint64_t videos_total = 0;
    std::uint64_t audios = 0;
    std::uint64_t audios_total = 0;
    std::vector<std::string> active_tasks;
    std::vector<std::string> logs;
    std::uint64_t elapsed_ms = 0;
    bool single_file = true;
    std::optional<std::string> output_name;
    std::optional<std::uint64_t> original_size_bytes;
    std::optional<std::uint64_t> output_size_bytes;
    std::optional<compress::CompressReport> compress_report;
    std::vector<OutputEntry> outputs;
    std::optional<std::string> preview_url;
    std::optional<std::string> download_url;
    std::string output_dir;
    std::optional<std::string> error;

    // Neither JSON form writes these two. A job created by a remote
    // (non-loopback) client is shown without server paths: its texts name
    // files by their names within the job, and `output_dir` is relative to
    // the jobs root (`folders` says where those lie).
    bool loopback_client = true;
    std::shared_ptr<const ServerFolders> folders;
    // Nor this: the main result of a pdf, compress or convert job once it
    // is done.
    std::optional<WrittenFile> written;
};

// The record as its creator may see it: itself for a loopback client; for a
// remote client a copy whose texts (stage, detail, error, logs, items in
// work, output entries, causes of failed media) have the server's folders
// taken out and whose `output_dir` is relative to the jobs root. Both JSON
// forms write this view.
JobRecord client_view(const JobRecord& record);

// Independent deep copies. Named operations of the job engine's interface
// (every snapshot and every entry a route hands out is made with them), kept
// although each is a plain copy.
JobRecord clone_job_record(const JobRecord& record);
OutputEntry clone_output_entry(const OutputEntry& entry);

// Appends the compact text form (one line, declaration order) to `out`.
// Never fails: texts that are not valid UTF-8 are written with U+FFFD.
void write_job_record_json(const JobRecord& record, std::string& out);
std::string job_record_json(const JobRecord& record);

// The generic JSON value form (keys sorted when written). Never fails.
nlohmann::json job_record_to_value(const JobRecord& record);
nlohmann::json output_entry_to_value(const OutputEntry& entry);

}  // namespace tevlo::server::jobs
