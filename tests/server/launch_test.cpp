// The real executable as a server: serve, ui --browser, TEVLO_NO_GUI, the
// start-up checks and the graceful stop on SIGINT / SIGTERM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "server/server_process.hpp"
#include "support/http_client.hpp"
#include "support/made_users.hpp"
#include "support/scratch.hpp"

namespace {

using namespace tevlo::test;
namespace fs = std::filesystem;

// Gives each test a temporary folder of its own for work directories and captured output. Servers
// are locals of the test bodies, so they are gone before the folder is removed.
class Launch : public ::testing::Test {
protected:
    Launch() : tmp_("tevlo_launch_test_") {}
    // Servers started one after another in a test use this same file for their output.
    fs::path out() const { return tmp_.path() / "out.txt"; }
    tevlo::fs::TempDir tmp_;
};

TEST_F(Launch, ServeRunsTheServerAndStopsOnSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        // A folder per signal, so that the second server does not start on what the first one
        // left.
        const fs::path work = tmp_.path() / ("work" + std::to_string(sig));
        // Port 0 lets the system choose a free port, which the test then learns from the pid file.
        // A concurrency of 0 is raised to 1, as the output and the health answer below both show.
        ServerProcess p({"serve", "--host", "127.0.0.1", "--port", "0", "--work-dir", work.string(),
                         "--max-concurrency", "0"},
                        out());
        ASSERT_TRUE(p.wait_output("TevloPPT server listening on http://127.0.0.1:")) << p.output();
        // Reading the port right after the listening line relies on the pid file being in place
        // before that line is printed.
        const std::uint16_t port = pid_file_port(work);
        EXPECT_EQ(p.output(), "TevloPPT server listening on http://127.0.0.1:" + std::to_string(port) + " (pid=" +
                                  std::to_string(p.pid()) + ", max_concurrency=1)\n");
        EXPECT_EQ(tevlo::fs::read_file(work / ".tevlo-server.pid"),
                  std::to_string(p.pid()) + ":" + std::to_string(port) + "\n");
        struct stat st {};
        ASSERT_EQ(::stat(work.c_str(), &st), 0);
        // The server made this folder itself and must close it to the group and to others.
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        auto health = http_request(port, "GET", "/health");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
        auto j = nlohmann::json::parse(health->body);
        EXPECT_EQ(j["max_concurrency"], 1);
        EXPECT_EQ(j["active_jobs"], 0);
        EXPECT_EQ(j["service"], "Brimsel (TevloPPT)");
        // Checked on the raw text, since parsing loses the order in which the keys were sent.
        EXPECT_EQ(health->body.rfind("{\"active_jobs\":", 0), 0u);

        p.signal(sig);
        // Exit status 0 shows that the server caught the signal and shut down in order; a process
        // killed by it would not report that, and would leave the pid file behind.
        EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0);
        EXPECT_FALSE(fs::exists(work / ".tevlo-server.pid"));
    }
}

// A start removes the temporary folders that killed runs left, and none that
// a live run holds.
TEST_F(Launch, AStartRemovesTemporaryFoldersOfKilledRuns) {
    const fs::path tmp = tmp_.path() / "tmp";
    fs::create_directories(tmp);
    // Declared outside the block below so that the folder is still held by this process when the
    // server starts.
    std::optional<tevlo::fs::TempDir> live;
    fs::path left;
    {
        // Both folders must be made where the server will look, so TMPDIR is changed for this
        // process during the block; the server gets the same value through its own environment.
        const tevlo::testing::ScopedEnv tmpdir("TMPDIR", tmp.string());
        live.emplace("tevlo_compress_1_2_");
        // Giving up the folder leaves it on disk with no process holding it, as a killed run
        // would. Both names have the same form, so the server cannot tell the two apart by name.
        left = tevlo::fs::TempDir("tevlo_compress_3_4_").release();
    }

    ServerProcess p({"serve", "--host", "127.0.0.1", "--port", "0", "--work-dir", (tmp_.path() / "work").string()},
                    out(), {"TMPDIR=" + tmp.string()});
    ASSERT_TRUE(p.wait_output("TevloPPT server listening")) << p.output();
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(live->path()));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0);
}

