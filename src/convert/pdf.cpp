#include "convert/pdf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "convert/detail/group_memory.hpp"
#include "convert/detail/print_limit.hpp"
#include "convert/print_session.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/interrupt.hpp"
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

// A pipe whose ends are closed with it (each one at most once).
struct OwnedPipe {
    int read_end = -1;
    int write_end = -1;
    OwnedPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw Error("启动本地浏览器导出 PDF 失败", {std::strerror(errno)});
        read_end = fds[0];
        write_end = fds[1];
    }
    ~OwnedPipe() {
        close_read();
        close_write();
    }
    OwnedPipe(const OwnedPipe&) = delete;
    OwnedPipe& operator=(const OwnedPipe&) = delete;
    void close_read() { close_fd(read_end); }
    void close_write() { close_fd(write_end); }
    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// "180 s", "2.5 s".
std::string seconds_text(std::chrono::milliseconds limit) {
    return fmt::format("{:g} s", static_cast<double>(limit.count()) / 1000.0);
}

// Where the profile folder's path is too long to be the browser's temporary
// folder, the browser makes the folder of its single-instance socket in the
// system's temporary folder and removes it only when it leaves by itself.
// Its profile's "SingletonSocket" link names that socket: a folder directly
// in the temporary folder, of this user, holding nothing but the browser's
// "Singleton*" entries, is removed with the profile folder.
void remove_browser_socket_folder(const std::filesystem::path& profile) noexcept {
    std::error_code ec;
    const std::filesystem::path socket = std::filesystem::read_symlink(profile / "SingletonSocket", ec);
    if (ec || !socket.is_absolute()) return;
    const std::filesystem::path folder = socket.parent_path();
    if (folder.filename() == "." || folder.filename() == "..") return;
    struct stat root {}, parent {}, st {};
    if (::stat(fs::temp_root().c_str(), &root) != 0 || ::stat(folder.parent_path().c_str(), &parent) != 0 ||
        root.st_dev != parent.st_dev || root.st_ino != parent.st_ino)
        return;
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (!entry.path().filename().string().starts_with("Singleton")) return;
    if (ec) return;
    fs::remove_tree(folder);
}

// Removes a profile folder, trying again for a while: the browser's helpers
// may still write in it for a moment after the browser has ended. Its crash
// reporter, which runs outside its process group and so outlives the group's
// end, is ended first.
void remove_profile_folder(const std::filesystem::path& path) noexcept {
    detail::end_processes_naming(path.string(), std::chrono::seconds(2));
    remove_browser_socket_folder(path / "profile");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        fs::remove_tree(path);
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)) ||
            std::chrono::steady_clock::now() >= until)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// How long a browser whose print has ended gets to leave by itself before
// it is killed.
constexpr std::chrono::seconds kStopGrace{5};

// The longest profile folder path that the browser is given as its temporary
// folder: it makes a socket in a folder of its own there, and a socket's
// path has at most 107 bytes.
constexpr std::size_t kMaxBrowserTempPath = 56;

std::mutex g_limit_mutex;
std::optional<std::chrono::milliseconds> g_limit_override;
std::optional<std::uint64_t> g_memory_floor_override;
std::atomic<std::uint64_t> g_last_memory_peak{0};

// How often the browser's memory is looked at.
constexpr std::chrono::milliseconds kMemoryWatchPeriod{100};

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

std::chrono::milliseconds print_time_limit() {
    std::lock_guard lock(g_limit_mutex);
    return g_limit_override.value_or(kPrintTimeLimit);
}

std::uint64_t print_memory_limit(std::uint64_t page_bytes) {
    std::uint64_t floor = kPrintMemoryFloor;
    {
        std::lock_guard lock(g_limit_mutex);
        floor = g_memory_floor_override.value_or(floor);
    }
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t extra =
        page_bytes > (most - floor) / kPrintMemoryPerPageByte ? most - floor : page_bytes * kPrintMemoryPerPageByte;
    return floor + extra;
}

namespace detail {
void set_print_time_limit_for_testing(std::optional<std::chrono::milliseconds> limit) {
    std::lock_guard lock(g_limit_mutex);
    g_limit_override = limit;
}

void set_print_memory_floor_for_testing(std::optional<std::uint64_t> bytes) {
    std::lock_guard lock(g_limit_mutex);
    g_memory_floor_override = bytes;
}

std::uint64_t last_print_memory_peak() { return g_last_memory_peak; }
}  // namespace detail

namespace {

// The browser's private profile ("profile") with its crash reports and,
// where the path is short enough, its temporary files: "tevlo_pdf_<unique>"
// in the system temporary folder, gone when the object ends, and on an
// interrupt.
class ProfileFolder {
public:
    ProfileFolder() : dir_("tevlo_pdf_"), on_interrupt_([path = dir_.path()] { remove_profile_folder(path); }) {}
    // Removed before the interrupt's clean-up is given up, so that the
    // folder goes whichever of the two comes first.
    ~ProfileFolder() { remove_profile_folder(dir_.path()); }
    ProfileFolder(const ProfileFolder&) = delete;
    ProfileFolder& operator=(const ProfileFolder&) = delete;

