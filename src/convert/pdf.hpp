#pragma once
// Printing an HTML page to PDF with a local headless browser. The print is
// sealed: the browser has a private profile of its own in the temporary
// folder, the page loads nothing but itself (no other file, no network, no
// UDP), and the print has a time limit. Since nothing else is loaded, the
// page is printed where it lies.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "convert/html5.hpp"
#include "core/fs.hpp"
#include "core/result_file.hpp"

namespace tevlo::convert {

// The longest one print may take, on every road (the pdf command, the jobs).
inline constexpr std::chrono::seconds kPrintTimeLimit{180};

// The limit the pdf command prints with: kPrintTimeLimit.
std::chrono::milliseconds print_time_limit();

// The most memory of its own (not that of its program files) the print's
// browser may hold, all its processes together, for a page of `page_bytes`:
// kPrintMemoryFloor, which any ordinary page prints within, and
// kPrintMemoryPerPageByte times the page on top. A print that needs more is
// stopped: "the page needed more than N MB to print".
inline constexpr std::uint64_t kPrintMemoryFloor = std::uint64_t{1536} << 20;
inline constexpr std::uint64_t kPrintMemoryPerPageByte = 6;
std::uint64_t print_memory_limit(std::uint64_t page_bytes);

// TEVLO_CHROME_PATH, then chromium, chromium-browser, google-chrome,
// google-chrome-stable and microsoft-edge on PATH and in the usual install
// folders. Never fails; nothing is cached.
std::optional<std::filesystem::path> find_local_browser();

// A private folder to write a page to print in, beside the PDF it becomes
// (in the folder of `pdf`, the result file being written), so that the page
// takes no room in the temporary folder: ".pdf_work_<unique>.tevlo", made
// exclusively with mode 0700 and locked while it lives. It goes with
// everything in it when the object ends, and on an interrupt.
class PrintFolder {
public:
    explicit PrintFolder(const fs::ResultFile& pdf);

    const std::filesystem::path& path() const noexcept { return dir_.path(); }
    std::filesystem::path page() const { return path() / "print.html"; }

private:
    fs::TempDir dir_;
};

// Prints the page at `page`, where it lies, into `pdf`, a result file that
// the caller made (and puts in place). The browser's profile is a private
// folder "tevlo_pdf_<unique>" in the system temporary folder, gone after
// the print. The browser (its whole process group) is stopped when
// `time_limit` passes, or once it holds more than print_memory_limit() of
// the page. Throws tevlo::Error: "未找到本地 Chrome / Edge
// 浏览器，无法导出 PDF", "启动本地浏览器导出 PDF 失败" or "本地浏览器 PDF 导出失败",
// the last with what went wrong as its cause.
void print_html_to_pdf(const std::filesystem::path& page, fs::ResultFile& pdf, std::chrono::milliseconds time_limit);

// The same into the file `pdf`, put in place only when whole, within
// print_time_limit().
void print_html_to_pdf(const std::filesystem::path& html, const std::filesystem::path& pdf);

// What a deck's page is compiled with before it is printed: the light theme,
// the watermark, media downloads off, no SCORM package (the title is left to
// the caller).
ThinConvertOptions print_page_options(std::optional<std::string> watermark);

// The page URL handed to the browser: a percent-encoded file URL of `path`
// with the query "print=1".
std::string print_page_url(const std::filesystem::path& path);

}  // namespace tevlo::convert
