/*
 * Holds the bodies of four kinds of job: compress a deck, convert it to a single HTML page, print
 * it to PDF, or a combined job that runs up to these three steps in that order. Each body reports
 * through change_job while it works and returns the record of one closing update: done, failed or
 * stopped. Exceptions from the compress, convert and print calls are caught and turned into a
 * failed job or, in the combined job, sometimes a log line. The helpers at the top decide where
 * output may lie, whether a preview link can be given, and how a step's own progress maps onto the
 * job's percent.
 */
#include "server/jobs/bodies.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "convert/cloud.hpp"
#include "convert/html5.hpp"
#include "convert/pdf.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/interrupt.hpp"
#include "compress/deck_kind.hpp"
#include "core/path_names.hpp"
#include "core/result_file.hpp"
#include "core/text.hpp"

namespace tevlo::server::jobs {

namespace stdfs = std::filesystem;

namespace {

double mb(std::uint64_t bytes) { return text::bytes_to_mb(bytes); }

// Uses the error_code overload, so a missing or unreadable file gives none instead of throwing.
// Callers show that as 0 MB and do not fail the job over it.
std::optional<std::uint64_t> size_of(const stdfs::path& p) {
    std::error_code ec;
    const auto size = stdfs::file_size(p, ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(size);
}

// Whether `path` is `relative` inside the job's own folder under the jobs
// root (the only place the preview route serves from).
bool in_job_folder(const stdfs::path& work_dir, const JobId& id, const stdfs::path& path,
                   const stdfs::path& relative) {
    // With no work directory there is no job folder to compare with, so no preview link is given.
    if (work_dir.empty()) return false;
    std::error_code ec1, ec2;
    // Both sides go through the same steps, so a relative path or a link on the way does not make
    // equal places look different. weakly_canonical accepts a tail that does not exist yet. With
    // "published" as the relative part, only the folder work_dir/id/published matches, not one
    // below it.
    const stdfs::path a = stdfs::weakly_canonical(stdfs::absolute(path, ec1), ec1);
    const stdfs::path b = stdfs::weakly_canonical(stdfs::absolute(work_dir / id / relative, ec2), ec2);
    // A path that cannot be resolved counts as outside: the job then merely lacks a preview link.
    if (ec1 || ec2) return false;
    return a == b;
}

// What a conversion leaves out without failing goes into the job's log.
std::function<void(const std::string&)> log_notice(const JobUpdateContext& uc) {
    // The returned function keeps a reference to the context, not a copy, so it must not be called
    // after the context is gone. The job bodies hand it to options that live only inside their own
    // call.
    return [&uc](const std::string& line) {
        change_job(uc, [&](JobRecord& r) { append_job_log(uc.started_at, r, line); });
    };
}

// `place` made absolute, with the links on the way resolved: all of them
// for a folder, those up to the last name for a file.
stdfs::path resolved_place(const stdfs::path& place, bool folder) {
    // Works for places that do not exist yet, and falls back to the unresolved path when resolving
    // fails, so the caller gets a path to compare in every case.
    std::error_code ec;
    stdfs::path whole = stdfs::absolute(place, ec);
    if (ec) whole = place;
    const stdfs::path name = whole.filename();
    // A file's last name is kept unresolved, because a link lying there is itself the place in
    // question. That needs a real name: after a trailing slash, or for "." and "..", there is
    // none, and the whole path is resolved as for a folder.
    const bool whole_path = folder || name.empty() || name == "." || name == "..";
    stdfs::path resolved = stdfs::weakly_canonical(whole_path ? whole : whole.parent_path(), ec);
    if (ec) resolved = whole_path ? whole : whole.parent_path();
    if (!whole_path) resolved /= name;
    // Removes what "." and ".." may be left in a part that does not exist, since within compares
    // names one by one.
    return resolved.lexically_normal();
}

// Whether `path` is `folder` or lies in it (both absolute and normal).
bool within(const stdfs::path& path, const stdfs::path& folder) {
    // Compares whole path parts rather than characters: "/jobs/a1" is not within "/jobs/a", while
    // "/jobs/a/x" is.
    auto p = path.begin();
    for (const auto& part : folder) {
        // A trailing slash shows up as an empty last part. It is skipped on both sides, so
        // "/jobs/a/" and "/jobs/a" count as the same folder.
        if (part.empty()) continue;
        while (p != path.end() && p->empty()) ++p;
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    // Every part of the folder was matched; what is left of the path, if anything, lies below it.
    return true;
}

// Orders the phases a compress job goes through, so that a late event can be told from a current
// one. Phases that compress_stage_phase does not produce, such as html or pdf, rank 0 with queued,
// and any compress event then moves the job on.
int phase_rank(JobPhase p) {
    switch (p) {
        case JobPhase::queued: return 0;
        case JobPhase::parse: return 1;
        case JobPhase::media: return 2;
        case JobPhase::emit: return 3;
        case JobPhase::done: return 4;
        default: return 0;
    }
}

}  // namespace

// Returns the message for a forbidden place, or none when the place is allowed. The job bodies
// call it before they make folders, so a refused job leaves nothing behind in the work directory.
std::optional<std::string> output_place_fault(const stdfs::path& work_dir, const JobId& id, const stdfs::path& place,
                                              bool folder, std::string_view what) {
    if (work_dir.empty()) return std::nullopt;
    // The root is resolved as a folder, links included, so it can be compared with a place that
    // reaches the same directory by another route.
    const stdfs::path root = resolved_place(work_dir, true);
    const stdfs::path at = resolved_place(place, folder);
    // With root "/w" and job "a": "/out/x.pdf" and "/w/a/x.pdf" are allowed, "/w/x.pdf" and
    // "/w/b/x.pdf" are refused. "/w/a" itself is allowed as an output folder but not as an output
    // file, since the job's folder has that name.
    if (!within(at, root) || (within(at, root / id) && (folder || at != root / id))) return std::nullopt;
    return fmt::format("{} must not lie in the server's work directory (its own files and other jobs' folders are "
                       "there)",
                       what);
}

// Device and inode identify the file itself rather than its path, so another file put at the same
// path later can be told from it while it exists. lstat does not follow a final link, so a link
// gives none, as does a missing file or a folder.
std::optional<WrittenFile> written_file(const stdfs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return WrittenFile{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Maps a step's fraction onto its share of the job's percent, rounded and held to 0..cap. With
// base 10, span 88 and cap 99, a fraction of 0.5 gives 54 and 1.0 gives 98.
std::uint8_t map_percent(double base, double span, double fraction, std::uint8_t cap) {
    double v = std::round(base + span * fraction);
    // Written as a negated comparison because every comparison with NaN is false; "v < 0" would
    // let NaN through. Both bounds must come before the cast, as converting a double that does not
    // fit the integer type is undefined.
    if (!(v >= 0)) v = 0;  // negative or NaN
    if (v > 255) v = 255;
    return std::min(static_cast<std::uint8_t>(v), cap);
}

// Splits the percent bar among the steps that will run, returning where slimming ends and where
// HTML ends. All three outputs give 56 and 82, deck and HTML 64 and 99, deck and PDF 72 and 72.
// Without a deck the first value is 5, and the second is 72 for HTML and PDF, 99 for HTML alone. A
// step that does not run gets no share: its end equals the one before it.
ProcessSpans process_spans(bool out_pptx, bool out_html, bool out_pdf) {
    if (out_pptx) {
        const std::uint8_t slim_end = out_html && out_pdf ? 56 : out_html ? 64 : out_pdf ? 72 : 99;
        const std::uint8_t html_end = out_html && out_pdf ? 82 : out_html ? 99 : slim_end;
        return {slim_end, html_end};
    }
    const std::uint8_t html_end = out_html && out_pdf ? 72 : out_html ? 99 : 5;
    return {5, html_end};
}

std::string download_name(std::string_view stem, std::string_view tail) {
    return fs::fit_name(text::stored_name(stem), tail, kDownloadNameLimit);
}

// The suffix follows the script of the cleaned stem: a pure ASCII name gets "_slim", any other the
// Chinese suffix. The suffix and extension go to fit_name as the tail, apart from the stem. A stem
// "demo" that needs no cleaning or shortening becomes "demo_slim.pptx" for the extension "pptx".
std::string slim_deck_name(const std::string& stem, std::string_view extension, std::size_t limit) {
    const std::string clean = text::stored_name(stem);
    // The cast matters: where char is signed, the bytes of a UTF-8 sequence are negative and would
    // pass as below 0x80.
    const bool ascii = std::all_of(clean.begin(), clean.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return fs::fit_name(clean, fmt::format("{}.{}", ascii ? "_slim" : "_压缩版", extension), limit);
}

// Any stage name not listed counts as media, the long middle part of the work.
JobPhase compress_stage_phase(std::string_view stage) {
    if (stage == "analyze") return JobPhase::parse;
    if (stage == "repack") return JobPhase::emit;
    if (stage == "done") return JobPhase::done;
    return JobPhase::media;
}

// --- Compress job ------------------------------------------------------------------

void apply_compress_event(JobRecord& r, const compress::CompressProgress& ev,
                          std::chrono::steady_clock::time_point started_at) {
    const JobPhase phase = compress_stage_phase(ev.stage);
    // 100 is kept for the closing update, so a job that is still running shows at most 99.
    const std::uint8_t percent = std::min<std::uint8_t>(ev.percent, 99);
    // A record that is not running yet ranks 0 whatever its phase says. Every compress event ranks
    // at least 1, so the first one is taken in full.
    const int have = r.state == JobState::running ? phase_rank(r.phase) : 0;
    const int got = phase_rank(phase);
    // An event of an earlier phase than the record's is late and must not pull the display back;
    // only its log line is used.
    if (got >= have) {
        const bool same = got == have;
        r.state = JobState::running;
        r.phase = phase;
        // Within a phase the percent only rises, as events may arrive out of order. A new phase
        // takes its event's value as it is, even if lower.
        r.progress = same ? std::max(r.progress, percent) : percent;
        r.stage = ev.message;
        r.detail = ev.detail;
        // The same rule for the counters: the larger value within a phase, the event's value on
        // entering a new one, so totals of the previous phase do not stick.
        auto keep = [same](std::uint64_t& field, std::uint64_t value) { field = same ? std::max(field, value) : value; };
        keep(r.assets_done, ev.assets_done);
        keep(r.assets_total, ev.assets_total);
        keep(r.images, ev.images_done);
        keep(r.images_total, ev.images_total);
        keep(r.videos, ev.videos_done);
        keep(r.videos_total, ev.videos_total);
        keep(r.audios, ev.audios_done);
        keep(r.audios_total, ev.audios_total);
        r.active_tasks = ev.active_tasks;
    }
    // Outside the phase check on purpose: a log line is worth keeping even when the rest of its
    // event came too late.
    if (ev.log_line) append_job_log(started_at, r, *ev.log_line);
}

std::optional<JobRecord> run_compress_job(const JobUpdateContext& uc, const CompressJobInputs& in) {
    // Takes the event by value so that its texts can be turned into valid UTF-8 in place before
    // they reach the record.
    auto sink = [&uc](compress::CompressProgress ev) {
        ev.message = text::lossy_utf8(ev.message);
        ev.detail = text::lossy_utf8(ev.detail);
        for (auto& t : ev.active_tasks) t = text::lossy_utf8(t);
        change_job(uc, [&](JobRecord& r) { apply_compress_event(r, ev, uc.started_at); });
    };

    if (auto fault = output_place_fault(in.work_dir, uc.job_id, in.output_path, false, "output_path"))
        return mark_job_failed(uc, *fault, fmt::format("压缩失败: {}", *fault));
    try {
        // The deck is put in place only when whole: /download never serves
        // half of it. Folders a job makes are private.
        fs::make_folders(in.output_path.parent_path(), 0700);
        const compress::CompressReport report = compress::compress_pptx(in.input_path, in.output_path, in.options, sink);
        const auto written = written_file(in.output_path);
        // When the report says the input was kept, the text carries a fixed note in place of the
        // saved percentage and megabytes.
        const std::string detail =
            report.input_kept
                ? fmt::format("{:.2f} MB → {:.2f} MB（{}）", mb(report.original_bytes), mb(report.compressed_bytes),
                              compress::kKeptNoteZh)
                : fmt::format("{:.2f} MB → {:.2f} MB（节省 {:.1f}% · 减少 {:.2f} MB）", mb(report.original_bytes),
                              mb(report.compressed_bytes), report.saved_pct, mb(report.saved_bytes));
        return update_job(uc, [&](JobRecord& r) {
            r.state = JobState::done;
            r.phase = JobPhase::done;
            r.progress = 100;
            r.stage = "PPTX 瘦身完成";
            r.slide_count = report.slide_count;
            r.original_size_bytes = report.original_bytes;
            r.output_size_bytes = report.compressed_bytes;
            r.detail = detail;
            r.active_tasks.clear();
            r.compress_report = report;
            r.download_url = fmt::format("/download/{}", uc.job_id);
            r.written = written;
        });
    } catch (const std::exception& e) {
        const std::string message = message_of(e);
        return mark_job_failed(uc, message, fmt::format("压缩失败: {}", message));
    }
}

// --- Convert job ------------------------------------------------------------------

std::optional<JobRecord> run_convert_job(const JobUpdateContext& uc, const ConvertJobInputs& in) {
    // Checked before anything else, so a server without a compile service fails the job before it
    // is shown as running and before any folder is made.
    if (!convert::cloud_compile_configured()) {
        const std::string message = convert::no_compile_service_message();
        return mark_job_failed(uc, message, fmt::format("云端编译失败: {}", message));
    }
    change_job(uc, [&](JobRecord& r) {
        r.state = JobState::running;
        r.phase = JobPhase::parse;
        r.progress = 8;
        r.stage = "正在解析 PPTX 结构与版式...";
        r.detail = fmt::format("解压 OOXML、母版主题、图表、SmartArt 与动画时间轴 ({:.1f} MB)", in.input_size_mb);
        append_job_log(uc.started_at, r, fmt::format("开始直接解析 PPTX ({:.1f} MB)", in.input_size_mb));
    });
    if (auto fault = output_place_fault(in.work_dir, uc.job_id, in.output_dir, true, "output_dir"))
        return mark_job_failed(uc, *fault, fmt::format("云端编译失败: {}", *fault));
    const stdfs::path output = in.output_dir / "index.html";
    convert::ThinConvertOptions options;
    options.theme = in.theme;
    options.watermark = in.watermark;
    options.disable_media_download = in.disable_media_download;
    options.scorm = in.scorm;
    options.notice = log_notice(uc);
    auto progress = [&uc](double fraction, const std::string& message) {
        // The compile moves the bar from 10 to 98, just above the 8 set at the start. The cap of
        // 99 matters only if a fraction above 1 is reported.
        const std::uint8_t percent = map_percent(10, 88, fraction, 99);
        std::string detail = text::lossy_utf8(message);
        change_job(uc, [&](JobRecord& r) {
            r.phase = JobPhase::html;
            r.progress = percent;
            r.stage = "薄壳云端核心编译中...";
            r.detail = detail;
        });
    };
    try {
        fs::make_folders(in.output_dir, 0700);
        const convert::CloudCompileMeta meta = convert::thin_convert_html5(in.input_path, output, options, progress);
        const auto size = size_of(output);
        const auto written = written_file(output);
        // An output folder outside the job's own still yields a download link, but no preview
        // link.
        const bool previewable = in_job_folder(in.work_dir, uc.job_id, in.output_dir, "published");
        const std::string detail = fmt::format("已生成压缩单文件 HTML ({:.2f} MB) · 共 {} 页 · 核心云端编译 + 本地零上传封装",
                                               mb(size.value_or(0)), meta.slide_count);
        return update_job(uc, [&](JobRecord& r) {
            r.state = JobState::done;
            r.phase = JobPhase::done;
            r.slide_count = meta.slide_count;
            r.stage = "转换完成";
            r.detail = detail;
            r.progress = 100;
            // Stays without a value when the size could not be read, whereas the detail text shows
            // 0.00 MB in that case.
            r.output_size_bytes = size;
            if (previewable) r.preview_url = fmt::format("/preview/{}/published/index.html", uc.job_id);
            r.download_url = fmt::format("/download/{}", uc.job_id);
            r.written = written;
            append_job_log(uc.started_at, r, "✅ 转换完成");
        });
    } catch (const std::exception& e) {
        const std::string message = message_of(e);
        return mark_job_failed(uc, message, fmt::format("云端编译失败: {}", message));
    }
}

// --- PDF job -------------------------------------------------------------------------

std::optional<JobRecord> run_pdf_job(const JobUpdateContext& uc, const PdfJobInputs& in) {
    if (!convert::cloud_compile_configured()) {
        const std::string message = convert::no_compile_service_message();
        return mark_job_failed(uc, message, fmt::format("PDF 渲染失败: {}", message));
    }
    change_job(uc, [&](JobRecord& r) {
        r.state = JobState::running;
        r.phase = JobPhase::parse;
        r.progress = 10;
        r.stage = "正在解析 PPTX 页面与矢量图形...";
        r.detail = fmt::format("跳过音视频转码，仅提取版式、文字与图片 ({:.1f} MB)", in.input_size_mb);
        append_job_log(uc.started_at, r, fmt::format("开始直接解析 PPTX ({:.1f} MB)", in.input_size_mb));
    });
    if (auto fault = output_place_fault(in.work_dir, uc.job_id, in.output_path, false, "output_path"))
        return mark_job_failed(uc, *fault, fmt::format("PDF 渲染失败: {}", *fault));
    std::optional<std::string> failure;
    std::uint64_t slides = 0;
    try {
        // Where the PDF goes is checked (its folder made, private) before any
        // work.
        const stdfs::path parent = in.output_path.parent_path();
        // A bare file name has an empty parent path; "." stands in for it.
        fs::make_folders(parent.empty() ? stdfs::path(".") : parent, 0700);
        fs::ResultFile pdf(in.output_path, fs::permissions_of(in.input_path));
        // The page is written and printed in a private folder beside the
        // PDF (in the job's folder, or beside the output a path job names),
        // gone when the job ends.
        const convert::PrintFolder folder(pdf);
        convert::ThinConvertOptions options = convert::print_page_options(in.watermark);
        options.title = convert::deck_title_for(in.input_path);
        options.notice = log_notice(uc);
        auto progress = [&uc](double fraction, const std::string& message) {
            // Compiling takes the bar from 15 to 70, for example 43 at half way (42.5 rounded up).
            // Printing then sits at 75 until the job ends, as it reports no progress here.
            const std::uint8_t percent = map_percent(15, 55, fraction, 70);
            std::string detail = text::lossy_utf8(message);
            change_job(uc, [&](JobRecord& r) {
                r.progress = percent;
                r.stage = "云端核心编译版式...";
                r.detail = detail;
            });
        };
        const convert::CloudCompileMeta meta =
            convert::thin_convert_html5(in.input_path, folder.page(), options, progress);
        slides = meta.slide_count;
        change_job(uc, [&](JobRecord& r) {
            r.progress = 75;
            r.stage = "正在本地渲染高清矢量 PDF...";
            r.slide_count = slides;
        });
        convert::print_html_to_pdf(folder.page(), pdf, in.print_time_limit);
        // Reached only when printing did not throw; after a failure the result is never committed.
        pdf.commit();
    } catch (const std::exception& e) {
        failure = message_of(e);
    }

    if (failure) return mark_job_failed(uc, *failure, fmt::format("PDF 渲染失败: {}", *failure));
    // Size and file identity are read from the final path, so these lines have to come after the
    // commit.
    const auto size = size_of(in.output_path);
    const auto written = written_file(in.output_path);
    const bool previewable = in_job_folder(in.work_dir, uc.job_id, in.output_path, "output.pdf");
    const double size_mb = mb(size.value_or(0));
    return update_job(uc, [&](JobRecord& r) {
        r.state = JobState::done;
        r.phase = JobPhase::done;
        r.slide_count = slides;
        r.stage = "PDF 生成完成";
        r.detail = fmt::format("已生成高清 PDF ({:.2f} MB) · 共 {} 页", size_mb, slides);
        r.progress = 100;
        r.output_size_bytes = size;
        if (previewable) r.preview_url = fmt::format("/preview/{}/output.pdf", uc.job_id);
        r.download_url = fmt::format("/download/{}", uc.job_id);
        r.written = written;
        append_job_log(uc.started_at, r, fmt::format("✅ PDF 生成完成：{:.2f} MB", size_mb));
    });
}

// --- Process job ------------------------------------------------------------------------

std::optional<JobRecord> run_process_job(const JobUpdateContext& uc, const ProcessJobInputs& in) {
    // Without a compile service the HTML5 and PDF steps cannot run: they are
    // skipped at once, and a job with nothing else to make fails before it
    // starts.
    const bool can_compile = convert::cloud_compile_configured();
    // Steps that will be skipped for want of a compile service are left out of the split. With all
    // three asked for but no service, slimming then runs up to 99 instead of stopping at 56.
    const ProcessSpans spans = process_spans(in.out_pptx, in.out_html && can_compile, in.out_pdf && can_compile);
    // Here the relative part is ".", so the test is whether job_dir is the job's own folder under
    // the work directory. One answer serves both the HTML and the PDF link.
    const bool previewable = in_job_folder(in.work_dir, uc.job_id, in.job_dir, ".");
    // The deck the later steps read: the input at first, the slimmed copy once that has been
    // written.
    stdfs::path working_deck = in.input_path;
    bool slimmed = false;
    std::uint64_t last_slides = 0;
    // Set only when the HTML step has succeeded; the PDF step then prints that page instead of
    // compiling the deck again.
    std::optional<stdfs::path> player;

    const std::string no_service = can_compile ? std::string() : convert::no_compile_service_message();
    // If a slimmed deck is also wanted, the job goes on without the other two and only logs that
    // they were skipped.
    if (!can_compile && !in.out_pptx && (in.out_html || in.out_pdf)) return mark_job_failed(uc, no_service, no_service);
    const auto skip_step = [&](std::string_view step) {
        change_job(uc, [&](JobRecord& r) { append_job_log(uc.started_at, r, fmt::format("{} 跳过（{}）", step, no_service)); });
    };

    // Slimming step.
    if (in.out_pptx) {
        const std::string name =
            slim_deck_name(in.stem, compress::deck_kind_extension(working_deck), fs::name_limit(in.job_dir));
        const stdfs::path out = in.job_dir / name;
        compress::CompressOptions options;
        options.prune_orphans = true;
        options.deduplicate = true;
        options.preset = in.preset;
        options.use_hevc = in.video_format == convert::VideoFormat::hevc;
        change_job(uc, [&](JobRecord& r) {
            r.state = JobState::running;
            r.phase = JobPhase::pptx;
            r.progress = 5;
            r.stage = "正在瘦身 PPTX（图片/视频仅压缩一次，后续自动复用）...";
        });
        // Slimming fills the bar from 5 to slim_end. With all three outputs the span is 51, so an
        // event at 50 percent gives 26 + 5 = 31 and one at 100 gives 56.
        const double span = static_cast<double>(spans.slim_end) - 5.0;
        auto sink = [&uc, span, slim_end = spans.slim_end](compress::CompressProgress ev) {
            const std::uint8_t t =
                static_cast<std::uint8_t>(map_percent(0, span, ev.percent / 100.0, 255) + 5);
            const std::uint8_t percent = std::min(slim_end, t);
            std::string stage = fmt::format("瘦身 PPTX · {}", text::lossy_utf8(ev.message));
            std::string detail = text::lossy_utf8(ev.detail);
            for (auto& a : ev.active_tasks) a = text::lossy_utf8(a);
            change_job(uc, [&](JobRecord& r) {
                r.phase = JobPhase::pptx;
                // Events of several pipeline threads: the percent never goes back.
                r.progress = std::max(r.progress, percent);
                r.stage = stage;
                r.detail = detail;
                r.active_tasks = ev.active_tasks;
                if (ev.log_line) append_job_log(uc.started_at, r, *ev.log_line);
            });
        };
        try {
            const compress::CompressReport report = compress::compress_pptx(working_deck, out, options, sink);
            last_slides = report.slide_count;
            OutputEntry entry;
            entry.kind = "pptx";
            entry.label = "瘦身版 PPTX";
            entry.file_name = text::lossy_utf8(name);
            entry.file_path = fs::path_text(out);
            entry.size_bytes = report.compressed_bytes;
            entry.download_url = fmt::format("/download/{}/pptx", uc.job_id);
            entry.note = report.input_kept
                             ? fmt::format("{:.1f} MB → {:.1f} MB（{} · 原版式动画 100% 保留）", mb(report.original_bytes),
                                           mb(report.compressed_bytes), compress::kKeptNoteZh)
                             : fmt::format("{:.1f} MB → {:.1f} MB（省 {:.1f}% · 原版式动画 100% 保留）",
                                           mb(report.original_bytes), mb(report.compressed_bytes), report.saved_pct);
            change_job(uc, [&](JobRecord& r) {
                r.active_tasks.clear();
                r.slide_count = report.slide_count;
                r.compress_report = report;
                r.outputs.push_back(entry);
            });
            // Switched only after the compress call has returned, so the later steps never read a
            // half-written deck.
            working_deck = out;
            slimmed = true;
        } catch (const std::exception& e) {
            const std::string text = fmt::format("PPTX 瘦身失败: {}", message_of(e));
            // A failed slimming ends the whole job, with no attempt to go on from the original
            // deck.
            return mark_job_failed(uc, text, text);
        }
    }

    // HTML5 step.
    if (in.out_html && !can_compile) skip_step("HTML5");
    if (in.out_html && can_compile) {
        // No later step starts once the server has begun to stop.
        if (interrupt::stop_requested()) return mark_job_stopped(uc);
        // Without slimming slim_end is 5, and the step opens at 6.
        const std::uint8_t start = std::max<std::uint8_t>(spans.slim_end, 6);
        change_job(uc, [&](JobRecord& r) {
            r.state = JobState::running;
            r.phase = JobPhase::html;
            r.progress = start;
            r.stage = "正在生成压缩单文件 HTML5 课件...";
            r.detail = slimmed ? "直接复用瘦身版视频（零重复转码），图片转 WebP 极致压缩" : "解析 PPTX、并行优化图片与音视频";
            r.active_tasks.clear();
            append_job_log(uc.started_at, r, "开始生成 HTML5 交互课件");
        });
        const stdfs::path out = in.job_dir / "published" / "index.html";
        convert::ThinConvertOptions options;
        options.theme = in.theme;
        options.watermark = in.watermark;
        options.disable_media_download = in.disable_media_download;
        options.scorm = in.scorm;
        options.title = in.stem;  // the user's deck, not the slimmed copy's name
        options.notice = log_notice(uc);
        const double span = std::max(static_cast<double>(spans.html_end) - spans.slim_end, 1.0);
        auto progress = [&uc, span, slim_end = spans.slim_end, html_end = spans.html_end](double fraction,
                                                                                          const std::string& message) {
            // The fraction is scaled to this step's share, then added to where slimming ended.
            // With all three outputs that is 56 plus up to 26: half way gives 56 + 13 = 69.
            const std::uint8_t a = map_percent(0, span, fraction, 255);
            // The sum is made as an int and held to 255 before it is narrowed, so it cannot wrap
            // round to a small percent.
            const std::uint8_t b = static_cast<std::uint8_t>(std::min(255, slim_end + a));
            std::string detail = text::lossy_utf8(message);
            change_job(uc, [&](JobRecord& r) {
                r.phase = JobPhase::html;
                r.progress = std::min(html_end, b);
                r.stage = "生成 HTML5 · 云端核心编译 + 本地封装...";
                r.detail = detail;
                r.active_tasks.clear();
            });
        };
        try {
            const convert::CloudCompileMeta meta = convert::thin_convert_html5(working_deck, out, options, progress);
            last_slides = meta.slide_count;
            // Not set when the compile throws, but then the job ends in the handler below anyway.
            player = out;
            const std::uint64_t size = size_of(out).value_or(0);
            OutputEntry entry;
            entry.kind = "html";
            entry.label = "HTML5 单文件课件";
            entry.file_name = download_name(in.stem, ".html");
            entry.file_path = fs::path_text(out);
            entry.size_bytes = size;
            if (previewable) entry.preview_url = fmt::format("/preview/{}/published/index.html", uc.job_id);
            entry.download_url = fmt::format("/download/{}/html", uc.job_id);
            entry.note = fmt::format("{:.2f} MB · 共 {} 页 · 点击即播动画与音视频", mb(size), last_slides);
            change_job(uc, [&](JobRecord& r) {
                r.active_tasks.clear();
                r.slide_count = last_slides;
                // The job's own preview link is the HTML page's; the PDF step puts its link only
                // in its output entry.
                r.preview_url = entry.preview_url;
                r.outputs.push_back(entry);
                append_job_log(uc.started_at, r, fmt::format("✓ HTML5 单文件课件完成 ({:.2f} MB)", mb(size)));
            });
        } catch (const std::exception& e) {
            const std::string text = fmt::format("HTML5 编译失败: {}", message_of(e));
            return mark_job_failed(uc, text, text);
        }
    }

    // PDF step.
    if (in.out_pdf && !can_compile) skip_step("PDF");
    if (in.out_pdf && can_compile) {
        // Asked again because the stop may have come during the HTML step. The job then ends as
        // stopped even if earlier outputs are already listed.
        if (interrupt::stop_requested()) return mark_job_stopped(uc);
        // For a PDF alone html_end is 5, so the step opens at 6. After an HTML step it opens where
        // that one ended, for example at 82 with all three outputs.
        const std::uint8_t start = std::max<std::uint8_t>(spans.html_end, 6);
        change_job(uc, [&](JobRecord& r) {
            r.state = JobState::running;
            r.phase = JobPhase::pdf;
            r.progress = start;
            r.stage = "正在导出高清压缩 PDF...";
            r.detail = "直接复用已优化图片，秒级渲染文字可选中 PDF（微信直接点开）";
            r.active_tasks.clear();
            append_job_log(uc.started_at, r, "开始导出高清矢量 PDF");
        });
        const stdfs::path pdf = in.job_dir / "output.pdf";
        std::optional<std::string> failure;
        std::uint64_t size = 0;
        try {
            fs::ResultFile out(pdf);
            if (player) {
                // The player is printed where it lies.
                convert::print_html_to_pdf(*player, out, in.print_time_limit);
            } else {
                const convert::PrintFolder folder(out);
                convert::ThinConvertOptions options = convert::print_page_options(in.watermark);
                options.title = in.stem;
                options.notice = log_notice(uc);
                // The progress callback is empty, so the bar stays at the step's opening value
                // until the job ends.
                const auto meta =
                    convert::thin_convert_html5(working_deck, folder.page(), options, [](double, const std::string&) {});
                // When the player is printed instead, the count from the HTML step stays in force.
                last_slides = meta.slide_count;
                convert::print_html_to_pdf(folder.page(), out, in.print_time_limit);
            }
            // Taken from the result file before the commit and kept outside the block for the
            // entry made below.
            size = out.size();
            out.commit();
        } catch (const std::exception& e) {
            // Only noted here: whether it ends the job depends on what the earlier steps have
            // produced.
            failure = message_of(e);
        }

        if (!failure) {
            OutputEntry entry;
            entry.kind = "pdf";
            entry.label = "高清压缩 PDF";
            entry.file_name = download_name(in.stem, ".pdf");
            entry.file_path = fs::path_text(pdf);
            entry.size_bytes = size;
            if (previewable) entry.preview_url = fmt::format("/preview/{}/output.pdf", uc.job_id);
            entry.download_url = fmt::format("/download/{}/pdf", uc.job_id);
            entry.note = fmt::format("{:.2f} MB · 共 {} 页 · 微信/钉钉直接打开", mb(size), last_slides);
            change_job(uc, [&](JobRecord& r) {
                r.slide_count = last_slides;
                r.outputs.push_back(entry);
                append_job_log(uc.started_at, r, fmt::format("✓ 高清 PDF 导出完成 ({:.2f} MB)", mb(size)));
            });
        } else {
            const std::string line = fmt::format("PDF 跳过（{}）", *failure);
            // The slimmed deck and the player are the outputs listed so far;
            // a print that the stop ended ends the job.
            const bool has_outputs = slimmed || player.has_value();
            // A failed PDF costs only a log line when a deck or a player is already there, and the
            // job still ends as done. With nothing else to show, or when a stop was requested, the
            // job fails.
            if (has_outputs && !interrupt::stop_requested()) {
                change_job(uc, [&](JobRecord& r) { append_job_log(uc.started_at, r, line); });
            } else {
                return mark_job_failed(uc, *failure, line);
            }
        }
    }

    // Reached when each requested step has succeeded or been skipped, or when only the PDF failed
    // beside other outputs. The count in the text is therefore taken from the outputs listed, not
    // from those requested.
    return update_job(uc, [&](JobRecord& r) {
        r.state = JobState::done;
        r.phase = JobPhase::done;
        r.progress = 100;
        r.stage = fmt::format("全部处理完成（已生成 {} 份文件）", r.outputs.size());
        r.detail = fmt::format("原始 {:.1f} MB · 共 {} 页 · 可一键全部保存到「下载」", in.input_size_mb, last_slides);
        r.active_tasks.clear();
        append_job_log(uc.started_at, r, fmt::format("✅ 全部完成：共生成 {} 份成品文件", r.outputs.size()));
    });
}

}  // namespace tevlo::server::jobs
