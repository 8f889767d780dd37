// The route table of the server shell: embedded pages, health, releases.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "server/http/server.hpp"
#include "server/releases.hpp"
#include "server/server.hpp"
#include "support/http_client.hpp"
#include "support/scratch.hpp"

namespace {

using namespace tevlo::test;
namespace fs = std::filesystem;
namespace server = tevlo::server;

// Runs the HTTP server inside the test process on a loopback port and sends it real requests for
// pages, health and release files; the tests after these call the size, digest and work folder
// functions directly. The fixture starts the runtime, binds the listener and spawns the serving
// coroutine, which ends through stop_. Test and server share state_, so a slot taken in a test
// shows in the next health reply.
class Routes : public ::testing::Test {
protected:
    Routes() : runtime_(2, 4), tmp_("tevlo_routes_test_") {
        namespace asio = boost::asio;
        runtime_.start();
        work_ = tmp_.path() / "jobs";
        server::prepare_work_dir(work_);
        // The 3 comes back as max_concurrency in the health reply.
        state_ = server::jobs::make_server_state(runtime_, work_, 3);
        stop_ = std::make_shared<server::http::StopLatch>();
        auto listener = server::http::bind_listener(runtime_.executor(), {asio::ip::make_address("127.0.0.1"), 0});
        // Port 0 let the system choose, so the real number is read here, before the listener is
        // moved into the coroutine.
        port_ = listener.local_endpoint().port();
        // The future becomes ready when the serving coroutine ends, which is what the destructor
        // waits for.
        done_ = asio::co_spawn(runtime_.executor(),
                               server::http::serve_until_stopped(
                                   std::move(listener), std::make_shared<server::http::Router>(server::build_router(state_)),
                                   stop_),
                               asio::use_future);
    }
    // The order matters: the coroutine needs the running runtime to finish, so it is asked to stop
    // and given up to 30 seconds before the runtime is stopped. The join comes last, so that the
    // runtime's threads are done before the members they use are destroyed.
    ~Routes() override {
        stop_->request_stop();
        done_.wait_for(std::chrono::seconds(30));
        runtime_.stop();
        runtime_.join();
    }
    std::optional<HttpResponse> get(std::string_view target) { return http_request(port_, "GET", target); }

    // Declared first and so destroyed last, after the state and the future that were made from its
    // executor.
    server::jobs::Runtime runtime_;
    tevlo::fs::TempDir tmp_;
    fs::path work_;
    server::jobs::ServerState state_;
    std::shared_ptr<server::http::StopLatch> stop_;
    std::uint16_t port_ = 0;
    std::future<void> done_;
};

TEST_F(Routes, EmbeddedPages) {
    auto page = get("/?desktop=1");
    ASSERT_EQ(page->status, 200);
    EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find(std::string(server::product_title)), std::string::npos);
    // A placeholder left in the page would mean that the server sent the template without filling
    // it in.
    EXPECT_EQ(page->body.find("__TITLE__"), std::string::npos);
    EXPECT_EQ(page->body.find("__TEVLO_THIN_CLIENT__"), std::string::npos);
    EXPECT_EQ(page->body.find("__TEVLO_COMPILE_SERVICE__"), std::string::npos);
    // Its own compile route is the stub: the page is told so.
    EXPECT_NE(page->body.find("const originCompiles = false;"), std::string::npos);
    // The query has no effect on the page sent: both addresses give the same bytes.
    EXPECT_EQ(get("/")->body, page->body);
    EXPECT_FALSE(page->header("cache-control"));

    auto icon = get("/favicon.ico");
    EXPECT_EQ(icon->header("content-type"), "image/svg+xml");
    EXPECT_EQ(icon->header("cache-control"), "public, max-age=86400");
    EXPECT_EQ(get("/static/zero-upload.js")->header("cache-control"), "no-cache");
    for (const char* legal : {"/legal/privacy", "/legal/terms", "/legal/support"}) {
        auto r = get(legal);
        EXPECT_EQ(r->status, 200) << legal;
        EXPECT_EQ(r->header("content-type"), "text/html; charset=utf-8");
    }
    // The local-machine routes are in the table (a body that is not JSON is refused).
    EXPECT_EQ(http_request(port_, "POST", "/api/v1/convert-path", "{}")->status, 415);
}