    const std::filesystem::path& path() const noexcept { return dir_.path(); }
    std::filesystem::path profile() const { return path() / "profile"; }

private:
    fs::TempDir dir_;
    interrupt::OnInterrupt on_interrupt_;
};

}  // namespace

PrintFolder::PrintFolder(const fs::ResultFile& pdf) : dir_(pdf.temp_path().parent_path(), ".pdf_work_") {}

void print_html_to_pdf(const std::filesystem::path& html, fs::ResultFile& pdf, std::chrono::milliseconds time_limit) {
    std::filesystem::path page = html;
    {
        std::error_code ec;
        std::filesystem::path canonical = std::filesystem::canonical(page, ec);
        if (!ec) page = std::move(canonical);
    }
    const auto browser = find_local_browser();
    if (!browser) throw Error("未找到本地 Chrome / Edge 浏览器，无法导出 PDF");
    const ProfileFolder folder;

    // The DevTools pipe: the browser reads our commands on its descriptor 3
    // and answers on its descriptor 4.
    OwnedPipe commands;
    OwnedPipe answers;

    const std::vector<std::string> argv = {
        browser->string(),
        "--headless=new",
        "--disable-gpu",
        "--no-sandbox",
        "--run-all-compositor-stages-before-draw",
        "--remote-debugging-pipe",
        "--user-data-dir=" + folder.profile().string(),
        "--no-first-run",
        "--no-default-browser-check",
        // No network at all, loopback included: every connection goes to a
        // proxy that is not there, and no name resolves.
        "--proxy-server=127.0.0.1:9",
        "--proxy-bypass-list=<-loopback>",
        "--host-resolver-rules=MAP * ~NOTFOUND",
        // No UDP at all, which no proxy carries: WebRTC sends nothing that
        // does not go through the proxy (no STUN, no TURN, no connectivity
        // checks, no multicast name announcements), and there is no QUIC.
        "--webrtc-ip-handling-policy=disable_non_proxied_udp",
        "--force-webrtc-ip-handling-policy",
        "--disable-quic",
        "about:blank",
    };
    process::RunOptions options;
    // The print has `time_limit`; then the browser is asked to leave (its
    // pipe closes) and is killed if it is still there after a grace.
    options.timeout = time_limit + kStopGrace;
    // In a group of its own, so that ending it (a time limit, an interrupt)
    // ends the helpers it started too.
    options.own_process_group = true;
    options.pass_fds = {commands.read_end, answers.write_end};
    // Its crash reports and settings stay in the profile's folder, not in
    // the user's home; so do its temporary files where the folder's path is
    // short enough for the socket the browser makes there.
    options.env = {{"BREAKPAD_DUMP_LOCATION", (folder.path() / "crash").string()}, {"GSETTINGS_BACKEND", "memory"}};
    if (folder.path().native().size() <= kMaxBrowserTempPath) options.env.emplace_back("TMPDIR", folder.path().string());
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    const std::string url = print_page_url(page);
    std::error_code size_error;
    const std::uint64_t memory_limit = print_memory_limit(std::filesystem::file_size(page, size_error));
    std::exception_ptr session_failure;
    int browser_pid = -1;
    bool memory_exceeded = false;
    options.on_start = [&](int pid) { browser_pid = pid; };
    options.while_running = [&] {
        // The browser holds its own ends now; ours go, so that either side
        // sees the other leave.
        commands.close_read();
        answers.close_write();
        // Its memory is watched while it prints: past the limit, its whole
        // group is killed, which ends the session below.
        detail::GroupMemoryWatch memory(browser_pid, memory_limit, kMemoryWatchPeriod);
        try {
            run_print_session(commands.write_end, answers.read_end, url, pdf.fd(), deadline);
        } catch (const Error&) {
            session_failure = std::current_exception();
        }
        memory_exceeded = memory.exceeded();
        g_last_memory_peak = memory.peak();
        // A browser whose pipe closes ends by itself, tidying up after
        // itself, which a kill would not let it do.
        commands.close_write();
        answers.close_read();
    };

    const auto failed = [](std::string cause) { return Error("本地浏览器 PDF 导出失败", {std::move(cause)}); };
    const auto timed_out = [&] {
        return failed(fmt::format("the browser did not finish printing within {} and was stopped",
                                  seconds_text(time_limit)));
    };
    const process::RunResult run = process::run(argv, options);
    if (!run.started) {
        throw Error("启动本地浏览器导出 PDF 失败", {fmt::format("cannot start {}", browser->string())});
    }
    if (memory_exceeded)
        throw failed(fmt::format("the page needed more than {} MB to print", memory_limit >> 20));
    if (session_failure) {
        try {
            std::rethrow_exception(session_failure);
        } catch (const PrintTimedOut&) {
            throw timed_out();
        } catch (const Error& e) {
            throw Error::wrap("本地浏览器 PDF 导出失败", e);
        }
    }
    if (run.timed_out) throw timed_out();
    if (run.exit_code != 0) throw failed(fmt::format("the browser exited with code {}", run.exit_code));
    if (pdf.size() == 0) throw failed("the browser made an empty PDF");
}

void print_html_to_pdf(const std::filesystem::path& html, const std::filesystem::path& pdf) {
    fs::ResultFile out(pdf);
    print_html_to_pdf(html, out, print_time_limit());
    out.commit();
}

}  // namespace tevlo::convert