TEST_F(Launch, StartUpRefusals) {
    const fs::path work = tmp_.path() / "work";
    // Each start must end with status 1 and name its reason. The first two fail on the address: a
    // host name is not resolved, and an IPv6 address needs brackets. The others fail on the work
    // directory, which is prepared after this table; the table only holds the paths.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"serve", "--host", "localhost", "--port", "0", "--work-dir", work.string()}, "invalid socket address syntax"},
        {{"serve", "--host", "::1", "--port", "0", "--work-dir", work.string()}, "invalid socket address syntax"},
        {{"serve", "--host", "127.0.0.1", "--port", "0", "--work-dir", (tmp_.path() / "link").string()},
         "is not a directory"},
        {{"serve", "--host", "127.0.0.1", "--port", "0", "--work-dir", (tmp_.path() / "open").string()},
         "writable by other users (mode 0777)"},
        // A member of the group could swap a finished job's folder just as well.
        {{"ui", "--browser", "--port", "0", "--work-dir", (tmp_.path() / "shared").string()},
         "writable by other users (mode 0770)"},
        // The lock file is never followed through a link.
        {{"serve", "--host", "127.0.0.1", "--port", "0", "--work-dir", (tmp_.path() / "linked-lock").string()},
         "cannot lock the work directory"},
        // A hard link counts as one.
        {{"serve", "--host", "127.0.0.1", "--port", "0", "--work-dir", (tmp_.path() / "hard-lock").string()},
         "cannot lock the work directory " + (tmp_.path() / "hard-lock").string()},
        // Whoever may write to a folder above could move the work folder aside.
        {{"serve", "--host", "127.0.0.1", "--port", "0", "--work-dir", (tmp_.path() / "open-parent" / "work").string()},
         "lies in " + (tmp_.path() / "open-parent").string() + ", which other users may write to (mode 0777)"},
    };
    fs::create_directories(tmp_.path() / "elsewhere");
    fs::create_symlink(tmp_.path() / "elsewhere", tmp_.path() / "link");
    fs::create_directories(tmp_.path() / "open");
    // Set in a second step because the mode given at creation is reduced by the umask.
    fs::permissions(tmp_.path() / "open", fs::perms::all);
    fs::create_directories(tmp_.path() / "shared");
    fs::permissions(tmp_.path() / "shared", fs::perms::owner_all | fs::perms::group_all);
    fs::create_directories(tmp_.path() / "linked-lock");
    // Mode 0700 passes the permission check, so the lock file alone is left as the reason to
    // refuse; the same goes for "hard-lock" below.
    fs::permissions(tmp_.path() / "linked-lock", fs::perms::owner_all);
    // The link points at a file that does not exist. Opening the lock through it would create that
    // file, which the check after the loop would notice.
    fs::create_symlink(tmp_.path() / "elsewhere" / "lock", tmp_.path() / "linked-lock" / ".tevlo-server.lock");
    fs::create_directories(tmp_.path() / "hard-lock");
    fs::permissions(tmp_.path() / "hard-lock", fs::perms::owner_all);
    tevlo::fs::write_file(tmp_.path() / "elsewhere" / "kept", "kept");
    // The lock's name is a second name of "kept", so writing to the lock would change that file's
    // content.
    fs::create_hard_link(tmp_.path() / "elsewhere" / "kept", tmp_.path() / "hard-lock" / ".tevlo-server.lock");
    fs::create_directories(tmp_.path() / "open-parent");
    // Only the parent is open to others; "work" inside it does not exist yet. The parent's mode
    // must be enough to refuse the start.
    fs::permissions(tmp_.path() / "open-parent", fs::perms::all);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[2] + " " + c.args.back());
        ServerProcess p(c.args, out());
        EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 1);
        EXPECT_NE(p.output().find(c.message), std::string::npos) << p.output();
    }
    // A refused start must leave no trace: no pid file behind the linked work directory or in the
    // refused folders, no lock file made through the link, and the hard-linked file as it was.
    EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere" / ".tevlo-server.pid"));
    EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere" / "lock"));
    for (const char* dir : {"shared", "linked-lock", "hard-lock", "open-parent/work"})
        EXPECT_FALSE(fs::exists(tmp_.path() / dir / ".tevlo-server.pid")) << dir;
    EXPECT_EQ(tevlo::fs::read_file(tmp_.path() / "elsewhere" / "kept"), "kept");
}