TEST_F(Routes, HealthReportsSlotsInUse) {
    auto first = get("/health");
    ASSERT_EQ(first->status, 200);
    auto j = nlohmann::json::parse(first->body);
    EXPECT_EQ(j["active_jobs"], 0);
    EXPECT_EQ(j["max_concurrency"], 3);
    EXPECT_EQ(j["windows_native"], false);
    // An unchanged body shows that a health request does not count itself as an active job.
    EXPECT_EQ(get("/health")->body, first->body);
    // The slots are taken straight from the shared state with no job behind them, so the count of
    // 2 comes from the slots in use. Both results stay in scope for the request that follows.
    auto a = state_.execution_slots.try_acquire();
    auto b = state_.execution_slots.try_acquire();
    EXPECT_EQ(nlohmann::json::parse(get("/health")->body)["active_jobs"], 2);
    auto head = http_request(port_, "HEAD", "/health");
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
    // A refused method is answered with the list of those the route takes.
    EXPECT_EQ(http_request(port_, "POST", "/health")->header("allow"), "GET,HEAD");
    EXPECT_EQ(get("/health/")->status, 404);
}

TEST_F(Routes, ReleasesFromTheReleasesFolder) {
    const fs::path rel = tmp_.path() / "releases";  // beside the work folder
    fs::create_directories(rel);
    tevlo::fs::write_file(rel / "TevloPPT-win64.zip", std::string(1536, 'z'));
    // An empty package is still a regular file: it is listed without a size, yet its download
    // answers 200.
    tevlo::fs::write_file(rel / "TevloPPT-linux-x64.zip", "");
    ::mkfifo((rel / "TevloPPT-macos-arm64.zip").c_str(), 0600);
    // Each line is a case of its own: a digest with markup and a CRLF ending, a line without a
    // file name, and a name behind a folder.
    tevlo::fs::write_file(rel / "SHA256SUMS.txt",
                          "<b>abc</b>  *TevloPPT-win64.zip\r\nonlyone\nffff dir/TevloPPT-linux-x64.zip\n");
    auto list = get("/api/v1/releases");
    ASSERT_EQ(list->status, 200);
    auto j = nlohmann::json::parse(list->body);
    // Checked on the raw text, because the parsed object sorts its keys and would hide the order
    // sent. With position 0, rfind matches only at the start.
    EXPECT_EQ(list->body.rfind("{\"releases\":[{\"available\":", 0), 0u);
    EXPECT_EQ(j["version"], "0.1.0");
    ASSERT_EQ(j["releases"].size(), 3u);
    EXPECT_EQ(j["releases"][0]["available"], false);  // a FIFO is no package
    // 1536 bytes are 1.5 KB, shown rounded as 2 KB.
    EXPECT_EQ(j["releases"][1]["size_human"], "2 KB");
    EXPECT_EQ(j["releases"][1]["sha256"], "<b>abc</b>");
    EXPECT_EQ(j["releases"][2]["size_human"], "—");
    // The folder before the name was dropped, so "dir/TevloPPT-linux-x64.zip" gives its digest to
    // the plain name.
    EXPECT_EQ(j["releases"][2]["sha256"], "ffff");

    auto page = get("/downloads");
    EXPECT_EQ(page->status, 200);
    // The JSON list carries the digest as it was read; in the page it must be escaped, or its
    // markup would become part of the HTML.
    EXPECT_NE(page->body.find("<code>&lt;b&gt;abc&lt;/b&gt;</code>"), std::string::npos);
    EXPECT_NE(page->body.find("正在同步构建包..."), std::string::npos);
    EXPECT_NE(page->body.find("<html lang=\"zh-CN\">"), std::string::npos);
    // No compile service in this build: no advice to use the zero-upload path.
    EXPECT_EQ(page->body.find("零上传隐私模式"), std::string::npos);
    // The page follows the workbench's language ("lang"); unknown codes give
    // the Chinese page; the JSON list keeps its own texts.
    auto en = get("/downloads?x=1&lang=en");
    EXPECT_NE(en->body.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(en->body.find(">⬇ Download for Windows (2 KB)</a>"), std::string::npos);
    EXPECT_NE(en->body.find(">Package being synced...</span>"), std::string::npos);
    EXPECT_NE(en->body.find("<code>&lt;b&gt;abc&lt;/b&gt;</code>"), std::string::npos);
    EXPECT_EQ(en->body.find("正在"), std::string::npos);
    // The code is compared exactly: neither other letter case nor a region suffix selects the
    // English page.
    EXPECT_EQ(get("/downloads?lang=EN")->body, page->body);
    EXPECT_EQ(get("/downloads?lang=en-US")->body, page->body);
    EXPECT_EQ(j["releases"][1]["badge"], "Win10/11 x64 · 免 FFmpeg 单文件");

    auto zip = get("/releases/TevloPPT-win64.zip");
    EXPECT_EQ(zip->status, 200);
    EXPECT_EQ(zip->header("content-type"), "application/zip");
    EXPECT_EQ(zip->header("content-disposition"), "attachment; filename=\"TevloPPT-win64.zip\"");
    EXPECT_EQ(zip->body.size(), 1536u);
    // The %20 decodes to a leading space, which is trimmed before the file is looked up; a space
    // inside a name is refused below.
    EXPECT_EQ(get("/releases/%20SHA256SUMS.txt")->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(get("/releases/TevloPPT-linux-x64.zip")->status, 200);
    EXPECT_EQ(get("/releases/TevloPPT-macos-arm64.zip")->body, "Release package not uploaded yet");
    // The names are judged after decoding: two dots in a row, a space in the middle and a slash
    // written as %2F.
    for (const char* bad : {"/releases/a..b", "/releases/a%20b.zip", "/releases/a%2Fb"})
        EXPECT_EQ(get(bad)->body, "Invalid release filename") << bad;
}

TEST(Releases, SizesAndDigests) {
    struct Size {
        std::uint64_t bytes;
        // Halves go to the even number: 1536 is 1.5 and 2560 is 2.5, and both give 2 KB. The unit
        // is chosen from the byte count before rounding, so 1048575 gives 1024 KB and not 1.0 MB.
        const char* text;
    } sizes[] = {{0, "—"}, {1023, "1023 B"}, {1024, "1 KB"}, {1536, "2 KB"}, {2560, "2 KB"},
                 {1048575, "1024 KB"}, {1048576, "1.0 MB"}};
    for (const auto& s : sizes) EXPECT_EQ(server::size_human(s.bytes), s.text) << s.bytes;
    // A backslash does not part folder from name, so "bb" leaves the digest "aa" in place. For the
    // Linux package the later line with the plain name stands over "cc".
    auto d = server::parse_digest_file("aa *TevloPPT-win64.zip\nbb x\\TevloPPT-win64.zip\ncc a/b/TevloPPT-linux-x64.zip\r\n"
                                       "dd TevloPPT-linux-x64.zip\n");
    EXPECT_EQ(d["TevloPPT-win64.zip"], "aa");
    EXPECT_EQ(d["TevloPPT-linux-x64.zip"], "dd");
}

TEST(WorkDir, DefaultIsInTheUsersCacheNeverTheRuntimeDirectory) {
    using tevlo::testing::ScopedEnv;
    // The fallback carries the user id, so users who share one temporary folder get different work
    // folders.
    const std::string per_uid = (tevlo::fs::temp_root() / ("TevloPPT-jobs-" + std::to_string(::geteuid()))).string();
    struct Row {
        std::optional<std::string> cache, home;
        std::string expected;
    } rows[] = {
        {"/c", "/h", "/c/TevloPPT/jobs"},
        {"/c/", std::nullopt, "/c/TevloPPT/jobs"},
        {std::nullopt, "/h", "/h/.cache/TevloPPT/jobs"},
        {"", "/h", "/h/.cache/TevloPPT/jobs"},
        {"relative/cache", "/h", "/h/.cache/TevloPPT/jobs"},  // a relative cache home is ignored
        {std::nullopt, std::nullopt, per_uid},
        {std::nullopt, "", per_uid},
        {std::nullopt, "home", per_uid},
    };
    // Set for all rows, while no expected path lies under it: the runtime directory must have no
    // influence.
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::string("/run/user/4242"));
    for (const auto& row : rows) {
        ScopedEnv cache("XDG_CACHE_HOME", row.cache);
        ScopedEnv home("HOME", row.home);
        // Normalising removes a doubled slash, so "/c/" and "/c" can expect the same text.
        EXPECT_EQ(server::default_work_dir().lexically_normal().string(), row.expected)
            << row.cache.value_or("(unset)") << " " << row.home.value_or("(unset)");
    }
}

}  // namespace

