// Designated initializers leave the other option fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/process.hpp"

namespace tp = tevlo::process;
using namespace std::chrono_literals;

TEST(Process, ExitCodesAndCapture) {
    auto r = tp::run({"sh", "-c", "printf out; printf err >&2; exit 3"},
                     {.capture_stdout = true, .capture_stderr = true});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");

    // Uncaptured streams go nowhere; standard input is empty, not ours.
    r = tp::run({"sh", "-c", "echo hidden; cat; echo done >&2"});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    // Arguments are passed as they are, never through a shell.
    r = tp::run({"printf", "%s|", "a b", "$(id)", "*", ""}, {.capture_stdout = true});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, "a b|$(id)|*||");

    // Killed by a signal: not a normal exit.
    r = tp::run({"sh", "-c", "kill -TERM $$"});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_FALSE(r.ok());
}

TEST(Process, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Each stream gets far more than a pipe holds, interleaved.
    std::string seen;
    auto r = tp::run({"sh", "-c", "i=0; while [ $i -lt 40 ]; do head -c 100000 /dev/zero; "
                                  "head -c 100000 /dev/zero >&2; i=$((i+1)); done"},
                     {.capture_stderr = true,
                      .on_stdout = [&](std::string_view chunk) { seen.append(chunk); },
                      .timeout = 60s});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out.size(), 4000000u);
    EXPECT_EQ(seen.size(), 4000000u);
    EXPECT_EQ(r.err.size(), 4000000u);
}

TEST(Process, TimeoutKillsAndReaps) {
    const auto start = std::chrono::steady_clock::now();
    auto r = tp::run({"sleep", "30"}, {.timeout = 200ms});
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // A child that keeps writing past its deadline.
    r = tp::run({"sh", "-c", "while :; do echo x; sleep 0.01; done"},
                {.capture_stdout = true, .timeout = 200ms});
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.out.empty());

    // Nothing is left unreaped.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, LimitsBindTheChild) {
    // The child starts under the limits: 64 MiB of writable memory (in KiB)
    // and 1 s of CPU time.
    auto r = tp::run({"sh", "-c", "ulimit -d; ulimit -t"},
                     {.capture_stdout = true, .limits = tp::ResourceLimits{64ull << 20, 1}});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, "65536\n1\n");

    // An allocation past the memory limit fails inside the child ...
    r = tp::run({"perl", "-e", "my $x = 'a' x (256 << 20); print length $x"},
                {.capture_stdout = true, .limits = tp::ResourceLimits{64ull << 20, 0}});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.out, "");
    // ... and a child that spins is stopped once its CPU time is spent.
    r = tp::run({"sh", "-c", "while :; do :; done"}, {.timeout = 120s, .limits = tp::ResourceLimits{0, 1}});
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.ok());
}

