// The owner check of the routes that act on this machine, against the real
// server run as root: another local user who leaves a TIME_WAIT socket (shown
// with uid 0) on the address and port it then connects from is still refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/process.hpp"
#include "server/server_process.hpp"

namespace {

using namespace tevlo::test;
namespace fs = std::filesystem;

// Each try: a connection from 127.0.0.1:X to 127.0.0.2:PORT that the client
// closes first (its end stays in TIME_WAIT), then a connection from
// 127.0.0.1:X again to the server on 127.0.0.1:PORT with the request.
// Prints the reply's status of each try on a line of its own.
constexpr const char* kTimeWaitTrick = R"(
import socket, sys, time
port, body, tries = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3])
def sock():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.settimeout(30)
    return s
for _ in range(tries):
    listener = sock()
    listener.bind(("127.0.0.2", port))
    listener.listen(1)
    first = sock()
    first.bind(("127.0.0.1", 0))
    x = first.getsockname()[1]
    first.connect(("127.0.0.2", port))
    accepted, _ = listener.accept()
    first.close()
    time.sleep(0.01)
    accepted.close()
    listener.close()
    time.sleep(0.01)
    s = sock()
    s.bind(("127.0.0.1", x))
    s.connect(("127.0.0.1", port))
    s.sendall(b"POST /api/v1/compress-path HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
              b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (port, len(body)) + body)
    reply = b""
    while True:
        data = s.recv(65536)
        if not data:
            break
        reply += data
    s.close()
    print(reply.split(b" ", 2)[1].decode() if reply else "none", flush=True)
)";

// The statuses of `tries` runs of the trick, run by `prefix` (empty: root).
std::vector<std::string> run_trick(const std::vector<std::string>& prefix, std::uint16_t port,
                                   const std::string& body, int tries) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"/usr/bin/python3", "-c", kTimeWaitTrick, std::to_string(port), body,
                             std::to_string(tries)});
    tevlo::process::RunOptions options;
    options.capture_stdout = options.capture_stderr = true;
    options.timeout = std::chrono::seconds(180);
    const auto r = tevlo::process::run(argv, options);
    EXPECT_TRUE(r.ok()) << r.err;
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    EXPECT_EQ(out.size(), static_cast<std::size_t>(tries)) << r.out << r.err;
    return out;
}

TEST(LocalPeer, AnotherUsersTimeWaitTrickNeverPasses) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the server runs as root, the other user as uid 65534";
    if (!tevlo::process::find_on_path("setpriv") || !fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "needs setpriv and /usr/bin/python3";
    tevlo::fs::TempDir tmp("tevlo_local_peer_test_");
    const fs::path deck = tmp.path() / "deck.pptx";
    fs::copy_file(fs::path(TEVLO_TESTDATA_DIR) / "minimal.pptx", deck);
    const fs::path root_only = tmp.path() / "root-only";
    fs::create_directory(root_only);
    fs::permissions(root_only, fs::perms::owner_all);
    const auto body = [&](const std::string& name) {
        return nlohmann::json{{"pptx_path", deck.string()}, {"output_path", (root_only / name).string()}}.dump();
    };

    const fs::path work = tmp.path() / "work";
    ServerProcess server({"serve", "--host", "127.0.0.1", "--port", "0", "--work-dir", work.string()},
                         tmp.path() / "out.txt");
    ASSERT_TRUE(server.wait_output("listening")) << server.output();
    const std::uint16_t port = pid_file_port(work);

    const auto other = run_trick({"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"}, port,
                                 body("other.pptx"), 40);
    EXPECT_EQ(std::count(other.begin(), other.end(), "403"), 40) << ::testing::PrintToString(other);
    // Root's own client, the same way, is served.
    const auto own = run_trick({}, port, body("own.pptx"), 2);
    EXPECT_EQ(std::count(own.begin(), own.end(), "202"), 2) << ::testing::PrintToString(own);

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(std::chrono::seconds(60)), 0);
    EXPECT_FALSE(fs::exists(root_only / "other.pptx"));
}

}  // namespace