// Another user who may change a folder on the way to the work directory
// could move it aside and put their own in its place.
TEST(WorkDir, NoFolderOnTheWayMayBeChangedByAnotherUser) {
    tevlo::fs::TempDir tmp("tevlo_work_path_test_");
    const fs::path t = tmp.path();
    const bool root = ::geteuid() == 0;  // only root can give a folder to another user
    // The mode is set in a second step because the umask would cut bits from it at creation.
    const auto folder = [&](const std::string& name, fs::perms mode) {
        fs::create_directories(t / name);
        fs::permissions(t / name, mode);
    };
    const auto all = fs::perms::all;
    folder("open", all);                                              // 0777
    folder("group", fs::perms::owner_all | fs::perms::group_all);     // 0770
    // The sticky bit keeps users who own neither the folder nor an entry from renaming or removing
    // that entry, unlike in "open".
    folder("sticky", all | fs::perms::sticky_bit);                    // 1777, as /tmp
    folder("sticky/mine", fs::perms::owner_all);
    folder("sticky/theirs", fs::perms::owner_all);
    folder("closed", fs::perms::owner_all);
    folder("closed/in-open", fs::perms::owner_all);
    fs::create_symlink(t / "open", t / "closed" / "to-open");
    fs::create_symlink(t / "sticky" / "mine", t / "sticky" / "their-link");
    if (root) {
        // A group of others: root's own group would be its private one.
        ASSERT_EQ(::chown((t / "group").c_str(), 0, 65534), 0);
        ASSERT_EQ(::chown((t / "sticky" / "theirs").c_str(), 65534, 65534), 0);
        // lchown changes the link itself; chown would follow it and give away "mine" instead.
        ASSERT_EQ(::lchown((t / "sticky" / "their-link").c_str(), 65534, 65534), 0);
    }
    // An empty fault means that the path must be accepted. Rows with needs_root depend on the
    // owners set above and are skipped for other users.
    struct Row {
        fs::path work;
        std::optional<fs::path> fault;  // the folder named
        std::string why;
        bool needs_root = false;
    } rows[] = {
        {t / "closed" / "work", std::nullopt, ""},
        {t / "sticky" / "mine" / "work", std::nullopt, ""},
        {t / "sticky" / "mine" / ".." / "mine" / "work", std::nullopt, ""},
        {t / "open" / "work", t / "open", "which other users may write to (mode 0777)"},
        {t / "open" / "a" / "b" / "work", t / "open", "which other users may write to (mode 0777)"},
        {t / "group" / "work", t / "group", "which other users may write to (mode 0770)", true},
        // A link leads through the open folder.
        {t / "closed" / "to-open" / "work", t / "open", "which other users may write to (mode 0777)"},
        // In a sticky folder only entries of this user or root are safe.
        {t / "sticky" / "theirs" / "work", t / "sticky", "belongs to another user (uid 65534)", true},
        {t / "sticky" / "their-link" / "work", t / "sticky", "belongs to another user (uid 65534)", true},
    };
    for (const auto& row : rows) {
        if (row.needs_root && !root) continue;
        SCOPED_TRACE(row.work.string());
        // None of the "work" folders exists, nor do "a" and "b" in one row, so the check must also
        // judge a path that is still to be created.
        const auto fault = server::work_dir_path_fault(row.work);
        if (!row.fault) {
            EXPECT_FALSE(fault) << *fault;
            continue;
        }
        ASSERT_TRUE(fault);
        // The comma after the folder pins the exact one: a message naming "open/a" would not match
        // "open, ".
        EXPECT_NE(fault->find("lies in " + row.fault->string() + ", "), std::string::npos) << *fault;
        EXPECT_NE(fault->find(row.why), std::string::npos) << *fault;
    }
}
