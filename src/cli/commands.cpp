#include "cli/commands.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "cli/report.hpp"
#include "compress/progress_printer.hpp"
#include "compress/compress.hpp"
#include "compress/deck_kind.hpp"
#include "convert/cloud.hpp"
#include "convert/html5.hpp"
#include "convert/pdf.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/interrupt.hpp"
#include "core/path_names.hpp"
#include "core/result_file.hpp"
#include "core/text.hpp"
#include "core/timing.hpp"
#include "platform/os_text.hpp"
#include "platform/private_temp.hpp"

namespace tevlo::cli {

namespace stdfs = std::filesystem;

namespace {

// One console line (or piece) in a single write, flushed at once so that it
// shows up in order with the lines of the libraries we call.
template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
    const std::string line = fmt::format(format, std::forward<Args>(args)...);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Metadata read following links; true only for a regular file.
bool is_regular_file_following(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_regular_file(p, ec);
}

void require_input(const stdfs::path& input) {
    if (!is_regular_file_following(input))
        throw Error(fmt::format("Input file not found: {}", platform::lossy_utf8(input)));
}

std::uint64_t size_or_zero(const stdfs::path& p) {
    std::error_code ec;
    const auto size = stdfs::file_size(p, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Removes our own regular file at `p`; anything else there stays. Errors ignored.
void remove_own_file_quietly(const stdfs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(p.c_str());
}

std::string file_name_of(const stdfs::path& p) { return fs::file_name_of(p).value_or(std::string()); }

// The process id of a slim deck's name ("tevlo_thin_slim_{pid}.pptx"); none
// for any other name.
std::optional<pid_t> slim_deck_owner(std::string_view name) {
    constexpr std::string_view head = "tevlo_thin_slim_", tail = ".pptx";
    if (!name.starts_with(head) || !name.ends_with(tail)) return std::nullopt;
    const std::string_view digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(digits)));
}

// Slim decks that runs of this user left when they were killed: only the
// process named in the file's name uses it, so one whose process is gone is
// no one's any more.
void remove_slim_decks_of_ended_runs() {
    const pid_t me = ::getpid();
    fs::sweep_unlocked(
        fs::temp_root(),
        [me](std::string_view name) {
            const auto owner = slim_deck_owner(name);
            return owner && *owner != me && ::kill(*owner, 0) != 0 && errno == ESRCH;
        },
        fs::EntryKind::file);
}

// "saved 12.5% / -1.20 MB"; a saving too small to show in MB is given in
// bytes, and a deck kept as it was says so: never "-0.00".
std::string saved_text(const compress::CompressReport& report) {
    if (report.input_kept) return fmt::format("saved 0.0% / 0 bytes: {}", compress::kKeptNoteEn);
    if (report.saved_bytes == 0) return "saved 0.0% / 0 bytes";
    const std::string mb = fmt::format("{:.2f}", text::bytes_to_mb(report.saved_bytes));
    if (mb == "0.00")
        return fmt::format("saved {:.1f}% / -{}", report.saved_pct, text::count_text(report.saved_bytes, "byte", "bytes"));
    return fmt::format("saved {:.1f}% / -{} MB", report.saved_pct, mb);
}

}  // namespace


std::string input_stem(const stdfs::path& input) { return fs::input_stem(input); }

stdfs::path input_folder(const stdfs::path& input) {
    stdfs::path parent = input.parent_path();
    if (parent.empty()) return ".";
    return parent;
}

std::optional<std::string> path_extension(const stdfs::path& p) {
    const std::string name = file_name_of(p);
    if (name.empty() || name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!text::is_valid_utf8(ext)) return std::nullopt;
    return ext;
}

bool has_pptx_extension(const stdfs::path& p) {
    const auto ext = path_extension(p);
    return ext && text::iequals_ascii(*ext, "pptx");
}

std::vector<stdfs::path> list_pptx_files(const std::vector<stdfs::path>& listing) {
    std::vector<stdfs::path> out;
    for (const auto& entry : listing)
        if (has_pptx_extension(entry)) out.push_back(entry);
    return out;
}

stdfs::path slim_deck_path() {
    return fs::temp_root() / fmt::format("tevlo_thin_slim_{}.pptx", fs::current_pid());
}

stdfs::path html_output_path(const stdfs::path& input, const std::optional<stdfs::path>& output, bool multi_file) {
    // With multi_file the one page still goes where it would go without it:
    // a given path without an .htm/.html extension is taken as its folder.
    (void)multi_file;
    if (!output) return fs::derived_path(input_folder(input), input_stem(input), ".html");
    const auto ext = path_extension(*output);
    if (ext && (text::iequals_ascii(*ext, "htm") || text::iequals_ascii(*ext, "html"))) return *output;
    return *output / "index.html";
}

stdfs::path default_pdf_output_path(const stdfs::path& input) {
    return fs::derived_path(input_folder(input), input_stem(input), ".pdf");
}

stdfs::path default_compress_output_path(const stdfs::path& input) {
    return compress::slimmed_deck_path(input_folder(input), input_stem(input), "_压缩版", input);
}

stdfs::path convert_to_html5(const ConvertArgs& args) {
    interrupt::throw_if_stopped();
    const Clock::time_point start = Clock::now();
    // Nothing is slimmed or read for a page that cannot be compiled.
    convert::require_cloud_compile();
    require_input(args.input);
    const stdfs::path output = html_output_path(args.input, args.output, args.multi_file);
    // Where the page goes is checked (and its temporary file made) before
    // the deck is slimmed: an output named as a folder is made when it is
    // missing, and goes again with a run that fails.
    fs::ResultFile page(output, fs::permissions_of(args.input, convert::kPageFileMode));
    const stdfs::path slim = slim_deck_path();
    remove_slim_decks_of_ended_runs();
    // An interrupt takes the slim deck too (a failure leaves it).
    const interrupt::RemoveOnInterrupt remove_slim_on_interrupt(slim);

    stdfs::path deck = args.input;
    if (!args.no_compress) {
        say("[1/2] Compressing media locally in software (zero media upload)...\n");
        compress::CompressOptions options;
        options.prune_orphans = true;
        options.deduplicate = true;
        options.preset = compress::CompressPreset::balanced;
        options.use_hevc = args.video_format == VideoFormat::hevc;
        try {
            // The fixed name lives in the shared temporary folder: make it
            // ours before the pipeline writes to it.
            platform::create_private_file(slim);
            const compress::CompressReport report =
                compress::compress_pptx(args.input, slim, options, [](compress::CompressProgress) {});
            say("{}", media_failure_report(report));
            if (is_regular_file_following(slim)) deck = slim;
        } catch (const std::exception& e) {
            // A deck that cannot be slimmed is converted as it is, and the
            // user learns why the page is bigger than it would be; a stop
            // ends the run instead.
            interrupt::throw_if_stopped();
            say("{}", slimming_failure_line(e));
        }
    }

    say("[2/2] Compiling XML skeleton via Nimbrel & assembling local HTML5...\n");
    convert::ThinConvertOptions options;
    options.theme = std::string(theme_text(args.theme));
    options.watermark = args.watermark;
    options.disable_media_download = args.disable_media_download;
    options.scorm = args.scorm;
    // The page carries the user's deck name, also when the slimmed
    // temporary copy is what gets converted.
    options.title = convert::deck_title_for(args.input);
    const convert::CloudCompileMeta meta = convert::thin_convert_html5(
        deck, page, options,
        [start](double fraction, const std::string& message) { convert::print_convert_progress(start, fraction, message); });
    page.commit();

    remove_own_file_quietly(slim);
    const std::uint64_t size = size_or_zero(output);
    say("DONE in {:.2f}s -> {} ({}, {:.2f} MB single file)\n", timing::seconds_since(start),
        platform::lossy_utf8(output), text::count_text(meta.slide_count, "slide", "slides"), text::bytes_to_mb(size));
    return output;
}

void run_batch_command(const Batch& batch) {
    const Clock::time_point start = Clock::now();
    convert::require_cloud_compile();
    std::error_code ec;
    stdfs::create_directories(batch.output_dir, ec);
    if (ec) {
        const std::string shown = platform::lossy_utf8(batch.output_dir);
        if (stdfs::exists(batch.output_dir) && !stdfs::is_directory(batch.output_dir))
            throw Error(fmt::format("the output folder {} is a file", shown));
        throw Error(fmt::format("cannot create the output folder {}: {}", shown, ec.message()));
    }
    const std::size_t name_limit = fs::name_limit(batch.output_dir);

    stdfs::directory_iterator it(batch.input_dir, ec);
    if (ec) throw Error(ec.message());
    std::vector<stdfs::path> listing;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
        listing.push_back(it->path());
    }
    std::vector<stdfs::path> files = list_pptx_files(listing);
    std::sort(files.begin(), files.end());  // component by component, bytes within

