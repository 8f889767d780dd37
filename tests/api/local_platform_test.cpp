// The Linux layers under the local routes: the download folder, saving under
// free names, the owner of a loopback peer, and ending our own instances.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>
#include <tuple>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "local_test_env.hpp"
#include "platform/downloads.hpp"
#include "platform/local_route.hpp"
#include "platform/own_process.hpp"
#include "platform/socket_owner.hpp"
#include "support/http_client.hpp"
#include "support/local_route.hpp"

namespace tevlo::platform {
namespace {

using server::api::test::ScopedEnv;
using server::api::test::TestHome;

TEST(DownloadsDir, FollowsUserDirsThenHome) {
    TestHome home;
    const auto h = home.home();
    EXPECT_EQ(downloads_dir(), h / "Dl");

    const auto dirs = h / ".config" / "user-dirs.dirs";
    struct Case { std::string text; std::filesystem::path expected; };
    const std::vector<Case> cases = {
        {"XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl"},
        {"  XDG_DOWNLOAD_DIR = \"$HOME/a b\\\"c\"\n", h / "a b\"c"},
        {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", h / "Downloads"},  // not a valid value
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", h},
        {"XDG_DOWNLOAD_DIR=\"$HOME/x\"\nXDG_DOWNLOAD_DIR=\"$HOME/y\"\n", h / "y"},
        {"XDG_DOWNLOAD_DIRX=\"/nope\"\n", h / "Downloads"},
        {"", h / "Downloads"},
    };
    for (const auto& c : cases) {
        fs::write_file(dirs, c.text);
        EXPECT_EQ(downloads_dir(), c.expected) << c.text;
    }
    std::filesystem::remove(dirs);
    EXPECT_EQ(downloads_dir(), h / "Downloads");

    // XDG_CONFIG_HOME moves the file; an empty value counts as unset.
    fs::TempDir config("tevlo-local-config-");
    fs::write_file(config.path() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/FromConfig\"\n");
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
        EXPECT_EQ(downloads_dir(), h / "FromConfig");
    }
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", "");
        EXPECT_EQ(downloads_dir(), h / "Downloads");
    }
    // USERPROFILE wins over HOME; empty counts as unset.
    {
        ScopedEnv profile("USERPROFILE", config.path().string());
        EXPECT_EQ(downloads_dir(), config.path() / "Downloads");
    }
    {
        ScopedEnv profile("USERPROFILE", "");
        EXPECT_EQ(downloads_dir(), h / "Downloads");
    }
    // Without HOME the password database gives the home; never the temp folder.
    {
        ScopedEnv no_home("HOME", "");
        const auto d = downloads_dir();
        EXPECT_EQ(d.filename(), "Downloads");
        EXPECT_NE(d.parent_path(), fs::temp_root());
    }
}

TEST(SaveCopy, TakesFreeNamesExclusively) {
    fs::TempDir dir("tevlo-local-save-");
    const auto src = dir.path() / "src.bin";
    fs::write_file(src, "payload");
    const auto to = dir.path() / "to";
    std::filesystem::create_directories(to);

    EXPECT_EQ(save_copy(src, to, "deck.pdf"), to / "deck.pdf");
    EXPECT_EQ(save_copy(src, to, "deck.pdf"), to / "deck (1).pdf");
    std::filesystem::create_directory(to / "deck (2).pdf");                    // a folder is taken
    std::filesystem::create_symlink(dir.path() / "victim", to / "deck (3).pdf");  // so is a dangling link
    EXPECT_EQ(save_copy(src, to, "deck.pdf"), to / "deck (4).pdf");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "victim"));
    EXPECT_EQ(fs::read_file(to / "deck (4).pdf"), "payload");

    EXPECT_EQ(save_copy(src, to, "a.tar.gz"), to / "a.tar.gz");
    EXPECT_EQ(save_copy(src, to, "a.tar.gz"), to / "a.tar (1).gz");
    EXPECT_EQ(save_copy(src, to, ".pptx"), to / ".pptx");
    EXPECT_EQ(save_copy(src, to, ".pptx"), to / ".pptx (1)");
    EXPECT_EQ(save_copy(src, to, "../escape.txt"), to / "escape.txt");
    EXPECT_EQ(save_copy(src, to, ""), to / "output (1)");

    // All 999 numbers taken: a clock-made name, never an existing one.
    for (int n = 1; n <= 999; ++n) fs::write_file(to / ("r (" + std::to_string(n) + ").txt"), "");
    fs::write_file(to / "r.txt", "");
    const auto late = save_copy(src, to, "r.txt");
    EXPECT_EQ(late.parent_path(), to);
    EXPECT_EQ(late.extension(), ".txt");
    EXPECT_EQ(fs::read_file(late), "payload");
}

