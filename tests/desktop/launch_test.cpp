// The default start of the real program on a private X server: the server
// behind the window, closing by the user, the handoff to a newer instance,
// the error without a display, and a picture of the window after a demo job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/server.hpp"
#include "support/deck_builder.hpp"
#include "support/processes.hpp"
#include "support/http_client.hpp"
#include "desktop_test_util.hpp"

namespace tevlo::desktop {
namespace {

namespace stdfs = std::filesystem;
using namespace test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The window bears the page's title, which is in the user's language.
const std::string kTitle = "Brimsel — *";

// The status line of a GET on loopback; empty when nothing answers.
std::string get_status(std::uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) reply.assign(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply.substr(0, reply.find("\r\n"));
}

class DesktopLaunch : public ::testing::Test {
protected:
    PrivateDisplay display;
    ScratchDir scratch;
    ScopedEnv home{"HOME", (scratch / "home").string()};
    ScopedEnv tmpdir{"TMPDIR", scratch.path().string()};
    ScopedEnv no_a11y{"NO_AT_BRIDGE", "1"};
    ScopedEnv no_gui{"TEVLO_NO_GUI", std::nullopt};
    RecordingPrograms fakes{{"xdg-open", "gdbus"}};
    std::uint16_t port = tevlo::test::free_port();
    stdfs::path work = scratch / "jobs";
    stdfs::path pid_file = work / ".tevlo-server.pid";

    void SetUp() override { stdfs::create_directories(scratch / "home"); }

    std::unique_ptr<Child> start_ui() {
        return std::make_unique<Child>(std::vector<std::string>{TEVLO_EXE, "ui", "--port", std::to_string(port),
                                                                "--work-dir", work.string()});
    }

    // Waits for a window of the program whose server answers, whose pid
    // file names `pid`; the window's id.
    unsigned long wait_open(int pid) {
        std::vector<WindowFacts> windows;
        EXPECT_TRUE(wait_until([&] { return (windows = find_windows(kTitle)).size() == 1; }));
        EXPECT_TRUE(wait_until([&] { return slurp(pid_file) == std::to_string(pid) + ":" + std::to_string(port) + "\n"; }));
        EXPECT_EQ(get_status(port, "/health"), "HTTP/1.1 200 OK");
        return windows.empty() ? 0 : windows.front().id;
    }

    void expect_ended(Child& child) {
        const auto result = child.finish();
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_FALSE(result.timed_out);
    }
};

TEST_F(DesktopLaunch, ClosingTheWindowStopsTheServerTwentyTimesInARow) {
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        auto child = start_ui();
        const unsigned long id = wait_open(child->pid());
        send_delete_window(id);
        expect_ended(*child);
        EXPECT_FALSE(stdfs::exists(pid_file));
        EXPECT_EQ(get_status(port, "/health"), "");
    }
}

TEST_F(DesktopLaunch, ANewerInstanceTakesOverAndTheOldWindowClosesTwentyTimesInARow) {
    auto older = start_ui();
    wait_open(older->pid());
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        auto newer = start_ui();
        expect_ended(*older);
        wait_open(newer->pid());
        older = std::move(newer);
    }
    send_delete_window(find_windows(kTitle).at(0).id);
    expect_ended(*older);
    EXPECT_FALSE(stdfs::exists(pid_file));
}

