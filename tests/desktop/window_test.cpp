// The desktop window on a private X server, showing pages of a small web
// server on loopback: its look, closing by the user and by request, the
// new-window, download and crash hooks, the page's language, and the error
// without a display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "desktop/window.hpp"
#include "server/server.hpp"
#include "desktop_test_util.hpp"

namespace tevlo::desktop {
namespace {

namespace stdfs = std::filesystem;
using namespace test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kTitle(server::product_title);

// A page that lets the view's own background show, with two links that ask
// for a new window: a local file (upper half) and a web address (lower half).
std::string page(const TinyServer& server) {
    return "<!doctype html><html style='background:transparent'><body style='margin:0;background:transparent'>"
           "<a target='_blank' href='file:///etc/hostname' style='position:fixed;left:0;top:0;width:100%;height:50%'>"
           "</a><a target='_blank' href='" +
           server.url("/elsewhere") +
           "' style='position:fixed;left:0;top:50%;width:100%;height:50%'></a></body></html>";
}

// An answer; with a file name it is an attachment, with `cut` it stops after
// that many bytes of the body.
TinyServer::Reply reply(std::string type, std::string body, const std::string& file_name = {},
                        std::optional<std::size_t> cut = std::nullopt) {
    TinyServer::Reply r;
    r.content_type = std::move(type);
    r.body = std::move(body);
    if (!file_name.empty()) r.extra_headers = "Content-Disposition: attachment; filename=\"" + file_name + "\"\r\n";
    r.cut_after = cut;
    return r;
}

class WindowTest : public ::testing::Test {
protected:
    PrivateDisplay display;
    ScratchDir scratch;
    ScopedEnv home{"HOME", (scratch / "home").string()};
    ScopedEnv config{"XDG_CONFIG_HOME", std::nullopt};
    ScopedEnv no_a11y{"NO_AT_BRIDGE", "1"};
    // A session bus address, so that revealing goes through the FileManager1 call.
    ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scratch / "no-bus").string()};
    ScopedEnv language{"LANGUAGE", std::nullopt};
    ScopedEnv lc_all{"LC_ALL", "C.UTF-8"};
    RecordingPrograms fakes{{"xdg-open", "gdbus"}};
    TinyServer server;

    void SetUp() override {
        stdfs::create_directories(scratch / "home" / "Downloads");
        server.route("/", reply("text/html; charset=utf-8", page(server)));
    }

    // The one window of the probe, once it is mapped.
    WindowFacts window(int px = 0, int py = 0) {
        std::vector<WindowFacts> found;
        EXPECT_TRUE(wait_until([&] { return (found = find_windows(kTitle, px, py)).size() == 1; }));
        return found.empty() ? WindowFacts{} : found.front();
    }

    // Runs the probe until its page has loaded.
    std::unique_ptr<Child> open(const std::vector<std::string>& options = {}) {
        auto child = std::make_unique<Child>(probe_argv(server.url("/?desktop=1"), options));
        EXPECT_EQ(child->wait_line("loaded "), "loaded " + server.url("/?desktop=1"));
        return child;
    }

    static void expect_clean_end(Child& child, const std::string& how) {
        EXPECT_EQ(child.wait_line("ended "), "ended " + how);
        const auto result = child.finish();
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_FALSE(result.timed_out);
    }
};

TEST_F(WindowTest, ShowsThePageTitledSizedOnTheDarkBackgroundAndClosesWhenTheUserDoes) {
    const auto start = std::chrono::steady_clock::now();
    auto child = open();
    const auto load_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    RecordProperty("load_ms", std::to_string(load_ms));

    WindowFacts w = window(20, 20);
    EXPECT_EQ(w.width, 780);
    EXPECT_EQ(w.height, 820);
    EXPECT_EQ(w.min_width, 620);
    EXPECT_EQ(w.min_height, 640);
    // The transparent page shows the view's background, the workbench's body colour.
    EXPECT_TRUE(wait_until([&] { return window(20, 20).pixel == 0x0b1120; }))
        << std::hex << window(20, 20).pixel;

    send_delete_window(w.id);
    EXPECT_TRUE(child->wait_line("user-close"));
    expect_clean_end(*child, "user_closed");
}