TEST(SaveCopy, ConcurrentSavesNeverShareATarget) {
    fs::TempDir dir("tevlo-local-save-");
    const auto src = dir.path() / "src.bin";
    fs::write_file(src, std::string(1 << 20, 'x'));
    std::vector<std::thread> threads;
    std::vector<std::filesystem::path> got(8);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = save_copy(src, dir.path(), "same.bin"); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::filesystem::path>(got.begin(), got.end()).size(), 8u);
    for (const auto& p : got) EXPECT_EQ(std::filesystem::file_size(p), 1u << 20);
}

TEST(SaveCopy, FailuresCarryTheSystemTextAndLeaveNothing) {
    fs::TempDir dir("tevlo-local-save-");
    try {
        save_copy(dir.path() / "missing.pdf", dir.path(), "x.pdf");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.pdf"));
    fs::write_file(dir.path() / "s", "x");
    EXPECT_THROW(save_copy(dir.path() / "s", dir.path() / "absent", "x.pdf"), Error);
}

TEST(SaveAllFolder, NumbersFoldersUpTo99) {
    fs::TempDir dir("tevlo-local-save-");
    const auto root = dir.path() / "a" / "b";
    EXPECT_EQ(create_save_all_folder(root, "deck"), root / "deck_TevloPPT");
    EXPECT_TRUE(std::filesystem::is_directory(root / "deck_TevloPPT"));
    EXPECT_EQ(create_save_all_folder(root, "deck"), root / "deck_TevloPPT (1)");
    fs::write_file(root / "deck_TevloPPT (2)", "a file takes the name too");
    EXPECT_EQ(create_save_all_folder(root, "deck"), root / "deck_TevloPPT (3)");
    for (int n = 4; n <= 99; ++n) create_save_all_folder(root, "deck");
    EXPECT_EQ(create_save_all_folder(root, "deck"), root / "deck_TevloPPT");
    EXPECT_FALSE(std::filesystem::exists(root / "deck_TevloPPT (100)"));
}

TEST(SocketOwner, LoopbackAddresses) {
    for (const char* yes : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1", "::ffff:127.1.2.3", "[::1]"})
        EXPECT_TRUE(is_loopback_address(yes)) << yes;
    for (const char* no : {"10.0.0.1", "0.0.0.0", "::", "::ffff:10.0.0.1", "localhost", "", "fe80::1"})
        EXPECT_FALSE(is_loopback_address(no)) << no;
}

// A socket address from address text and a port, in the family of the text.
sockaddr_storage socket_address(const std::string& text, std::uint16_t port, socklen_t& len) {
    sockaddr_storage ss{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else {
        EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr), 1) << text;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    }
    return ss;
}

// Address text and port of a socket address.
std::pair<std::string, std::uint16_t> endpoint_of(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        return {text, ntohs(a->sin_port)};
    }
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return {text, ntohs(a->sin6_port)};
}

// A socket bound to `address` (any port when 0), with SO_REUSEADDR on.
int bound_socket(const std::string& address, std::uint16_t port = 0) {
    socklen_t len = 0;
    const auto ss = socket_address(address, port, len);
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len), 0) << address << ":" << port;
    return fd;
}

// A connection on loopback, both ends seen as the server sees them: a
// listener on `listen_address`, a client socket of the family of
// `client_address` (bound there) that connects to `connect_address`.
struct Pair {
    int listener = -1, client = -1, accepted = -1;
    std::string client_address, server_address;
    std::uint16_t client_port = 0, server_port = 0;
    Pair(const std::string& listen_address, const std::string& client_address_, const std::string& connect_address,
         std::uint16_t client_port_ = 0) {
        listener = bound_socket(listen_address);
        EXPECT_EQ(::listen(listener, 4), 0);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&ss), &len);
        const std::uint16_t port = endpoint_of(ss).second;
        client = bound_socket(client_address_, client_port_);
        const auto to = socket_address(connect_address, port, len);
        EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), len), 0);
        len = sizeof ss;
        accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
        std::tie(client_address, client_port) = endpoint_of(ss);
        len = sizeof ss;
        ::getsockname(accepted, reinterpret_cast<sockaddr*>(&ss), &len);
        std::tie(server_address, server_port) = endpoint_of(ss);
    }
    ~Pair() {
        ::close(accepted);
        ::close(client);
        ::close(listener);
    }
    std::optional<uid_t> owner() const { return tcp_peer_uid(client_address, client_port, server_address, server_port); }
};