// Closing the window (or a SIGHUP, as a closed terminal sends) while a job
// slims a movie: the job's encoder ends, and its temporary folder, its
// unfinished result and the pid file are gone.
TEST_F(DesktopLaunch, AnEndMidJobLeavesNothingBehind) {
    ScopedEnv forced{"TEVLO_FORCE_FFMPEG", "1"};
    ScopedEnv tools{"TEVLO_FFMPEG_DIR", (scratch / "tools").string()};
    stdfs::create_directories(scratch / "tools");
    for (const char* name : {"ffmpeg", "ffprobe"}) {
        spit(scratch / "tools" / name, "#!/bin/sh\ncase \"$1\" in -version) echo \"$0 version 6\"; exit 0;; esac\n"
                                       "exec sleep 120\n");
        ::chmod((scratch / "tools" / name).c_str(), 0755);
    }
    tevlo::testing::DeckBuilder deck;
    deck.add_media("ppt/media/media1.mp4", std::string(2u << 20, 'm'));
    deck.add_relationship(deck.add_slide(), "rIdV", "video", "../media/media1.mp4");
    deck.write(scratch / "movie.pptx");
    const auto leftovers = [&] {
        std::vector<std::string> out;
        std::error_code ec;
        for (stdfs::recursive_directory_iterator it(scratch.path(), ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with("tevlo_compress_") || name.ends_with(".part") || name == ".tevlo-server.pid")
                out.push_back(it->path().string());
        }
        return out;
    };

    for (const bool close_window : {true, false}) {
        SCOPED_TRACE(close_window ? "closed window" : "SIGHUP");
        auto child = start_ui();
        const unsigned long id = wait_open(child->pid());
        const auto created = tevlo::test::http_request(
            port, "POST", "/api/v1/compress-path", R"({"pptx_path":")" + (scratch / "movie.pptx").string() + R"("})",
            {{"content-type", "application/json"}});
        ASSERT_TRUE(created && created->status == 202) << (created ? created->body : "no answer");
        // The movie waits in the slimming's folder for the tools, the deck's
        // hidden file in the job's folder.
        ASSERT_TRUE(wait_until([&] { return leftovers().size() == 3; }, 120s)) << leftovers().size();
        const auto tools_running = tevlo::testing::processes_of(child->pid());
        if (close_window) send_delete_window(id);
        else ::kill(child->pid(), SIGHUP);
        const auto result = child->finish();
        EXPECT_EQ(result.exit_code, close_window ? 0 : -1) << result.err;
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        for (const auto& [p, cmd] : tools_running) {
            EXPECT_TRUE(wait_until([p = p] { return tevlo::testing::has_ended(p); })) << cmd;
            ::kill(p, SIGKILL);
        }
    }
}

TEST_F(DesktopLaunch, WithoutADisplayTheStartFailsAndNamesTheWayWithoutAWindow) {
    ScopedEnv no_x{"DISPLAY", std::nullopt};
    ScopedEnv no_wayland{"WAYLAND_DISPLAY", std::nullopt};
    auto child = start_ui();
    const auto result = child->finish();
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_THAT(result.err, StartsWith("Error: Failed to create native desktop window\n"));
    EXPECT_THAT(result.err, HasSubstr("`tevloppt ui --browser`"));
    EXPECT_THAT(result.err, HasSubstr("TEVLO_NO_GUI"));
    // Nothing was started: no server, no pid file.
    EXPECT_FALSE(stdfs::exists(pid_file));
    EXPECT_EQ(get_status(port, "/health"), "");
}

// The window's title follows the page's: the user's language at first, then
// the one chosen in the page.
TEST_F(DesktopLaunch, TheWindowTitleFollowsThePagesLanguage) {
    ScopedEnv lang{"LC_ALL", "ja_JP.UTF-8"};
    Child server({TEVLO_EXE, "serve", "--host", "127.0.0.1", "--port", std::to_string(port), "--work-dir",
                  work.string()});
    ASSERT_TRUE(wait_until([&] { return get_status(port, "/health") == "HTTP/1.1 200 OK"; }));
    Child probe(probe_argv("http://127.0.0.1:" + std::to_string(port) + "/?desktop=1"));
    ASSERT_TRUE(probe.wait_line("loaded "));
    const std::string japanese = "Brimsel — PPTX 軽量化 · 単一ファイル HTML5 · 高精細 PDF";
    EXPECT_TRUE(wait_until([&] { return find_windows(japanese).size() == 1; }));
    const std::string german = "Brimsel — PPTX-Verkleinerung · HTML5 als eine Datei · Vektor-PDF";
    ASSERT_EQ(find_windows(kTitle).size(), 1u);
    send_delete_window(find_windows(kTitle).front().id);
    probe.finish();

    Child again(probe_argv("http://127.0.0.1:" + std::to_string(port) + "/?desktop=1",
                           {"--eval", "const s = document.getElementById('langSel'); s.value = 'de';"
                                      " s.dispatchEvent(new Event('change')); 'ok'"}));
    ASSERT_TRUE(again.wait_line("result ok"));
    EXPECT_TRUE(wait_until([&] { return find_windows(german).size() == 1; })) << find_windows(kTitle).at(0).title;
    send_delete_window(find_windows(kTitle).at(0).id);
    again.finish();
    ::kill(server.pid(), SIGKILL);
    server.finish();
}

