// What a start of the program costs in the default build (desktop window
// module beside the executable) against the build without the window,
// side by side in one run, each start alternating between the two:
//   `--version`: CPU time and peak memory;
//   `compress` of a small deck built here: CPU time and peak memory;
//   `serve`: time to its first 200 on /health, resident memory once idle,
//   and the CPU time of the whole run (start, one idle second, stop).
// Goal: the default build within 1.25x of the windowless one in CPU time
// and memory.
//
//   startup_bench [--windowless PATH] [--runs N]
//
// The default build is the tevloppt beside this benchmark's build. The
// windowless one is PATH when given; otherwise the benchmark configures and
// builds it itself into build-windowless/ of the source tree
// (-DTEVLO_DESKTOP=OFF, tests and benchmarks off, only the tevloppt target),
// which later runs bring up to date.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "support/deck_builder.hpp"
#include "support/http_client.hpp"

// Times one program in two builds by spawning it over and over and comparing the medians. Each
// child goes through start and reap, which yields its CPU time, peak memory and exit status; run
// adds the check for success, while serve_once works on the child between those two calls. Main
// obtains both executables and a small deck first, then appends every reading to a Row, on side a
// for the default build and side b for the windowless one. Nothing is reduced until the loop is
// over, when print turns the samples into medians and ratios.
extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes its own copy because it sorts, so the stored samples keep their order. With an even count
// it averages the middle two: 3, 1, 10, 2 sorts to 1, 2, 3, 10 and gives 2.5. No samples give 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Returns without waiting, so each pid must later be passed to reap once, or the child stays a
// zombie. args[0] must be a path: posix_spawn, unlike posix_spawnp, does not search PATH.
pid_t start(const std::vector<std::string>& args) {
    // posix_spawn wants non-const char pointers. They point into this copy's strings, so it must
    // not be resized once argv is filled.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The child's output is dropped, which keeps it out of the printed table and leaves terminal
    // or pipe speed out of the timing.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid < 0) throw tevlo::Error("cannot start " + args.at(0));
    return pid;
}

struct Usage {
    double cpu_ms = 0;
    double peak_mb = 0;
    int status = 0;
};

// wait4 reports the usage of this one child, whereas getrusage(RUSAGE_CHILDREN) would add up all
// children reaped so far. A signal that interrupts the wait just repeats it.
Usage reap(pid_t pid) {
    int status = 0;
    rusage ru{};
    while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    // ru_maxrss is in KiB on Linux, hence the division by 1024. For the times, 0 s and 12,500 us
    // make 12.5 ms.
    return {ms(ru.ru_utime) + ms(ru.ru_stime), ru.ru_maxrss / 1024.0, status};
}

// A failed run throws instead of yielding a sample, since a program that stops early would look
// cheap and pull the median down.
Usage run(const std::vector<std::string>& args) {
    const Usage u = reap(start(args));
    if (!WIFEXITED(u.status) || WEXITSTATUS(u.status) != 0) {
        throw tevlo::Error(fmt::format("{} {} failed", args.at(0), args.size() > 1 ? args[1] : ""));
    }
    return u;
}