// A window manager's close and a close request from another thread (what a
// handoff to a newer instance does) each end the loop cleanly, every time.
TEST_F(WindowTest, EndsCleanlyTwentyTimesInARowEitherWay) {
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        auto child = open();
        send_delete_window(window().id);
        expect_clean_end(*child, "user_closed");
    }
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        auto child = open({"--close"});
        expect_clean_end(*child, "close_requested");
    }
}

TEST_F(WindowTest, CloseRequestedBeforeTheLoopRunsStillEndsIt) {
    WindowCloser closer;
    closer.request_close();
    closer.request_close();  // a second request is harmless
    DesktopWindowOptions options;
    options.url = server.url("/");
    options.title = kTitle;
    options.closer = closer;
    EXPECT_EQ(run_desktop_window(options), WindowEnd::close_requested);
}

// A click on a link that wants a new window hands web addresses to the
// user's browser and nothing else; the window keeps showing the page.
TEST_F(WindowTest, NewWindowRequestsGoToTheBrowserOnlyForWebAddresses) {
    auto child = open();
    WindowFacts w = window();
    click(w.id, 100, 100);  // file:///etc/hostname
    click(w.id, 100, 600);  // the web address
    const auto calls = fakes.calls("xdg-open");
    ASSERT_FALSE(calls.empty());
    EXPECT_THAT(calls, ElementsAre(ElementsAre(server.url("/elsewhere"))));
    EXPECT_EQ(server.count("/elsewhere"), 0u);
    EXPECT_EQ(find_windows(kTitle).size(), 1u);
    EXPECT_EQ(count_mapped_windows(), 1u);
    send_delete_window(w.id);
    expect_clean_end(*child, "user_closed");
    const auto lines = child->lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("loaded ", 0) == 0; }),
              1);
}

// A download lands in the Downloads folder under a free name and is shown in
// the file manager; one cut short is not shown.
TEST_F(WindowTest, DownloadsLandUnderAFreeNameAndOnlyFinishedOnesAreShown) {
    const std::string bytes(200'000, 'p');
    server.route("/cut", reply("application/octet-stream", bytes, "cut.pptx", 1000));
    server.route("/report",
                 reply("application/vnd.openxmlformats-officedocument.presentationml.presentation", bytes, "report.pptx"));
    const stdfs::path downloads = scratch / "home" / "Downloads";
    spit(downloads / "report.pptx", "already here");

    // The cut one first; the good one a moment later.
    auto child = open({"--eval",
                       "function get(p) { const a = document.createElement('a'); a.href = p; a.download = '';"
                       " document.body.appendChild(a); a.click(); }"
                       "get('/cut'); setTimeout(() => get('/report'), 1500); 'ok'"});
    const auto calls = fakes.calls("gdbus");
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls.size(), 1u);
    const stdfs::path saved = downloads / "report (1).pptx";
    EXPECT_THAT(calls.front(), ::testing::Contains("['file://" + downloads.string() + "/report%20%281%29.pptx']"));
    EXPECT_EQ(slurp(saved), bytes);
    EXPECT_EQ(slurp(downloads / "report.pptx"), "already here");
    EXPECT_TRUE(server.count("/cut") == 1u);
    EXPECT_FALSE(stdfs::exists(downloads / "cut.pptx") && stdfs::file_size(downloads / "cut.pptx") == bytes.size());
    // Nothing more is revealed later.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(fakes.calls_now("gdbus").size(), 1u);
    send_delete_window(window().id);
    expect_clean_end(*child, "user_closed");
}

TEST_F(WindowTest, ANamelessDownloadIsSavedAsTheProductOutput) {
    server.route("/?nameless", reply("application/octet-stream", "nameless"));
    auto child = open({"--eval", "location.href = '/?nameless'; 'ok'"});
    const auto calls = fakes.calls("gdbus");
    ASSERT_FALSE(calls.empty());
    EXPECT_THAT(calls.front(), ::testing::Contains(HasSubstr("/Brimsel_output']")));
    EXPECT_EQ(slurp(scratch / "home" / "Downloads" / "Brimsel_output"), "nameless");
    send_delete_window(window().id);
    expect_clean_end(*child, "user_closed");
}

