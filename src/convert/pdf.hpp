#pragma once
// Printing an HTML page to PDF with a local headless browser.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "convert/html5.hpp"

namespace tevlo::convert {

// TEVLO_CHROME_PATH, then chromium, chromium-browser, google-chrome,
// google-chrome-stable and microsoft-edge on PATH and in the usual install
// folders. Never fails; nothing is cached.
std::optional<std::filesystem::path> find_local_browser();

// Prints `html` to `pdf` with the browser found by find_local_browser().
// The PDF is printed beside `pdf` under a temporary name and put in place
// only when the browser has made it (fs::ResultFile). Throws tevlo::Error.
void print_html_to_pdf(const std::filesystem::path& html, const std::filesystem::path& pdf);

// The same with a time limit: when it passes, the browser and every process
// it started are killed and the print fails as a browser failure does.
void print_html_to_pdf(const std::filesystem::path& html, const std::filesystem::path& pdf,
                       std::optional<std::chrono::milliseconds> time_limit);

// Prints into a result file that the caller made (and puts in place).
void print_html_to_pdf(const std::filesystem::path& html, fs::ResultFile& pdf,
                       std::optional<std::chrono::milliseconds> time_limit);

// What a deck's page is compiled with before it is printed: the light theme,
// the watermark, media downloads off, no SCORM package (the title is left to
// the caller).
ThinConvertOptions print_page_options(std::optional<std::string> watermark);

// The page URL handed to the browser: a percent-encoded file URL of `path`
// with the query "print=1".
std::string print_page_url(const std::filesystem::path& path);

}  // namespace tevlo::convert