// Folders that a user's own private group may write, as a user on a system
// with a group per user and umask 002 makes them, are the user's alone: a
// work directory in them starts. Once that group has another member, the
// folder is refused. Run as a real second user, made for the test.
TEST_F(Launch, FoldersOnlyTheUsersPrivateGroupMayWriteHoldAWorkDir) {
    // Making accounts and switching to another user both need root, so elsewhere the test is
    // skipped, not failed.
    if (::geteuid() != 0 || !tevlo::process::find_on_path("useradd") || !tevlo::process::find_on_path("setpriv"))
        GTEST_SKIP() << "needs root, useradd and setpriv to act as a second user";
    // The process id keeps the names of test runs going on at the same time apart.
    const std::string owner = "tevlo_w" + std::to_string(::getpid());
    tevlo::testing::MadeUsers users;
    auto made = users.add(owner, {"--user-group"});
    ASSERT_TRUE(made.ok()) << made.err;

    // The user's home and cache folder, as umask 002 leaves them (0775).
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const fs::path home = tmp_.path() / "home";
    fs::create_directories(home / ".cache");
    made = tevlo::testing::run_as_root({"chown", "-R", owner + ":" + owner, home.string()});
    ASSERT_TRUE(made.ok()) << made.err;
    // Everything but writing by others gives 0775, the mode whose group part this test is about.
    for (const fs::path& dir : {home, home / ".cache"}) fs::permissions(dir, fs::perms::all & ~fs::perms::others_write);
    // The program is copied into the opened temporary folder with mode 0755, so the second user
    // can run it even if the build folder is closed to that user.
    const fs::path exe = tmp_.path() / "tevloppt";
    fs::copy_file(TEVLO_EXE, exe);
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    // The last two folders do not exist yet; the server has to make them as the second user inside
    // the group-writable ones.
    const fs::path work = home / ".cache" / "TevloPPT" / "jobs";
    // Starts the server through setpriv, which takes on the user's ids and groups and then becomes
    // the server by exec. The process id therefore stays the same and signals reach the server
    // itself.
    const auto serve = [&] {
        return std::make_unique<ServerProcess>(
            std::vector<std::string>{"serve", "--host", "127.0.0.1", "--port", "0", "--work-dir", work.string()},
            out(), std::vector<std::string>{},
            std::vector<std::string>{"setpriv", "--reuid=" + owner, "--regid=" + owner, "--init-groups"},
            exe.string());
    };

    auto p = serve();
    ASSERT_TRUE(p->wait_output("TevloPPT server listening")) << p->output();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(std::chrono::seconds(30)), 0) << p->output();

    // Nothing on disk changes between the two starts. The new user only joins the owner's group,
    // so the group-write bit now lets someone else in and the same path is refused.
    made = users.add(owner + "x", {"--no-user-group", "--groups", owner});
    ASSERT_TRUE(made.ok()) << made.err;
    p = serve();
    EXPECT_EQ(p->wait_exit(std::chrono::seconds(30)), 1);
    // The message names the home folder, although .cache below it has the same mode.
    EXPECT_NE(p->output().find("lies in " + home.string() + ", which other users may write to (mode 0775)"),
              std::string::npos)
        << p->output();
}

// The pid file is put in place by a rename: another name of some file left
// at its name (a hard link) is replaced, that file never written.
TEST_F(Launch, ThePidFileIsNeverWrittenThroughALink) {
    const fs::path work = tmp_.path() / "work";
    fs::create_directories(work);
    // The folder exists before the start, so it must already be private to be accepted.
    fs::permissions(work, fs::perms::owner_all);
    tevlo::fs::write_file(tmp_.path() / "kept", "kept");
    fs::create_hard_link(tmp_.path() / "kept", work / ".tevlo-server.pid");
    ServerProcess p({"serve", "--host", "127.0.0.1", "--port", "0", "--work-dir", work.string()}, out());
    ASSERT_TRUE(p.wait_output("listening")) << p.output();
    EXPECT_EQ(tevlo::fs::read_file(work / ".tevlo-server.pid"),
              std::to_string(p.pid()) + ":" + std::to_string(pid_file_port(work)) + "\n");
    // Both names led to the same file before the start. Writing the pid file in place would have
    // changed this content too.
    EXPECT_EQ(tevlo::fs::read_file(tmp_.path() / "kept"), "kept");
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0);
}

TEST_F(Launch, Ipv6LiteralInBracketsBinds) {
    const fs::path work = tmp_.path() / "work";
    ServerProcess p({"serve", "--host", "[::1]", "--port", "0", "--work-dir", work.string()}, out());
    // Without an IPv6 loopback address the server cannot bind, which says nothing about how it
    // reads the bracketed form.
    if (!p.wait_output("listening")) GTEST_SKIP() << "no IPv6 loopback here: " << p.output();
    EXPECT_NE(p.output().find("http://[::1]:"), std::string::npos);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0);
}

TEST_F(Launch, PortHeldByAnotherProgramFailsAfterRetries) {
    // A listener that is not ours and never answers.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one; getsockname then tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(fd, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));
    const auto start = std::chrono::steady_clock::now();
    ServerProcess p({"serve", "--host", "127.0.0.1", "--port", port, "--work-dir", (tmp_.path() / "w").string()},
                    out());
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 1);
    // The lower bound proves the retries: a server that gave up at the first refused bind would
    // end much sooner. The listener stays open until the server has exited, so no retry can
    // succeed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2300));
    EXPECT_NE(p.output().find("Address already in use"), std::string::npos) << p.output();
    ::close(fd);
}

