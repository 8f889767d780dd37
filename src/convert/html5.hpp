#pragma once
// A deck into one self-contained HTML5 player page, through the cloud
// compile service; the deck's media never leave the machine.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result_file.hpp"

namespace tevlo::convert {

// What a caller asks of one conversion.
struct ThinConvertOptions {
    std::string theme = "dark";                // handed to the service unchanged
    std::optional<std::string> watermark;      // sent only when not blank
    bool disable_media_download = false;
    bool scorm = false;
    // The deck title sent to the service; absent: deck_title_for(input).
    // Set by callers that convert a temporary copy of the user's deck.
    std::optional<std::string> title;
};

// The deck as the service saw it; returned by every conversion.
struct CloudCompileMeta {
    std::string title;
    double slide_width = 0;
    double slide_height = 0;
    std::uint64_t slide_count = 0;
};

// Progress: a fraction from 0 to 1 and a message, on the converting thread.
using ConvertProgress = std::function<void(double fraction, const std::string& message)>;

// Converts `input` into the single-file page `output`. Throws tevlo::Error
// with its chain of causes; in a build without a compile service at once,
// before the deck is opened. Where the page goes is checked next, before any
// work (fs::ResultFile); the page is written beside it under a temporary
// name and put in place only when whole, so a failure leaves an earlier
// page there as it was.
CloudCompileMeta thin_convert_html5(const std::filesystem::path& input, const std::filesystem::path& output,
                                    const ThinConvertOptions& options, const ConvertProgress& progress);
// The same into a result file that the caller made (and puts in place).
CloudCompileMeta thin_convert_html5(const std::filesystem::path& input, fs::ResultFile& output,
                                    const ThinConvertOptions& options, const ConvertProgress& progress);
// The mode a page is created with (before the umask) when the deck's own
// permissions cannot be read.
inline constexpr unsigned kPageFileMode = 0666;

// "Presentation": the title of a deck whose path has no file name.
std::string default_deck_title();

// The title sent for a deck: the input's file stem (invalid UTF-8 replaced
// by U+FFFD), or default_deck_title().
std::string deck_title_for(const std::filesystem::path& input);

// Progress callbacks of the command line: each call prints one new line,
// "      [  0.3s]  24% message" for conversions, "      [  0.3s] message"
// for the pdf command.
void print_convert_progress(std::chrono::steady_clock::time_point start, double fraction,
                            const std::string& message);
void print_pdf_progress(std::chrono::steady_clock::time_point start, const std::string& message);

}  // namespace tevlo::convert
