#pragma once
// Printing an HTML page to PDF with a local headless browser. The print is
// sealed: the page is printed from a private folder of its own, with the
// browser's profile inside that folder, it loads nothing but itself (no
// other file, no network), and it has a time limit.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "convert/html5.hpp"
#include "core/fs.hpp"
#include "core/interrupt.hpp"
#include "core/result_file.hpp"

namespace tevlo::convert {

// The longest one print may take, on every road (the pdf command, the jobs).
inline constexpr std::chrono::seconds kPrintTimeLimit{180};

// The limit the pdf command prints with: kPrintTimeLimit.
std::chrono::milliseconds print_time_limit();

// TEVLO_CHROME_PATH, then chromium, chromium-browser, google-chrome,
// google-chrome-stable and microsoft-edge on PATH and in the usual install
// folders. Never fails; nothing is cached.
std::optional<std::filesystem::path> find_local_browser();

// A private folder to print from: "tevlo_pdf_<unique>" in the system
// temporary folder, made exclusively with mode 0700, for the page
// ("print.html") and the browser's profile. It goes with everything in it
// when the object ends, and on an interrupt.
class PrintFolder {
public:
    PrintFolder();
    ~PrintFolder();
    PrintFolder(const PrintFolder&) = delete;
    PrintFolder& operator=(const PrintFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return dir_.path(); }
    std::filesystem::path page() const { return path() / "print.html"; }
    std::filesystem::path profile() const { return path() / "profile"; }

private:
    fs::TempDir dir_;
    interrupt::OnInterrupt on_interrupt_;
};

// Prints the folder's page into `pdf`, a result file that the caller made
// (and puts in place). The browser (its whole process group) is stopped
// when `time_limit` passes. Throws tevlo::Error: "未找到本地 Chrome / Edge
// 浏览器，无法导出 PDF", "启动本地浏览器导出 PDF 失败" or "本地浏览器 PDF 导出失败",
// the last with what went wrong as its cause.
void print_html_to_pdf(const PrintFolder& folder, fs::ResultFile& pdf, std::chrono::milliseconds time_limit);

// Prints the page at `html`, copied into a PrintFolder of its own first.
void print_html_to_pdf(const std::filesystem::path& html, fs::ResultFile& pdf, std::chrono::milliseconds time_limit);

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
