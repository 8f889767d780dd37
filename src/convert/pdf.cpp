#include "convert/pdf.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/result_file.hpp"
#include "core/text.hpp"

namespace tevlo::convert {

namespace {

// Browser program names, most likely first.
constexpr const char* kBrowserNames[] = {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable",
                                         "microsoft-edge"};

// Where packages install them outside PATH.
constexpr const char* kInstallDirs[] = {"/usr/bin", "/snap/bin"};
constexpr const char* kOptLocations[] = {
    "/opt/google/chrome/google-chrome",
    "/opt/google/chrome/chrome",
    "/opt/chromium/chromium",
    "/opt/microsoft/msedge/microsoft-edge",
    "/opt/microsoft/msedge/msedge",
};

// A candidate counts when it names a regular file (links followed).
bool names_regular_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_url_safe(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

}  // namespace

std::optional<std::filesystem::path> find_local_browser() {
    if (auto value = fs::env_utf8("TEVLO_CHROME_PATH")) {
        const std::string trimmed = text::trim_unicode_space(*value);
        if (!trimmed.empty() && names_regular_file(trimmed)) return std::filesystem::path(trimmed);
    }
    for (const char* name : kBrowserNames) {
        if (auto found = process::find_on_path(name); found && names_regular_file(*found)) return found;
    }
    for (const char* dir : kInstallDirs) {
        for (const char* name : kBrowserNames) {
            std::filesystem::path p = std::filesystem::path(dir) / name;
            if (names_regular_file(p)) return p;
        }
    }
    for (const char* loc : kOptLocations) {
        if (names_regular_file(loc)) return std::filesystem::path(loc);
    }
    return std::nullopt;
}

ThinConvertOptions print_page_options(std::optional<std::string> watermark) {
    ThinConvertOptions options;
    options.theme = "light";
    options.watermark = std::move(watermark);
    options.disable_media_download = true;
    options.scorm = false;
    return options;
}

std::string print_page_url(const std::filesystem::path& path) {
    // Every byte outside the unreserved set is percent-encoded, so that "#",
    // "?", "%" and spaces in a folder name stay part of the path and the
    // query below is the only one.
    std::string url = "file://";
    for (unsigned char c : path.native()) {
        if (is_url_safe(c)) {
            url += static_cast<char>(c);
        } else {
            url += fmt::format("%{:02X}", c);
        }
    }
    url += "?print=1";
    return url;
}

void print_html_to_pdf(const std::filesystem::path& html, const std::filesystem::path& pdf) {
    print_html_to_pdf(html, pdf, std::nullopt);
}

void print_html_to_pdf(const std::filesystem::path& html, const std::filesystem::path& pdf,
                       std::optional<std::chrono::milliseconds> time_limit) {
    fs::ResultFile out(pdf);
    print_html_to_pdf(html, out, time_limit);
    out.commit();
}

void print_html_to_pdf(const std::filesystem::path& html, fs::ResultFile& pdf,
                       std::optional<std::chrono::milliseconds> time_limit) {
    std::filesystem::path page = html;
    {
        std::error_code ec;
        std::filesystem::path canonical = std::filesystem::canonical(html, ec);
        if (!ec) page = std::move(canonical);
    }

    const auto browser = find_local_browser();
    if (!browser) throw Error("未找到本地 Chrome / Edge 浏览器，无法导出 PDF");

    // The browser prints into the result's temporary file, which starts
    // empty: a browser that exits 0 without printing leaves it so.
    const std::vector<std::string> argv = {
        browser->string(),
        "--headless=new",
        "--disable-gpu",
        "--no-sandbox",
        "--run-all-compositor-stages-before-draw",
        "--virtual-time-budget=12000",
        "--no-pdf-header-footer",
        "--print-to-pdf=" + pdf.temp_path().string(),
        print_page_url(page),
    };
    process::RunOptions options;
    options.timeout = time_limit;
    // In a group of its own, so that ending it (a time limit, an interrupt)
    // ends the helpers it started too.
    options.own_process_group = true;
    const process::RunResult run = process::run(argv, options);
    if (!run.started) {
        throw Error("启动本地浏览器导出 PDF 失败", {fmt::format("cannot start {}", browser->string())});
    }
    if (run.timed_out || run.exit_code != 0) throw Error("本地浏览器 PDF 导出失败");
    if (!names_regular_file(pdf.temp_path()) || pdf.size() == 0) throw Error("本地浏览器 PDF 导出失败");
}

}  // namespace tevlo::convert
