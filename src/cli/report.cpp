/*
 * Turns exceptions and slimming results into text and prints nothing itself. Full error reports
 * split an exception into message and causes through two helpers that recognise the project's
 * Error type; the warnings instead put each cause on one line, limited by kShownCauseBytes.
 */
#include "cli/report.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/text.hpp"

namespace tevlo::cli {

namespace {

// The longest cause a console line carries.
constexpr std::size_t kShownCauseBytes = 480;

// The pointer form of dynamic_cast gives null for foreign exceptions, which then fall back to
// what().
std::string message_of(const std::exception& e) {
    if (auto* err = dynamic_cast<const Error*>(&e)) return err->message();
    return e.what();
}

// Foreign exceptions yield an empty list, so error_report leaves out the cause block.
std::vector<std::string> causes_of(const std::exception& e) {
    if (auto* err = dynamic_cast<const Error*>(&e)) return err->causes();
    return {};
}

// The lines of `text` after the first, each preceded by `indent`.
std::string indent_continuation(const std::string& text, const std::string& indent) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '\n') out += indent;
    }
    return out;
}

}  // namespace

std::string error_report(const std::exception& error) {
    std::string out = "Error: " + message_of(error);
    const auto causes = causes_of(error);
    if (!causes.empty()) {
        out += "\n\nCaused by:";
        if (causes.size() == 1) {
            out += "\n    " + indent_continuation(causes.front(), "    ");
        } else {
            // Several causes are numbered from 0. The index is padded to five columns and ": "
            // adds two, so the first starts "    0: " and the seven-space indent lines up
            // continuation lines under the text.
            for (std::size_t i = 0; i < causes.size(); ++i)
                out += fmt::format("\n{:>5}: {}", i, indent_continuation(causes[i], "       "));
        }
    }
    out += "\n";
    return out;
}

std::string one_line_error(const std::exception& error) { return one_line(error); }

std::string media_failure_report(const compress::CompressReport& report) {
    const auto& failures = report.media_failures;
    // Without failures the result is empty, with no heading.
    if (failures.empty()) return {};
    std::string out = failures.size() == 1
                          ? std::string("WARNING: 1 medium was kept as it was because its slimming failed:\n")
                          : fmt::format("WARNING: {} media were kept as they were because their slimming failed:\n",
                                        failures.size());
    for (const auto& f : failures)
        out += fmt::format("  {} ({}): {}\n", text::shown_name(f.path), compress::media_kind_name(f.kind),
                           text::shown_text(f.cause, kShownCauseBytes));
    return out;
}

// The message and its causes are joined first, so the byte limit covers them together.
std::string slimming_failure_line(const std::exception& error) {
    return fmt::format("WARNING: the deck was converted as it was because its slimming failed: {}\n",
                       text::shown_text(one_line_error(error), kShownCauseBytes));
}

}  // namespace tevlo::cli
