// The desktop window's libraries (GTK, WebKitGTK and what they bring) are
// loaded only when the window opens: the program links none of them, and
// the commands and servers that show no window never load them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "cli_test_util.hpp"
#include "server/server_process.hpp"
#include "support/http_client.hpp"

namespace tevlo::cli {
namespace {

namespace stdfs = std::filesystem;
using test::ScopedEnv;
using test::ScratchDir;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The libraries of the window that `text` (a list of loaded objects) names.
std::vector<std::string> window_libraries_in(const std::string& text) {
    std::vector<std::string> found;
    for (const char* name : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libsoup"}) {
        if (text.find(name) != std::string::npos) found.emplace_back(name);
    }
    return found;
}

TEST(WindowLibraries, TheProgramLinksNone) {
    process::RunOptions options;
    options.capture_stdout = true;
    options.timeout = std::chrono::seconds(60);
    const auto r = process::run({"ldd", TEVLO_EXE}, options);
    ASSERT_TRUE(r.ok());
    EXPECT_THAT(r.out, HasSubstr("libfmt"));  // ldd did list what the program links
    EXPECT_THAT(window_libraries_in(r.out), IsEmpty()) << r.out;
}

// The dynamic loader names every object it loads (LD_DEBUG=files), at start
// and later alike.
TEST(WindowLibraries, CommandsLoadNone) {
    ScratchDir dir;
    test::copy_deck("minimal.pptx", dir / "deck.pptx");
    ScopedEnv debug("LD_DEBUG", "files");
    const std::vector<std::vector<std::string>> cases = {
        {"--version"},
        {"compress", (dir / "deck.pptx").string(), "-o", (dir / "slim.pptx").string()},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        const auto r = test::run_program(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_THAT(r.err, HasSubstr("file=libfmt"));
        EXPECT_THAT(window_libraries_in(r.err), IsEmpty());
    }
    EXPECT_TRUE(stdfs::exists(dir / "slim.pptx"));
}

// `serve` and the console server of `ui --browser`, once they answer: what
// the running process has mapped, and everything it loaded up to its end.
TEST(WindowLibraries, ServersWithoutAWindowLoadNone) {
    ScratchDir dir;
    ScopedEnv no_open("TEVLO_NO_OPEN", std::string());
    ScopedEnv gui("TEVLO_NO_GUI", std::nullopt);
    const std::vector<std::vector<std::string>> cases = {
        {"serve", "--host", "127.0.0.1"},
        {"ui", "--browser"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        const stdfs::path work = dir / args.front();
        std::vector<std::string> argv = args;
        argv.insert(argv.end(), {"--port", "0", "--work-dir", work.string()});
        tevlo::test::ServerProcess server(argv, dir / (args.front() + ".log"), {"LD_DEBUG=files"});
        ASSERT_TRUE(server.wait_output("listening on", std::chrono::seconds(60))) << server.output();
        const auto health = tevlo::test::http_request(tevlo::test::pid_file_port(work), "GET", "/health");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
        const std::string maps = test::slurp("/proc/" + std::to_string(server.pid()) + "/maps");
        EXPECT_THAT(maps, HasSubstr("libfmt"));
        EXPECT_THAT(window_libraries_in(maps), IsEmpty());
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait_exit(std::chrono::seconds(60)), 0);
        EXPECT_THAT(window_libraries_in(server.output()), IsEmpty());
    }
}

}  // namespace
}  // namespace tevlo::cli
