#pragma once
// The console commands: convert, batch, compress, pdf and inspect.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/model.hpp"

namespace tevlo::cli {

using Clock = std::chrono::steady_clock;

// The file name without the part from its last "." (the whole name when it
// has no "." or only a leading one; ".." has none), as lossy text, else
// "presentation".
std::string input_stem(const std::filesystem::path& input);
// The input's parent folder; "." when it has none.
std::filesystem::path input_folder(const std::filesystem::path& input);
// The text after the last "." of the file name; none for names without a
// ".", with only a leading one, "..", or an extension that is not UTF-8.
std::optional<std::string> path_extension(const std::filesystem::path& p);
// True when the extension is "pptx" in any letter case. Does not touch the disk.
bool has_pptx_extension(const std::filesystem::path& p);
// The entries that pass has_pptx_extension, in the given order.
std::vector<std::filesystem::path> list_pptx_files(const std::vector<std::filesystem::path>& listing);

// Fixed-name temporary entry of this process in the system temporary folder.
std::filesystem::path slim_deck_path();  // "tevlo_thin_slim_{pid}.pptx"

// The page path a conversion writes for `input` and the optional output.
std::filesystem::path html_output_path(const std::filesystem::path& input,
                                       const std::optional<std::filesystem::path>& output, bool multi_file);
// The folder joined with "{stem}.pdf".
std::filesystem::path default_pdf_output_path(const std::filesystem::path& input);
// The folder joined with "{stem}_压缩版.{ext}", ext being the extension of
// the deck's kind (.pptx, .pptm, .ppsx, ...).
std::filesystem::path default_compress_output_path(const std::filesystem::path& input);
// Derived names cut their stem, at a character boundary, so that the whole
// name fits the file system.

struct ConvertArgs {
    std::filesystem::path input;
    std::optional<std::filesystem::path> output;
    VideoFormat video_format = VideoFormat::hevc;
    PlayerTheme theme = PlayerTheme::dark;
    bool multi_file = false;
    bool no_compress = false;
    bool scorm = false;
    std::optional<std::string> watermark;
    bool disable_media_download = true;
};

// One deck to one single-file HTML5 page, slimmed first unless no_compress.
// Returns the page's path. Throws tevlo::Error.
std::filesystem::path convert_to_html5(const ConvertArgs& args);

// Every .pptx of a folder into an output folder, in name order, stopping at
// the first failure. Throws tevlo::Error.
void run_batch_command(const Batch& batch);

// Throw tevlo::Error.
void run_compress_command(const Compress& command);
void run_pdf_command(const Pdf& command);
[[noreturn]] void run_inspect_command();

}  // namespace tevlo::cli