    say("Batch converting {} -> {}\n", text::count_text(files.size(), "PPTX file", "PPTX files"),
        platform::lossy_utf8(batch.output_dir));
    std::size_t succeeded = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string stem = input_stem(files[i]);
        const std::string name = fs::fit_name(stem, batch.multi_file ? " (TevloHTML5)" : ".html", name_limit);
        say("\n=== [{}/{}] {} ===\n", i + 1, files.size(), text::shown_name(stem));
        ConvertArgs args;
        args.input = files[i];
        args.output = batch.output_dir / name;
        args.video_format = batch.video_format;
        args.theme = batch.theme;
        args.multi_file = batch.multi_file;
        args.no_compress = batch.no_compress;
        args.scorm = batch.scorm;
        args.watermark = batch.watermark;
        args.disable_media_download = !batch.allow_media_download;
        convert_to_html5(args);
        ++succeeded;
    }
    say("\nBATCH COMPLETE: {}/{} succeeded in {:.2f}s\n", succeeded, files.size(), timing::seconds_since(start));
}

void run_compress_command(const Compress& command) {
    const Clock::time_point start = Clock::now();
    require_input(command.input);
    const stdfs::path output = command.output ? *command.output : default_compress_output_path(command.input);
    say("TevloPPT — Compressing PPTX (zero PowerPoint): {}\n", platform::lossy_utf8(command.input));

    compress::CompressOptions options;
    options.prune_orphans = !command.no_prune_orphans;
    options.deduplicate = !command.no_deduplicate;
    options.preset = command.preset;
    options.use_hevc = command.video_format == VideoFormat::hevc;
    const compress::CompressReport report = compress::compress_pptx(
        command.input, output, options,
        [start](compress::CompressProgress event) { compress::print_compress_progress(start, event); });

    say("DONE in {:.2f}s -> {} ({:.2f} MB → {:.2f} MB, {})\n", timing::seconds_since(start),
        platform::lossy_utf8(output), text::bytes_to_mb(report.original_bytes),
        text::bytes_to_mb(report.compressed_bytes), saved_text(report));
    say("{}", media_failure_report(report));
}