TEST(Process, ThrowingCallbackStillReapsTheChild) {
    EXPECT_THROW(tp::run({"sh", "-c", "echo hi; exec sleep 30"},
                         {.on_stdout = [](std::string_view) { throw std::runtime_error("stop"); }}),
                 std::runtime_error);
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A child talked to while it runs: descriptors handed on arrive as 3, 4 in
// the order given (whatever numbers they had here), the extra environment
// wins over an inherited variable, and a throw from the work kills it.
TEST(Process, HandedDescriptorsEnvironmentAndWorkWhileItRuns) {
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    ::setenv("TEVLO_TEST_PASSED", "inherited", 1);
    std::string heard;
    tp::RunOptions o;
    o.pass_fds = {to_child[0], from_child[1]};
    o.env = {{"TEVLO_TEST_PASSED", "given"}};
    o.timeout = 30s;
    o.while_running = [&] {
        ::close(to_child[0]);
        ::close(from_child[1]);
        const std::string line = "ping\n";
        ASSERT_EQ(::write(to_child[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(to_child[1]);
        char buf[256];
        for (ssize_t n; (n = ::read(from_child[0], buf, sizeof buf)) > 0;) heard.append(buf, static_cast<std::size_t>(n));
        ::close(from_child[0]);
    };
    const auto r = tp::run({"sh", "-c", "read x <&3; echo \"$x $TEVLO_TEST_PASSED\" >&4; ls /proc/self/fd >&4"}, o);
    ::unsetenv("TEVLO_TEST_PASSED");
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(heard.substr(0, heard.find('\n')), "ping given");
    // 0 to 4, and the descriptor ls itself reads /proc/self/fd through.
    EXPECT_EQ(heard.substr(heard.find('\n') + 1), "0\n1\n2\n3\n4\n5\n");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(tp::run({"sleep", "30"}, {.while_running = [] { throw std::runtime_error("stop"); }}),
                 std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, NotFoundWorkingDirAndPathLookup) {
    auto r = tp::run({"tevlo-no-such-program-xyz"});
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.ok());
    r = tp::run({"/nonexistent/bin/tool"});
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(tp::run({}).started);

    tevlo::fs::TempDir dir("tevlo_test_");
    r = tp::run({"pwd"}, {.capture_stdout = true, .working_dir = dir.path()});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.out, dir.path().string() + "\n");

    EXPECT_EQ(tp::find_on_path("sh").value_or("").filename(), "sh");
    EXPECT_FALSE(tp::find_on_path("tevlo-no-such-program-xyz"));
    EXPECT_FALSE(tp::find_on_path("bin/sh"));

    // A file on PATH that is not executable is not found.
    tevlo::fs::write_file(dir.path() / "tevlo-plain", "#!/bin/sh\n");
    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    ::setenv("PATH", (dir.path().string() + ":" + saved).c_str(), 1);
    EXPECT_FALSE(tp::find_on_path("tevlo-plain"));
    ::setenv("PATH", saved.c_str(), 1);
}

TEST(Process, SpawnDetachedIsReaped) {
    EXPECT_TRUE(tp::spawn_detached({"true"}));
    EXPECT_FALSE(tp::spawn_detached({"tevlo-no-such-program-xyz"}));
    // The background reaper collects the child; give it a moment.
    for (int i = 0; i < 100; ++i) {
        errno = 0;
        if (::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD) break;
        std::this_thread::sleep_for(20ms);
    }
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A SIGHUP that the program ignores (it was started under nohup) stays
// ignored in every child it starts, whichever way; nothing else that it
// ignores does.
TEST(Process, AnIgnoredHangupStaysIgnoredInChildren) {
    tevlo::fs::TempDir dir("tevlo_test_");
    const auto ignored_in_child = [&](bool hangup_ignored) {
        struct sigaction ign {}, dfl {};
        ign.sa_handler = SIG_IGN;
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGHUP, hangup_ignored ? &ign : &dfl, nullptr);
        ::sigaction(SIGUSR1, &ign, nullptr);
        // The mask of ignored signals, as the child's /proc entry shows it
        // (bit n-1 for signal n), through run() and through launch().
        const std::string probe = "grep SigIgn: /proc/self/status";
        tp::RunOptions capture;
        capture.capture_stdout = true;
        const auto ran = tp::run({"/bin/sh", "-c", probe}, capture);
        const auto file = dir.path() / "launched";
        tp::launch({"/bin/sh", "-c", probe + " > '" + file.string() + "'"}, 10s);
        ::sigaction(SIGHUP, &dfl, nullptr);
        ::sigaction(SIGUSR1, &dfl, nullptr);
        const auto mask = [](const std::string& line) {
            return std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
        };
        return std::pair{mask(ran.out), mask(tevlo::fs::read_file(file))};
    };
    const std::uint64_t hup = 1ULL << (SIGHUP - 1);
    const std::uint64_t usr1 = 1ULL << (SIGUSR1 - 1);
    for (const bool hangup_ignored : {true, false}) {
        SCOPED_TRACE(hangup_ignored ? "started under nohup" : "started plainly");
        const auto [ran, launched] = ignored_in_child(hangup_ignored);
        EXPECT_EQ(ran & (hup | usr1), hangup_ignored ? hup : 0);
        EXPECT_EQ(launched & (hup | usr1), hangup_ignored ? hup : 0);
    }
}
