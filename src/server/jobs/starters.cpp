/*
 * Turns an accepted upload into a queued job of kind pdf, compress, process or convert. Each
 * starter measures the input, defines a `build` callback that makes the first JobRecord for a
 * given id, packs the paths and options into an inputs struct, and wraps that struct in a JobBody
 * calling the matching run function. Both callables go to register_and_spawn, whose result is
 * returned. Text and sizes are taken from the paths before the paths are moved into the inputs,
 * and that order must hold.
 */
#include "server/jobs/starters.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/path_names.hpp"
#include "core/text.hpp"
#include "server/jobs/bodies.hpp"
#include "server/jobs/task.hpp"

namespace tevlo::server::jobs {

namespace stdfs = std::filesystem;

namespace {

// Input size in two forms: `bytes` for the record, empty when unknown, and `mb` for messages and
// job inputs, where unknown shows as 0.
struct InputSize {
    std::optional<std::uint64_t> bytes;
    double mb = 0;
};

InputSize input_size(const stdfs::path& input) {
    // The error_code overload keeps a missing or unreadable input from throwing here. The job is
    // still queued, with no byte count and "0.0 MB" in its texts.
    std::error_code ec;
    const auto size = stdfs::file_size(input, ec);
    if (ec) return {};
    return {static_cast<std::uint64_t>(size), text::bytes_to_mb(size)};
}

// A download name as the record keeps it: valid text without control
// characters.
std::optional<std::string> clean_name(std::optional<std::string> s) {
    // An absent name stays absent; only a present one is rewritten.
    if (s) s = text::stored_name(*s);
    return s;
}

// Shared by all four starters so that every new record starts in the same queued state.
// `output_dir` holds whatever path text the caller passes: the output file for pdf and compress, a
// directory for process and convert.
JobRecord queued_record(const JobId& id, JobKind kind, const InputSize& size, std::string detail,
                        std::string first_log, bool single_file, std::optional<std::string> output_name,
                        std::string output_dir) {
    JobRecord r;
    r.id = id;
    r.job_type = kind;
    r.state = JobState::queued;
    r.phase = JobPhase::queued;
    r.stage = "排队等待执行槽位...";
    r.detail = std::move(detail);
    r.progress = 2;
    // The literal stamp agrees with the zero elapsed time set just below.
    r.logs.push_back("[0.0s] " + first_log);
    r.elapsed_ms = 0;
    r.single_file = single_file;
    // Cleaning here covers names taken from uploads as well as the generated fallbacks.
    r.output_name = clean_name(std::move(output_name));
    r.original_size_bytes = size.bytes;
    r.output_dir = std::move(output_dir);
    return r;
}

}  // namespace

JobId start_pdf_job(ServerState state, JobId job_id, stdfs::path input_path, stdfs::path output_path,
                    std::string output_name, bool compact, std::optional<std::string> watermark,
                    std::optional<std::string> webhook_url, bool loopback_client) {
    (void)compact;
    // Must run before `input_path` is moved into the inputs below; a moved-from path would no
    // longer name the file.
    const InputSize size = input_size(input_path);
    const std::string output_text = fs::path_text(output_path);
    // Takes the id as a parameter because the registered one may differ from `job_id`. It captures
    // locals by reference, so it may only be called before this function returns.
    auto build = [&](const JobId& id) {
        return queued_record(id, JobKind::pdf, size, fmt::format("原始大小 {:.1f} MB，准备生成 PDF", size.mb),
                             fmt::format("已接收 PPTX ({:.1f} MB)，准备转 PDF", size.mb), true, output_name,
                             output_text);
    };
    // `work_dir` is copied out here because `state` itself is moved away in the final call.
    PdfJobInputs inputs{std::move(input_path), std::move(output_path), std::move(watermark), size.mb, state.work_dir};
    // Unlike `build`, the body owns its data: it runs after this function has returned, when the
    // locals are gone.
    JobBody body = [inputs = std::move(inputs)](const JobUpdateContext& uc) { return run_pdf_job(uc, inputs); };
    return register_and_spawn(std::move(state), std::move(job_id), JobKind::pdf, build, std::move(body),
                              std::move(webhook_url), loopback_client);
}

JobId start_compress_job(ServerState state, JobId job_id, stdfs::path input_path, stdfs::path output_path,
                         compress::CompressOptions options, std::optional<std::string> webhook_url,
                         bool loopback_client) {
    const InputSize size = input_size(input_path);
    // Read while `output_path` still holds its value; `build` uses it later, after the move.
    const std::optional<std::string> file_name = fs::file_name_text(output_path);
    const std::string output_text = fs::path_text(output_path);
    // With no file name in the output path, the name is made from the final id, so id "a1" gives
    // "tevlo-a1_压缩版.pptx". That is why the fallback is formed inside the callback and not
    // beforehand.
    auto build = [&](const JobId& id) {
        return queued_record(id, JobKind::compress, size, fmt::format("原始大小 {:.1f} MB，准备瘦身压缩", size.mb),
                             fmt::format("已接收 PPTX ({:.1f} MB)，等待瘦身", size.mb), true,
                             file_name ? *file_name : fmt::format("tevlo-{}_压缩版.pptx", id), output_text);
    };
    CompressJobInputs inputs{std::move(input_path), std::move(output_path), std::move(options), state.work_dir};
    JobBody body = [inputs = std::move(inputs)](const JobUpdateContext& uc) { return run_compress_job(uc, inputs); };
    return register_and_spawn(std::move(state), std::move(job_id), JobKind::compress, build, std::move(body),
                              std::move(webhook_url), loopback_client);
}

JobId start_process_job(ServerState state, JobId job_id, stdfs::path input_path, stdfs::path job_dir, bool out_pptx,
                        bool out_html, bool out_pdf, compress::CompressPreset preset, VideoFormat video_format,
                        std::string theme, bool single_file, bool scorm, bool disable_media_download,
                        std::optional<std::string> watermark, std::optional<std::string> webhook_url,
                        bool loopback_client) {
    const InputSize size = input_size(input_path);
    const std::string stem = fs::input_stem(input_path);
    const std::string job_dir_text = fs::path_text(job_dir);
    // The output name is the bare input stem, without an extension, since one run can produce
    // several formats. The recorded directory is the job's own.
    auto build = [&](const JobId& id) {
        return queued_record(id, JobKind::process, size,
                             fmt::format("文件大小 {:.1f} MB，即将一次完成全部处理", size.mb),
                             fmt::format("已接收课件 ({:.1f} MB)，开始一站式处理", size.mb), single_file, stem,
                             job_dir_text);
    };
    ProcessJobInputs inputs;
    inputs.input_path = std::move(input_path);
    // Copied, not moved: `build` holds a reference to `stem` and has not run yet.
    inputs.stem = stem;
    inputs.job_dir = std::move(job_dir);
    inputs.theme = std::move(theme);
    inputs.watermark = std::move(watermark);
    inputs.input_size_mb = size.mb;
    inputs.out_pptx = out_pptx;
    inputs.out_html = out_html;
    inputs.out_pdf = out_pdf;
    inputs.disable_media_download = disable_media_download;
    inputs.scorm = scorm;
    inputs.preset = preset;
    inputs.video_format = video_format;
    // Copied for the same reason as in the pdf starter: `state` is moved below.
    inputs.work_dir = state.work_dir;
    JobBody body = [inputs = std::move(inputs)](const JobUpdateContext& uc) { return run_process_job(uc, inputs); };
    return register_and_spawn(std::move(state), std::move(job_id), JobKind::process, build, std::move(body),
                              std::move(webhook_url), loopback_client);
}

JobId start_convert_job(ServerState state, JobId job_id, stdfs::path input_path, stdfs::path output_dir,
                        VideoFormat video_format, std::string theme, bool single_file, bool scorm,
                        bool disable_media_download, std::optional<std::string> watermark,
                        std::optional<std::string> webhook_url, bool loopback_client) {
    (void)video_format;
    const InputSize size = input_size(input_path);
    // Optional, unlike the stem in the process starter, so `build` needs a fallback name.
    const std::optional<std::string> stem = fs::file_stem_text(input_path);
    const std::string output_dir_text = fs::path_text(output_dir);
    // A known stem gets its name from download_name with ".html"; otherwise the final id supplies
    // it, so id "a1" gives "tevlo-a1.html".
    auto build = [&](const JobId& id) {
        return queued_record(id, JobKind::convert, size, fmt::format("文件大小 {:.1f} MB，即将开始解析", size.mb),
                             fmt::format("已接收课件 ({:.1f} MB)，等待处理", size.mb), single_file,
                             stem ? download_name(*stem, ".html") : fmt::format("tevlo-{}.html", id),
                             output_dir_text);
    };
    ConvertJobInputs inputs;
    inputs.input_path = std::move(input_path);
    inputs.output_dir = std::move(output_dir);
    inputs.theme = std::move(theme);
    inputs.watermark = std::move(watermark);
    inputs.disable_media_download = disable_media_download;
    inputs.scorm = scorm;
    inputs.input_size_mb = size.mb;
    inputs.work_dir = state.work_dir;
    JobBody body = [inputs = std::move(inputs)](const JobUpdateContext& uc) { return run_convert_job(uc, inputs); };
    // `build` is passed as an lvalue and its captured locals stay alive for the call, while the
    // body is handed over for good.
    return register_and_spawn(std::move(state), std::move(job_id), JobKind::convert, build, std::move(body),
                              std::move(webhook_url), loopback_client);
}

}  // namespace tevlo::server::jobs