TEST(SocketOwner, FindsTheUidOfALoopbackClient) {
    struct Case { std::string listen, client, connect, peer_seen; };
    const std::vector<Case> cases = {
        {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
        {"127.0.0.1", "::", "::ffff:127.0.0.1", "127.0.0.1"},  // an IPv6 client socket to a mapped address
        {"::", "127.0.0.1", "127.0.0.1", "::ffff:127.0.0.1"},  // a dual-stack server
        {"::", "::", "::ffff:127.0.0.1", "::ffff:127.0.0.1"},
        {"::", "::1", "::1", "::1"},
        {"127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listen + " <- " + c.client + " to " + c.connect);
        Pair p(c.listen, c.client, c.connect);
        EXPECT_EQ(p.client_address, c.peer_seen);
        EXPECT_EQ(p.owner(), ::getuid());
        // Every field of the four counts.
        const auto other_port = [](std::uint16_t port) { return static_cast<std::uint16_t>(port + 1); };
        EXPECT_EQ(tcp_peer_uid(p.client_address, other_port(p.client_port), p.server_address, p.server_port),
                  std::nullopt);
        EXPECT_EQ(tcp_peer_uid(p.client_address, p.client_port, p.server_address, other_port(p.server_port)),
                  std::nullopt);
        const std::string v4 = c.peer_seen == "::1" ? "::2" : c.peer_seen.starts_with("::ffff:") ? "::ffff:127.9.9.9"
                                                                                                   : "127.9.9.9";
        EXPECT_EQ(tcp_peer_uid(v4, p.client_port, p.server_address, p.server_port), std::nullopt);
        EXPECT_EQ(tcp_peer_uid(p.client_address, p.client_port, v4, p.server_port), std::nullopt);
    }
    EXPECT_EQ(tcp_peer_uid("127.0.0.1", 1, "::1", 2), std::nullopt);  // addresses of two kinds
    EXPECT_EQ(tcp_peer_uid("localhost", 1, "127.0.0.1", 2), std::nullopt);
}

// A socket left in TIME_WAIT (shown with uid 0 whoever made it) on the
// peer's address and port is no owner: not towards another address of ours,
// and not once the connection itself is gone.
TEST(SocketOwner, ATimeWaitSocketIsNoOwner) {
    std::uint16_t port = 0, server_port = 0;
    {
        // The client closes first: its end stays in TIME_WAIT.
        Pair gone("127.0.0.2", "127.0.0.1", "127.0.0.2");
        port = gone.client_port;
        server_port = gone.server_port;
        ::close(gone.client);
        gone.client = -1;
    }
    // The kernel takes the closed connection out of the established state;
    // a loaded machine may take a moment.
    for (int i = 0; i < 500 && tcp_peer_uid("127.0.0.1", port, "127.0.0.2", server_port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(tcp_peer_uid("127.0.0.1", port, "127.0.0.2", server_port), std::nullopt);
    EXPECT_EQ(tcp_peer_uid("127.0.0.1", port, "127.0.0.1", server_port), std::nullopt);
    // A new connection from the same address and port is found by its own tuple.
    Pair again("127.0.0.1", "127.0.0.1", "127.0.0.1", port);
    EXPECT_EQ(again.client_port, port);
    EXPECT_EQ(again.owner(), ::getuid());
}

// A client that has sent its request and shut down its sending side
// (FIN_WAIT2 once our end acknowledged) is still the one owner; once it has
// closed the socket for good, nobody is, though the kernel then shows the
// remnant with uid 0, which is root's.
TEST(SocketOwner, AHalfClosedClientIsItsOwnerAClosedOneIsNobody) {
    Pair p("127.0.0.1", "127.0.0.1", "127.0.0.1");
    ASSERT_EQ(::shutdown(p.client, SHUT_WR), 0);
    char byte = 0;
    ASSERT_EQ(::recv(p.accepted, &byte, 1, 0), 0);  // our end has seen the end of the request
    EXPECT_EQ(p.owner(), ::getuid());
    ::close(p.client);
    p.client = -1;
    // The kernel may take a moment to move the closed socket on.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (p.owner() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(p.owner(), std::nullopt);
}

// A socket address of `text` (an IPv4 or IPv6 literal), port 80.
bool routed_here(const std::string& text) {
    socklen_t len = 0;
    const auto ss = socket_address(text, 80, len);
    const auto local = routes_to_this_machine(reinterpret_cast<const sockaddr*>(&ss), len);
    EXPECT_TRUE(local.has_value()) << text;
    return local.value_or(false);
}

// Whether an address is this machine's is the kernel's answer: the addresses
// of its interfaces and whole prefixes routed "local" that no interface holds.
TEST(LocalRoute, TheKernelSaysWhichAddressesAreThisMachines) {
    for (const char* here : {"127.0.0.1", "127.5.6.7", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(routed_here(here)) << here;
    if (const auto own = tevlo::test::own_outside_address(AF_INET)) {
        EXPECT_TRUE(routed_here(*own)) << *own;
    }
    EXPECT_FALSE(routed_here("203.0.113.9"));  // elsewhere, or no route at all

    tevlo::testing::ScopedLocalRoute route("203.0.113.0/24");
    if (!route.added()) GTEST_SKIP() << route.why_not();
    for (const char* here : {"203.0.113.9", "::ffff:203.0.113.200"}) EXPECT_TRUE(routed_here(here)) << here;
    EXPECT_FALSE(routed_here("203.0.114.9"));
}

// A copy of this program that sleeps; it has set up its signals when this
// returns.
pid_t fork_sleeper(void (*on_term)(int)) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGTERM, on_term);
        ::close(ready[0]);
        ::close(ready[1]);  // the parent's read ends
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c;
    while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    return pid;
}

// Whether /proc names `program` as the process's executable, waiting up to
// ten seconds for an exec to happen.
bool runs_program(pid_t pid, const std::string& program) {
    for (int i = 0; i < 1000; ++i) {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (!ec && exe == std::filesystem::canonical(program, ec)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool reaped_within(pid_t pid, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(OwnProcess, EndsOnlyThisProgramOfThisUser) {
    EXPECT_FALSE(is_own_program_instance(fs::current_pid()));
    EXPECT_FALSE(is_own_program_instance(1));
    EXPECT_FALSE(is_own_program_instance(0));

    // Another program: not ours, never signalled.
    const pid_t other = ::fork();
    if (other == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(runs_program(other, "/bin/sleep"));
    EXPECT_FALSE(is_own_program_instance(static_cast<std::uint32_t>(other)));
    EXPECT_FALSE(OwnInstance::open(static_cast<std::uint32_t>(other)));
    EXPECT_FALSE(reaped_within(other, 100));
    ::kill(other, SIGKILL);
    EXPECT_TRUE(reaped_within(other, 5000));

    // A copy of this program (same executable) that stops cleanly on SIGTERM
    // does so even while it is stopped, for the request comes with SIGCONT.
    constexpr int kStoppedCleanly = 42;
    const pid_t polite = fork_sleeper([](int) { ::_exit(kStoppedCleanly); });
    EXPECT_TRUE(is_own_program_instance(static_cast<std::uint32_t>(polite)));
    ASSERT_EQ(::kill(polite, SIGSTOP), 0);
    bool ended = false;
    if (auto instance = OwnInstance::open(static_cast<std::uint32_t>(polite))) {
        EXPECT_TRUE(instance->ask_to_stop());
        ended = instance->wait_ended(std::chrono::milliseconds(5000));
    }
    EXPECT_TRUE(ended);
    if (!ended) ::kill(polite, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(polite, &status, 0), polite);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kStoppedCleanly) << status;

    // One that ignores SIGTERM is still there after the wait, until killed.
    const pid_t stubborn = fork_sleeper(SIG_IGN);
    {
        auto instance = OwnInstance::open(static_cast<std::uint32_t>(stubborn));
        ASSERT_TRUE(instance);
        EXPECT_TRUE(instance->ask_to_stop());
        EXPECT_FALSE(instance->wait_ended(std::chrono::milliseconds(150)));
        instance->kill();
        EXPECT_TRUE(instance->wait_ended(std::chrono::milliseconds(5000)));
    }
    EXPECT_TRUE(reaped_within(stubborn, 5000));

    // A pid with no process.
    EXPECT_FALSE(OwnInstance::open(0x7FFFFFF0u));
}

}  // namespace
}  // namespace tevlo::platform
