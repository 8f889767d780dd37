#pragma once
// Helpers of the desktop window tests: a private X server, a small web
// server on loopback, the probe program that runs the window, and an X client
// that looks at the window and closes it as a window manager would.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "support/recording_programs.hpp"
#include "support/scratch.hpp"

namespace tevlo::desktop::test {

using namespace std::chrono_literals;

// Generous bounds: the machine may be loaded.
inline constexpr auto kLoadBound = 30s;

using tevlo::testing::RecordingPrograms;
using tevlo::testing::ScopedEnv;
using tevlo::testing::ScratchDir;
using tevlo::testing::slurp;
using tevlo::testing::spit;

// An Xvfb of the test's own, on the first free display; DISPLAY names it
// for the object's lifetime.
class PrivateDisplay {
public:
    PrivateDisplay();
    ~PrivateDisplay();
    const std::string& name() const { return name_; }

private:
    int pid_ = -1;
    std::string name_;
    std::optional<ScopedEnv> env_;
};

// A tiny HTTP/1.1 server on 127.0.0.1 that answers from a table of paths and
// records what was asked. Each answer closes its connection.
class TinyServer {
public:
    struct Reply {
        std::string content_type = "text/html; charset=utf-8";
        std::string body;
        std::string extra_headers;  // whole lines, each ended by "\r\n"
        // Send only this many bytes of the body, then close (a cut download).
        std::optional<std::size_t> cut_after;
    };
    TinyServer();
    ~TinyServer();
    // Answers a whole target ("/?x"), or a path whatever its query.
    void route(const std::string& target, Reply reply);
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    // Request targets in the order they came.
    std::vector<std::string> requests() const;
    std::size_t count(const std::string& target) const;

private:
    void serve(int fd);
    int listener_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Reply> routes_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A program run in the background (standard input from /dev/null) whose
// standard output is read line by line and whose standard error is kept.
// Killed when it runs longer than `limit`.
class Child {
public:
    struct Result {
        bool started = false;
        int exit_code = -1;  // -1 when it did not exit normally
        bool timed_out = false;
        std::string err;
    };
    explicit Child(std::vector<std::string> argv, std::chrono::milliseconds limit = 120s);
    ~Child();
    int pid() const { return pid_; }
    // Waits for a line starting with `prefix` that came after the last one
    // returned; none after `wait`.
    std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds wait = kLoadBound);
    // Waits for the end.
    Result finish();
    std::vector<std::string> lines() const;

private:
    int pid_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::size_t seen_ = 0;
    bool done_ = false;
    Result result_;
    std::thread thread_;
};

// The probe program with the given page and options.
std::vector<std::string> probe_argv(const std::string& url, const std::vector<std::string>& options = {});

// What an X client sees of a top-level window.
struct WindowFacts {
    unsigned long id = 0;
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    unsigned long pixel = 0;  // colour at (x, y) as 0xRRGGBB
};

// The mapped top-level windows with the given title on DISPLAY (a title
// ending in "*" is matched as a prefix); the pixel is read at (px, py) of each.
std::vector<WindowFacts> find_windows(const std::string& title, int px = 0, int py = 0);
// The number of mapped top-level windows on DISPLAY.
std::size_t count_mapped_windows();
// A left click at (x, y) of the window, through the X server's test extension.
void click(unsigned long id, int x, int y);
// Saves a picture of the window as it shows on the screen (PNG, through
// ffmpeg's X11 capture); false when that failed.
bool screenshot(unsigned long id, const std::filesystem::path& png);
// Sends WM_DELETE_WINDOW to the window, as a window manager does on close.
void send_delete_window(unsigned long id);

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds wait = kLoadBound);

}  // namespace tevlo::desktop::test