// The language menu of the real page is drawn dark like the page, not as a
// light box whose light text cannot be read.
TEST_F(DesktopLaunch, TheLanguageMenuIsDrawnDark) {
    Child server({TEVLO_EXE, "serve", "--host", "127.0.0.1", "--port", std::to_string(port), "--work-dir",
                  work.string()});
    ASSERT_TRUE(wait_until([&] { return get_status(port, "/health") == "HTTP/1.1 200 OK"; }));
    // Once the page has the window's full width, it names the point to look
    // at in its title, which the window takes over.
    Child probe(probe_argv(
        "http://127.0.0.1:" + std::to_string(port) + "/?desktop=1&lang=en",
        {"--eval", "const tell = () => { if (window.innerWidth < 780 ||"
                   " getComputedStyle(document.body).backgroundColor !== 'rgb(11, 17, 32)') {"
                   " setTimeout(tell, 200); return; }"
                   " const r = document.getElementById('langSel').getBoundingClientRect();"
                   " document.title = 'at ' + Math.round(r.left + 4) + ' ' + Math.round(r.top + r.height / 2); };"
                   " setTimeout(tell, 500); 'ok'"}));
    std::vector<WindowFacts> windows;
    ASSERT_TRUE(wait_until([&] { return (windows = find_windows("at *")).size() == 1; }));
    int x = 0, y = 0;
    ASSERT_EQ(std::sscanf(windows.front().title.c_str(), "at %d %d", &x, &y), 2) << windows.front().title;
    // A loaded machine can take a while to paint the styled frame: the menu
    // must turn dark within the bound (a light one never does).
    unsigned long pixel = 0;
    const auto dark = [&] {
        const auto found = find_windows("at *", x, y);
        if (found.empty()) return false;
        pixel = found.front().pixel;
        return ((pixel >> 16) & 0xFF) + ((pixel >> 8) & 0xFF) + (pixel & 0xFF) < 3 * 0x60;
    };
    EXPECT_TRUE(wait_until(dark)) << std::hex << pixel << " at " << std::dec << x << "," << y;
    send_delete_window(windows.front().id);
    probe.finish();
    ::kill(server.pid(), SIGKILL);
    server.finish();
}

// Not a check: leaves a picture of the window after the built-in demo has
// run, for a person to look at (build/artefacts/desktop-window-demo.png).
TEST_F(DesktopLaunch, PictureOfTheWindowAfterADemoJob) {
    Child server({TEVLO_EXE, "serve", "--host", "127.0.0.1", "--port", std::to_string(port), "--work-dir",
                  work.string()});
    ASSERT_TRUE(wait_until([&] { return get_status(port, "/health") == "HTTP/1.1 200 OK"; }));
    Child probe(probe_argv("http://127.0.0.1:" + std::to_string(port) + "/?desktop=1",
                           {"--eval", "document.getElementById('demoBtn').click(); 'ok'", "--until",
                            "document.getElementById('result').children.length > 0"}),
                std::chrono::minutes(5));
    ASSERT_TRUE(probe.wait_line("until", std::chrono::minutes(4)));
    std::this_thread::sleep_for(1s);  // let the last frame paint
    const auto windows = find_windows(kTitle);
    ASSERT_EQ(windows.size(), 1u);
    const stdfs::path picture = stdfs::path(TEVLO_BINARY_DIR) / "artefacts" / "desktop-window-demo.png";
    EXPECT_TRUE(screenshot(windows.front().id, picture));
    RecordProperty("picture", picture.string());
    send_delete_window(windows.front().id);
    probe.finish();
    ::kill(server.pid(), SIGKILL);
    server.finish();
}

}  // namespace
}  // namespace tevlo::desktop
