#include "cli/entry.hpp"

#include <array>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "cli/commands.hpp"
#include "cli/drop_target.hpp"
#include "cli/launch.hpp"
#include "cli/model.hpp"
#include "cli/report.hpp"
#include "core/interrupt.hpp"

namespace tevlo::cli {

namespace {

// Words that send a start to the parser even when other arguments name decks.
bool is_parser_word(std::string_view a) {
    static constexpr std::array<std::string_view, 12> words = {
        "ui", "-h", "-V", "pdf", "help", "batch", "serve", "--help", "convert", "inspect", "compress", "--version"};
    for (auto w : words)
        if (a == w) return true;
    return false;
}

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

void write_all(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// Commands that slim decks or write results install an InterruptCleanup:
// SIGINT and SIGTERM then end the children (ffmpeg, the browser) and take the
// slimming's temporary folder and the unfinished result with them.
void dispatch(const Cli& cli) {
    if (!cli.command) {
        LaunchSettings settings;
        settings.work_dir = default_work_dir();
        launch_ui(settings);
        return;
    }
    std::visit(Overloaded{
                   [](const Convert& c) {
                       const interrupt::InterruptCleanup cleanup;
                       ConvertArgs args;
                       args.input = c.input;
                       args.output = c.output;
                       args.video_format = c.video_format;
                       args.theme = c.theme;
                       args.multi_file = c.multi_file;
                       args.no_compress = c.no_compress;
                       args.scorm = c.scorm;
                       args.watermark = c.watermark;
                       args.disable_media_download = !c.allow_media_download;
                       convert_to_html5(args);
                   },
                   [](const Compress& c) {
                       const interrupt::InterruptCleanup cleanup;
                       run_compress_command(c);
                   },
                   [](const Pdf& c) {
                       const interrupt::InterruptCleanup cleanup;
                       run_pdf_command(c);
                   },
                   [](const Inspect&) { run_inspect_command(); },
                   [](const Batch& c) {
                       const interrupt::InterruptCleanup cleanup;
                       run_batch_command(c);
                   },
                   [](const Ui& c) {
                       LaunchSettings settings;
                       settings.port = c.port;
                       settings.work_dir = c.work_dir ? *c.work_dir : default_work_dir();
                       settings.max_concurrency = c.max_concurrency;
                       settings.browser = c.browser;
                       settings.retention_hours = c.retention_hours;
                       settings.max_connections_per_client = c.max_connections_per_client;
                       launch_ui(settings);
                   },
                   [](const Serve& c) { launch_serve(c); },
               },
               *cli.command);
}

}  // namespace

void cli_main(const std::vector<std::string>& args) {
    // Plain deck paths (a drop onto the program) are converted without the
    // parser; everything else is parsed.
    if (args.size() > 1) {
        const std::string& first = args[1];
        if (!is_parser_word(first) && !(!first.empty() && first[0] == '-')) {
            const std::vector<std::string> rest(args.begin() + 1, args.end());
            const auto decks = collect_pptx_arguments(rest);
            if (!decks.empty()) {
                const interrupt::InterruptCleanup cleanup;
                run_drop_target(decks);
                return;
            }
        }
    }
    dispatch(parse_cli(args));
}

int run_main(int argc, char** argv) {
    // A closed output pipe must not kill the program in the middle of a
    // command; failed writes are simply lost.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    try {
        cli_main(args);
        interrupt::hold_while_stopping();
        return 0;
    } catch (const std::exception& e) {
        // Work cut short by an interrupt ends with the signal, not with the
        // error that the cut left behind.
        interrupt::hold_while_stopping();
        write_all(stderr, error_report(e));
        return 1;
    }
}

}  // namespace tevlo::cli