// Reads the current resident size, not the peak, so the process must still be running; without a
// VmRSS line the result is 0. stod skips the blanks after the six-character label and stops before
// the unit: "VmRSS: 20480 kB" gives 20.0.
double resident_mb(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

struct Sample {
    std::vector<double> a, b;  // default, windowless
};

// One line of the table with its samples. With goal false the ratio is still printed, but the last
// column shows "-" instead of a verdict.
struct Row {
    Row(std::string what_, std::string unit_, bool goal_ = true)
        : what(std::move(what_)), unit(std::move(unit_)), goal(goal_) {}
    std::string what;
    std::string unit;
    bool goal;
    Sample sample;
};

void print(const std::vector<Row>& rows) {
    std::printf("%-44s %12s %12s %8s  %s\n", "", "default", "windowless", "ratio", "goal <= 1.25x");
    for (const auto& r : rows) {
        const double a = median(r.sample.a), b = median(r.sample.b);
        // A windowless median of 0 would otherwise be a division by zero.
        const double ratio = b > 0 ? a / b : 0;
        std::printf("%-44s %9.1f %-2s %9.1f %-2s %7.2fx  %s\n", r.what.c_str(), a, r.unit.c_str(), b, r.unit.c_str(),
                    ratio, !r.goal ? "-" : ratio <= 1.25 ? "met" : "NOT MET");
    }
}

stdfs::path windowless_build() {
    const stdfs::path source = TEVLO_SOURCE_DIR;
    const stdfs::path dir = source / "build-windowless";
    tevlo::process::RunOptions o;
    o.capture_stdout = true;
    o.capture_stderr = true;
    // Runs one cmake command quietly; its captured output is attached to the error if the command
    // fails.
    const auto step = [&](const std::vector<std::string>& argv) {
        const auto r = tevlo::process::run(argv, o);
        if (!r.ok()) throw tevlo::Error("building the windowless program failed", {r.out + r.err});
    };
    // Configuring happens only while there is no cache, so a change to the -D options below does
    // not reach an existing folder until its CMakeCache.txt is removed.
    if (!stdfs::exists(dir / "CMakeCache.txt")) {
        std::printf("configuring the windowless build in %s\n", dir.c_str());
        step({"cmake", "-S", source.string(), "-B", dir.string(), "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
              "-DTEVLO_DESKTOP=OFF", "-DTEVLO_BUILD_TESTS=OFF", "-DTEVLO_BUILD_BENCH=OFF"});
    }
    std::printf("building the windowless program in %s\n", dir.c_str());
    std::fflush(stdout);
    // The build runs every time, so that a changed source is never measured against an old binary.
    // hardware_concurrency may return 0, which max raises to one job.
    step({"cmake", "--build", dir.string(), "--target", "tevloppt", "-j",
          std::to_string(std::max(1u, std::thread::hardware_concurrency()))});
    return dir / "tevloppt";
}

// A one-slide deck with a 1280x720 picture shown at a quarter of its size.
void write_small_deck(const stdfs::path& dir, const stdfs::path& deck) {
    const stdfs::path png = dir / "picture.png";
    const auto r = tevlo::process::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc2=size=1280x720:rate=1", "-frames:v", "1", png.string()});
    if (!r.ok()) throw tevlo::Error("ffmpeg could not make the deck's picture");
    tevlo::testing::DeckBuilder builder;
    builder.add_media("ppt/media/image1.png", tevlo::fs::read_file(png));
    // In EMU, at 9,525 per pixel for 96 dpi, this is 320x180: a quarter of the picture's width and
    // of its height.
    builder.add_slide({tevlo::testing::SlidePicture("ppt/media/image1.png", 3048000, 1714500)});
    builder.write(deck);
}

struct ServeRun {
    double first_ok_ms = 0;
    double idle_mb = 0;
    double cpu_ms = 0;
};

ServeRun serve_once(const stdfs::path& exe, const stdfs::path& work) {
    const std::uint16_t port = tevlo::test::free_port();
    ServeRun out;
    const auto t0 = Clock::now();
    const pid_t pid = start({exe.string(), "serve", "--host", "127.0.0.1", "--port", std::to_string(port),
                             "--work-dir", work.string()});
    bool up = false;
    // An exception, an empty result and a status other than 200 all mean another try after 1 ms,
    // until 60 s have passed.
    while (ms_since(t0) < 60'000) {
        try {
            const auto r = tevlo::test::http_request(port, "GET", "/health");
            if (r && r->status == 200) {
                up = true;
                break;
            }
        } catch (const std::exception&) {
            // Not listening yet.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Counted from just before the spawn, so process creation and loading are included.
    out.first_ok_ms = ms_since(t0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Must come before the SIGTERM, as an ended process has no resident memory to read.
    out.idle_mb = resident_mb(pid);
    ::kill(pid, SIGTERM);
    // Reaped before the check of up, so a server that never answered is not left running when the
    // error is thrown. The exit status is not examined here.
    const Usage u = reap(pid);
    out.cpu_ms = u.cpu_ms;
    if (!up) throw tevlo::Error("serve never answered /health with 200: " + exe.string());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<stdfs::path> windowless;
    int runs = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option without its value fails this test and ends at the usage message with exit code
        // 2.
        if (a == "--windowless" && i + 1 < argc) windowless = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: startup_bench [--windowless PATH] [--runs N]\n");
            return 2;
        }
    }
    try {
        const stdfs::path with_window = TEVLO_EXE;
        const stdfs::path without = windowless ? *windowless : windowless_build();
#ifdef TEVLO_DESKTOP_MODULE
        std::printf("default build:    %s (window module %s)\n", with_window.c_str(), TEVLO_DESKTOP_MODULE);
#else
        std::printf("default build:    %s (this build has no window: both sides are windowless)\n",
                    with_window.c_str());
#endif
        std::printf("windowless build: %s\n", without.c_str());
        std::printf("processors: %u; runs per build: %d (version x3, compress and serve x1 each)\n\n",
                    std::thread::hardware_concurrency(), runs);

        tevlo::fs::TempDir scratch("tevlo_startup_bench_");
        const stdfs::path deck = scratch.path() / "small.pptx";
        write_small_deck(scratch.path(), deck);

        Row version_cpu{"--version: CPU time", "ms"}, version_peak{"--version: peak memory", "MB"};
        Row compress_cpu{"compress small deck: CPU time", "ms"}, compress_peak{"compress small deck: peak memory", "MB"};
        Row serve_first{"serve: time to first 200 on /health", "ms", false};
        Row serve_idle{"serve: idle resident memory", "MB"};
        Row serve_cpu{"serve: CPU time (start, 1 s idle, stop)", "ms"};

        for (int i = 0; i < runs; ++i) {
            // Both builds take their turn within each round, so a slow drift of the machine, such
            // as heat or other load, falls on both sides alike.
            for (int side = 0; side < 2; ++side) {
                const stdfs::path& exe = side == 0 ? with_window : without;
                const auto put = [side](Row& row, double v) { (side == 0 ? row.sample.a : row.sample.b).push_back(v); };
                // Three starts per round, so the default 10 runs give 30 version samples per
                // build, against 10 for the other measurements.
                for (int k = 0; k < 3; ++k) {
                    const Usage v = run({exe.string(), "--version"});
                    put(version_cpu, v.cpu_ms);
                    put(version_peak, v.peak_mb);
                }
                const stdfs::path out = scratch.path() / "slim.pptx";
                const Usage c = run({exe.string(), "compress", deck.string(), "-o", out.string()});
                put(compress_cpu, c.cpu_ms);
                put(compress_peak, c.peak_mb);
                // Each compress thus starts with no output file present, whichever build ran
                // before.
                stdfs::remove(out);
                // A work folder of its own for each side and round, such as jobs-1-0, keeps a
                // server from starting on what an earlier one left.
                const ServeRun s = serve_once(exe, scratch.path() / fmt::format("jobs-{}-{}", side, i));
                put(serve_first, s.first_ok_ms);
                put(serve_idle, s.idle_mb);
                put(serve_cpu, s.cpu_ms);
            }
        }
        std::printf("medians:\n");
        // The braces copy the rows, so this has to follow the last put.
        print({version_cpu, version_peak, compress_cpu, compress_peak, serve_first, serve_idle, serve_cpu});
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "startup_bench: %s\n", e.what());
        return 1;
    }
}