// ui --browser (and TEVLO_NO_GUI) start the console server, which opens the
// workbench through the desktop opener; the opener starts with descriptors
// 0 to 2 only.
TEST_F(Launch, ConsoleServerOpensTheBrowser) {
    const fs::path bin = tmp_.path() / "bin";
    fs::create_directories(bin);
    const fs::path record = tmp_.path() / "opened.txt";
    // The fake opener writes the address it was given and then the list of its open descriptors.
    // "$$" is the shell's own process id, so the list shows what the shell inherited and not what
    // ls opened. The record is built under another name and moved at the end, so once the final
    // name exists the content is complete.
    tevlo::fs::write_file(bin / "xdg-open", "#!/bin/sh\necho \"$1\" > " + record.string() + ".tmp\nls -l /proc/$$/fd >> " +
                                                record.string() + ".tmp\nmv " + record.string() + ".tmp " +
                                                record.string() + "\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string path_env = "PATH=" + bin.string() + ":" + tevlo::fs::env_raw("PATH").value_or("/usr/bin:/bin");
    // In the second case TEVLO_NO_GUI is set but empty, which is already enough to choose the
    // console server.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
    } cases[] = {
        {{"ui", "--browser"}, {path_env}},
        {{"ui"}, {path_env, "TEVLO_NO_GUI="}},
    };
    for (const auto& c : cases) {
        // A record left by the turn before would end the wait below at once, with the old address
        // in it.
        fs::remove(record);
        const std::uint16_t port = free_port();
        const fs::path work = tmp_.path() / ("w" + std::to_string(port));
        auto args = c.args;
        args.insert(args.end(), {"--port", std::to_string(port), "--work-dir", work.string()});
        ServerProcess p(args, out(), c.env);
        ASSERT_TRUE(p.wait_output("listening")) << p.output();
        const std::string banner = p.output();
        // The banner has to be the very first output: rfind with position 0 matches only at the
        // start.
        EXPECT_EQ(banner.rfind(std::string(60, '=') + "\n  TevloPPT 单文件绿色版", 0), 0u) << banner;
        EXPECT_NE(banner.find("  工作台地址: http://127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos);
        EXPECT_NE(banner.find("  临时任务目录: " + work.string() + "\n"), std::string::npos);
        // The opener runs on its own after the listening line, so the record is polled for, up to
        // 500 * 20 ms = 10 seconds.
        for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(fs::exists(record));
        const std::string opened = tevlo::fs::read_file(record);
        // Only the first line is the address; the descriptor list follows it.
        EXPECT_EQ(opened.substr(0, opened.find('\n')), "http://127.0.0.1:" + std::to_string(port));
        // The opener holds no socket of the server (its listener or a connection).
        EXPECT_EQ(opened.find("socket:"), std::string::npos) << opened;
        p.signal(SIGINT);
        EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0);
    }
}

TEST_F(Launch, TevloNoOpenKeepsTheBrowserClosed) {
    const std::uint16_t port = free_port();
    const fs::path bin = tmp_.path() / "bin";
    fs::create_directories(bin);
    tevlo::fs::write_file(bin / "xdg-open", "#!/bin/sh\ntouch " + (tmp_.path() / "opened").string() + "\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ServerProcess p({"ui", "--browser", "--port", std::to_string(port), "--work-dir", (tmp_.path() / "w").string()},
                    out(), {"PATH=" + bin.string() + ":/usr/bin:/bin", "TEVLO_NO_OPEN=1"});
    ASSERT_TRUE(p.wait_output("listening")) << p.output();
    // That something does not happen cannot be waited for, so an opener started by mistake gets
    // half a second to leave its mark.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(tmp_.path() / "opened"));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0);
}

// Asked for any free port, the console banner names the port bound, and it
// still comes before the listening line.
TEST_F(Launch, BannerOfAnyFreePortNamesTheBoundPort) {
    const fs::path work = tmp_.path() / "w";
    ServerProcess p({"ui", "--browser", "--port", "0", "--work-dir", work.string()}, out(), {"TEVLO_NO_OPEN="});
    ASSERT_TRUE(p.wait_output("listening")) << p.output();
    const std::string port = std::to_string(pid_file_port(work));
    const std::string text = p.output();
    // The line break after the port makes the match exact: port 4000 would otherwise be found in
    // 40001. The blank after the port in the listening line serves the same end.
    const auto banner = text.find("  工作台地址: http://127.0.0.1:" + port + "\n");
    EXPECT_EQ(text.rfind(std::string(60, '=') + "\n", 0), 0u) << text;
    EXPECT_NE(banner, std::string::npos) << text;
    EXPECT_LT(banner, text.find("listening on http://127.0.0.1:" + port + " ")) << text;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0);
}

