#pragma once
// The four job bodies. Each runs on the blocking pool, changes its record
// only through update_job, writes its outputs as fs::ResultFile does (under a
// temporary name, renamed when whole), and returns the snapshot of its final
// update.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "compress/compress.hpp"
#include "convert/pdf.hpp"
#include "convert/player_options.hpp"
#include "server/jobs/record.hpp"
#include "server/jobs/update.hpp"

namespace tevlo::server::jobs {

// Longest time the browser may take to print one page in a job: the same
// as on the command line.
inline constexpr std::chrono::seconds kJobPrintTimeLimit = convert::kPrintTimeLimit;

struct CompressJobInputs {
    std::filesystem::path input_path;
    std::filesystem::path output_path;
    compress::CompressOptions options;
    std::filesystem::path work_dir;
};

struct ConvertJobInputs {
    std::filesystem::path input_path;
    std::filesystem::path output_dir;
    std::string theme;
    std::optional<std::string> watermark;
    bool disable_media_download = false;
    bool scorm = false;
    double input_size_mb = 0;
    // The jobs root: the preview URL is set only for output in the job's own folder.
    std::filesystem::path work_dir;
};

struct PdfJobInputs {
    std::filesystem::path input_path;
    std::filesystem::path output_path;
    std::optional<std::string> watermark;
    double input_size_mb = 0;
    std::filesystem::path work_dir;
    std::chrono::milliseconds print_time_limit = kJobPrintTimeLimit;
};

struct ProcessJobInputs {
    std::filesystem::path input_path;
    std::string stem;
    std::filesystem::path job_dir;
    std::string theme;
    std::optional<std::string> watermark;
    double input_size_mb = 0;
    bool out_pptx = false;
    bool out_html = false;
    bool out_pdf = false;
    bool disable_media_download = false;
    bool scorm = false;
    compress::CompressPreset preset = compress::CompressPreset::balanced;
    convert::VideoFormat video_format = convert::VideoFormat::hevc;
    std::filesystem::path work_dir;
    std::chrono::milliseconds print_time_limit = kJobPrintTimeLimit;
};

// Why job `id` may not write at `place` (a file it puts there by a rename,
// or with `folder` a folder it writes into): it is the jobs root
// `work_dir`, or lies in it but outside the job's own folder, where the
// server's own files (its lock and pid files) and other jobs' folders are.
// Links on the way are followed as the write would follow them; the last
// name of a file is taken as it stands, since a rename replaces a link there.
// None when the place is outside the jobs root or in the job's own folder.
// `what` names the place in the text ("output_path").
std::optional<std::string> output_place_fault(const std::filesystem::path& work_dir, const JobId& id,
                                              const std::filesystem::path& place, bool folder,
                                              std::string_view what);

// The regular file at `path` (no link followed) as written by a job; none
// when there is none.
std::optional<WrittenFile> written_file(const std::filesystem::path& path);

std::optional<JobRecord> run_compress_job(const JobUpdateContext& context, const CompressJobInputs& inputs);
std::optional<JobRecord> run_convert_job(const JobUpdateContext& context, const ConvertJobInputs& inputs);
std::optional<JobRecord> run_pdf_job(const JobUpdateContext& context, const PdfJobInputs& inputs);
std::optional<JobRecord> run_process_job(const JobUpdateContext& context, const ProcessJobInputs& inputs);

// base + span × fraction, rounded half away from zero, limited to 0..255,
// then capped at `cap`.
std::uint8_t map_percent(double base, double span, double fraction, std::uint8_t cap);

// The ends of the slimming and HTML5 spans of a process job.
struct ProcessSpans {
    std::uint8_t slim_end;
    std::uint8_t html_end;
};
ProcessSpans process_spans(bool out_pptx, bool out_html, bool out_pdf);

// The slimmed deck's file name: "{stem}_slim.{ext}", or "{stem}_压缩版.{ext}"
// when the stem holds a non-ASCII character; ext is the extension of the
// deck's kind, and the stem (control characters replaced by U+FFFD) is cut
// at a character boundary so that the name fits `limit` bytes.
std::string slim_deck_name(const std::string& stem, std::string_view extension = "pptx", std::size_t limit = 255);

// The longest download name handed out (the client's file system decides
// the rest): derived download names are cut to it.
inline constexpr std::size_t kDownloadNameLimit = 255;
// A derived download name: `stem` (control characters replaced by U+FFFD)
// followed by `tail` (".pdf"), the stem cut at a character boundary to fit
// kDownloadNameLimit.
std::string download_name(std::string_view stem, std::string_view tail);

// The compression phase of a pipeline stage.
JobPhase compress_stage_phase(std::string_view stage);

// What one pipeline event does to a compress job's record. Events from
// several pipeline threads may arrive out of order: the phase never goes
// back, and within one phase the percent and the counters keep the larger
// value; a log line is always kept.
void apply_compress_event(JobRecord& record, const compress::CompressProgress& event,
                          std::chrono::steady_clock::time_point started_at);

}  // namespace tevlo::server::jobs
