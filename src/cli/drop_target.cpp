#include "cli/drop_target.hpp"

#include <cstdio>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/report.hpp"
#include "convert/cloud.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/interrupt.hpp"
#include "core/text.hpp"
#include "platform/os_text.hpp"
#include "platform/shell.hpp"

namespace tevlo::cli {

namespace {

// The longest path a header line shows.
constexpr std::size_t kShownPathBytes = 4096;

}  // namespace

bool is_existing_pptx_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && has_pptx_extension(path);
}

std::vector<std::filesystem::path> collect_pptx_arguments(const std::vector<std::string>& arguments) {
    std::vector<std::filesystem::path> out;
    for (const auto& a : arguments)
        if (is_existing_pptx_file(a)) out.emplace_back(a);
    return out;
}

void run_drop_target(const std::vector<std::filesystem::path>& paths) {
    // Without a compile service no deck can become a page: each deck fails at
    // once instead of after slimming it. The console a file manager opened
    // still shows the decks and waits for a key before it closes.
    std::optional<std::string> no_service;
    if (!convert::cloud_compile_configured()) no_service = convert::no_compile_service_message();
    std::optional<std::filesystem::path> last_result;
    bool failed = false;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string header =
            fmt::format("\n=== [{}/{}] TevloPPT 直接转换: {} ===\n", i + 1, paths.size(),
                        text::shown_text(platform::lossy_utf8(paths[i]), kShownPathBytes));
        std::fwrite(header.data(), 1, header.size(), stdout);
        std::fflush(stdout);

        ConvertArgs args;
        args.input = paths[i];
        try {
            if (no_service) throw Error(*no_service);
            last_result = convert_to_html5(args);
        } catch (const std::exception& e) {
            // A stop ends the run: no failure line, no next deck.
            interrupt::throw_if_stopped();
            const std::string line = fmt::format("转换失败: {}\n", one_line_error(e));
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
            failed = true;
        }
    }

    if (last_result && !fs::env_raw("TEVLO_NO_OPEN")) platform::open_with_shell(last_result->native());

    if (failed) {
        if (!fs::env_raw("TEVLO_NO_PAUSE")) {
            std::fputs("\n按回车键关闭窗口...", stdout);
            std::fflush(stdout);
            std::string ignored;
            std::getline(std::cin, ignored);
        }
        if (no_service) throw Error(*no_service);
        throw Error("One or more PPTX conversions failed");
    }
}

}  // namespace tevlo::cli