// Sets the change time of `path` (not following a link) `age` into the past.
void age_by(const fs::path& path, std::chrono::seconds age) {
    const auto when = std::chrono::system_clock::now() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(Launch, JobFoldersOfAnEarlierRunGoAtStartOnceOlderThanTheRetention) {
    using namespace std::chrono_literals;
    const fs::path work = tmp_.path() / "work";
    const fs::path outside = tmp_.path() / "outside";
    fs::create_directories(outside);
    tevlo::fs::write_file(outside / "keep.txt", "x");
    // With a retention of one hour, a folder goes only if its name has the form of a job's and
    // both it and its contents are older. The third one shows this: the folder is 2 hours old, but
    // a file changed 5 minutes ago keeps it.
    struct Folder {
        std::string name;
        std::chrono::seconds age, inner_age;
        bool stays;
    } folders[] = {
        {"0a0a0a0a-111", 2h, 3h, false},  // old
        {"0b0b0b0b-222", 10min, 10min, true},  // young
        {"0c0c0c0c-333", 2h, 5min, true},  // something inside changed lately
        {"old-notes", 2h, 2h, true},  // not a job folder
    };
    for (const auto& f : folders) {
        fs::create_directories(work / f.name / "published");
        tevlo::fs::write_file(work / f.name / "published" / "index.html", "<p>");
        // Ages are set only after everything has been made, because creating an entry renews the
        // time of the folder it is in.
        age_by(work / f.name / "published" / "index.html", f.inner_age);
        age_by(work / f.name / "published", f.inner_age);
        age_by(work / f.name, f.age);
    }
    // A link named like a job folder: removed or not, what it points at stays.
    fs::create_directory_symlink(outside, work / "0d0d0d0d-444");
    // The file behind the link is made as old as the link itself, so its age would not protect it
    // if the clean-up followed the link.
    age_by(outside / "keep.txt", 3h);
    age_by(work / "0d0d0d0d-444", 3h);

    ServerProcess p({"serve", "--host", "127.0.0.1", "--port", "0", "--work-dir", work.string(), "--retention-hours",
                     "1"},
                    out());
    ASSERT_TRUE(p.wait_output("listening")) << p.output();
    // Checked as soon as the server reports listening, so the clean-up has to be finished before
    // that line.
    for (const auto& f : folders) EXPECT_EQ(fs::exists(work / f.name), f.stays) << f.name;
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0);

    // With 0 nothing is ever removed.
    ServerProcess keep({"serve", "--host", "127.0.0.1", "--port", "0", "--work-dir", work.string(),
                        "--retention-hours", "0"},
                       out());
    ASSERT_TRUE(keep.wait_output("listening")) << keep.output();
    EXPECT_TRUE(fs::exists(work / "0b0b0b0b-222"));
    keep.signal(SIGTERM);
    EXPECT_EQ(keep.wait_exit(std::chrono::seconds(30)), 0);
}

TEST_F(Launch, JobsDefaultToThePrivateCacheFolder) {
    const fs::path cache = tmp_.path() / "cache";
    const fs::path runtime = tmp_.path() / "run";
    fs::create_directories(runtime);
    const std::uint16_t port = free_port();
    // No work directory is given, so the server has to derive one from the environment. Only the
    // runtime folder exists beforehand; the cache folder must be made.
    ServerProcess p({"ui", "--browser", "--port", std::to_string(port)}, out(),
                    {"XDG_CACHE_HOME=" + cache.string(), "XDG_RUNTIME_DIR=" + runtime.string(), "TEVLO_NO_OPEN=1"});
    ASSERT_TRUE(p.wait_output("listening")) << p.output();
    const fs::path jobs = cache / "TevloPPT" / "jobs";
    EXPECT_NE(p.output().find("  临时任务目录: " + jobs.string() + "\n"), std::string::npos) << p.output();
    for (const fs::path& dir : {cache, cache / "TevloPPT", jobs}) {
        struct stat st {};
        // lstat does not follow links, so a link to a folder would fail the next check.
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mode is asked of each level the server made, not just of the innermost folder.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    // The runtime folder was offered as well, and nothing may have been put there.
    EXPECT_TRUE(fs::is_empty(runtime));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(30)), 0);
}

}  // namespace