// The window bears the page's title and follows it when it changes; the
// page's file picker offers decks of all six kinds first, then every file.
TEST_F(WindowTest, TheTitleFollowsThePageAndThePickerOffersDecksFirst) {
    server.route("/", reply("text/html; charset=utf-8",
                            "<!doctype html><title>Erste</title><body style='margin:0'>"
                            "<input type='file' id='f' accept='.pptx' hidden>"
                            "<div style='position:fixed;inset:0' onclick=\"document.title = 'Zweite';"
                            " document.getElementById('f').click()\"></div></body>"));
    auto child = open({"--chooser"});
    std::vector<WindowFacts> found;
    ASSERT_TRUE(wait_until([&] { return (found = find_windows("Erste")).size() == 1; }));
    click(found.front().id, 100, 100);
    const std::string decks = "PowerPoint (*.pptx *.pptm *.ppsx *.ppsm *.potx *.potm)";
    EXPECT_EQ(child->wait_line("chooser "), "chooser " + decks + "|All files current " + decks);
    // Every kind of deck the page takes, in any letter case, and nothing else.
    EXPECT_EQ(child->wait_line("takes "), "takes a.pptx b.PPTM c.ppsx d.PpSm e.potx f.potm");
    EXPECT_TRUE(wait_until([&] { return (found = find_windows("Zweite")).size() == 1; }));
    ASSERT_EQ(found.size(), 1u);
    send_delete_window(found.front().id);
    expect_clean_end(*child, "user_closed");
}

TEST_F(WindowTest, AKilledPageProcessReloadsThePage) {
    auto child = open({"--kill-web-process"});
    EXPECT_EQ(child->wait_line("loaded "), "loaded " + server.url("/?desktop=1"));
    EXPECT_GE(server.count("/?desktop=1"), 2u);
    send_delete_window(window().id);
    expect_clean_end(*child, "user_closed");
}

TEST_F(WindowTest, ThePageSpeaksTheUsersLanguage) {
    const struct {
        const char* locale;
        const char* languages;
    } cases[] = {
        {"de_DE.UTF-8", R"(["de-DE"])"},
        {"zh_CN.UTF-8", R"(["zh-CN"])"},
        {"fr_CA.UTF-8", R"(["fr-CA"])"},
        {"C.UTF-8", R"(["en-US"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        ScopedEnv lang{"LC_ALL", c.locale};
        auto child = open({"--eval", "JSON.stringify(navigator.languages)"});
        EXPECT_EQ(child->wait_line("result"), std::string("result ") + c.languages);
        send_delete_window(window().id);
        expect_clean_end(*child, "user_closed");
    }
}

TEST_F(WindowTest, WithoutADisplayTheWindowCannotBeCreated) {
    ScopedEnv no_x{"DISPLAY", std::nullopt};
    ScopedEnv no_wayland{"WAYLAND_DISPLAY", std::nullopt};
    Child child(probe_argv(server.url("/")));
    const auto result = child.finish();
    EXPECT_EQ(result.exit_code, 1);
    const auto lines = child.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "error Failed to create native desktop window");
    EXPECT_THAT(lines[1], HasSubstr("no display"));
    EXPECT_THAT(lines[2], HasSubstr("`tevloppt ui --browser`"));
    EXPECT_THAT(lines[2], HasSubstr("TEVLO_NO_GUI"));
    EXPECT_TRUE(server.requests().empty());
}

TEST(DesktopNames, LanguagesFromTheUsersLanguageNames) {
    EXPECT_THAT(preferred_languages({"zh_CN.UTF-8", "zh_CN", "zh.UTF-8", "zh", "C"}), ElementsAre("zh-CN", "zh"));
    EXPECT_THAT(preferred_languages({"de_DE@euro", "de_DE", "de", "de", "POSIX"}), ElementsAre("de-DE", "de"));
    EXPECT_THAT(preferred_languages({"pt_BR", "pt", "en_US", "en"}), ElementsAre("pt-BR", "pt", "en-US", "en"));
    EXPECT_THAT(preferred_languages({"C"}), ElementsAre("en-US"));
    EXPECT_THAT(preferred_languages({}), ElementsAre("en-US"));
}

TEST(DesktopNames, DownloadNames) {
    EXPECT_EQ(download_name("report.pptx"), "report.pptx");
    EXPECT_EQ(download_name("../../etc/report.pptx"), "report.pptx");
    EXPECT_EQ(download_name("/tmp/x/"), "Brimsel_output");
    EXPECT_EQ(download_name(""), "Brimsel_output");
    EXPECT_EQ(download_name(".."), "Brimsel_output");
    EXPECT_EQ(download_name("caf\xff.pdf"), "caf\xEF\xBF\xBD.pdf");
}

}  // namespace
}  // namespace tevlo::desktop