void run_pdf_command(const Pdf& command) {
    const Clock::time_point start = Clock::now();
    convert::require_cloud_compile();
    require_input(command.input);
    const stdfs::path output = command.output ? *command.output : default_pdf_output_path(command.input);
    // Where the PDF goes is checked before anything is compiled.
    fs::ResultFile pdf(output, fs::permissions_of(command.input));

    // The page is written and printed in a private folder of its own beside
    // the PDF, which goes on every end: success, failure and interrupt.
    const convert::PrintFolder folder(pdf);
    const convert::ThinConvertOptions options = convert::print_page_options(command.watermark);

    say("[1/2] Compiling XML skeleton via Nimbrel (zero media upload)...\n");
    const convert::CloudCompileMeta meta = convert::thin_convert_html5(
        command.input, folder.page(), options,
        [start](double, const std::string& message) { convert::print_pdf_progress(start, message); });

    say("[2/2] Rendering vector PDF locally -> {}\n", platform::lossy_utf8(output));
    convert::print_html_to_pdf(folder.page(), pdf, convert::print_time_limit());
    pdf.commit();

    const std::uint64_t size = size_or_zero(output);
    say("DONE in {:.2f}s -> {} ({}, {:.2f} MB PDF)\n", timing::seconds_since(start), platform::lossy_utf8(output),
        text::count_text(meta.slide_count, "slide", "slides"), text::bytes_to_mb(size));
}

void run_inspect_command() { throw Error("Inspect subcommand is only available in internal server builds."); }

}  // namespace tevlo::cli
