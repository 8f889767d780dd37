// Benchmarks of the local server, each side by side with its baseline, run
// against the real executable on loopback:
//   upload of a 1 GiB deck to the 202 vs a raw loopback copy of the file,
//   with the server's peak memory growth (one upload, four at once);
//   a 1 GiB download with the server's memory growth;
//   the status route with 10,000 stored jobs vs an unrouted 404, and its p99
//   while jobs run;
//   1,000 clients on one job's event stream;
//   the icon and a 10 MiB preview file vs nginx serving the same bytes;
//   time to the first 200 on /health and idle memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <mutex>

#include <fmt/format.h>

#include "core/fs.hpp"

// Starts the server executable as a child process, loads it over loopback sockets and prints one
// table row per measurement beside its goal. A phase calls start_server, creates jobs with
// upload_file, takes their ids from the replies with job_id_in, and then measures with hammer or
// with sockets of its own. Memory growth follows a fixed order: read the resident size, reset the
// peak, run the load, read the peak. Goals are printed as text and compared with nothing, so a
// missed goal does not change the exit code.
extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// --- processes ----------------------------------------------------------------

struct Child {
    // Positive while a process is owned and -1 otherwise. stop() relies on this, because kill()
    // with -1 would signal every process the user may signal.
    pid_t pid = -1;
    Child() = default;
    // Moving leaves -1 in the source, so its destructor does not stop the process that now belongs
    // to the new owner. Declaring the moves also removes the copies, so two objects cannot own one
    // pid.
    Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)) {}
    Child& operator=(Child&& o) noexcept {
        if (this != &o) {
            // The process already held is ended first; overwriting its pid would leave it running
            // with nobody to reap it.
            stop();
            pid = std::exchange(o.pid, -1);
        }
        return *this;
    }
    ~Child() { stop(); }
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int st;
            // Polls for the exit 500 times, 10 ms apart, so the child has about 5 s to finish
            // after SIGTERM. After that SIGKILL is sent and a blocking wait reaps it. Setting pid
            // to -1 on both ways out makes a second call, such as the destructor's, do nothing.
            for (int i = 0; i < 500; ++i) {
                if (::waitpid(pid, &st, WNOHANG) == pid) {
                    pid = -1;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            pid = -1;
        }
    }
};

Child spawn(const std::vector<std::string>& args, const stdfs::path& out) {
    std::vector<char*> argv;
    // posix_spawn wants writable char pointers, so the arguments are copied. The pointers in argv
    // point into these strings, which must therefore stay unchanged until the spawn returns.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added, so descriptor 1 is already the log file when
    // it is duplicated onto 2, and both streams end up in one log.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    Child c;
    // The "p" variant searches PATH, which lets the static phase pass plain "nginx". On failure
    // the pid is -1, and the returned Child is harmless to stop or destroy.
    if (posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return c;
}

// Finds the line starting with the key and parses the number after it: for "VmRSS:    1234 kB"
// stol skips the blanks, stops at the space and gives 1234. The key must include its colon.
// Returns -1 if the file cannot be read or has no such line, for example once the process is gone.
long status_kib(pid_t pid, const char* key) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    return -1;
}
long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }
long peak_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }
// Resets the peak resident size so that the next phase's peak can be read.
void reset_peak(pid_t pid) {
    std::ofstream out(fmt::format("/proc/{}/clear_refs", pid));
    // The stream is flushed and closed when the function returns, so the reset has reached the
    // kernel before the caller starts the load it wants to measure.
    out << "5";
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves the port at 0, which asks the kernel to pick an unused one at
    // bind; getsockname then reads back the number it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// --- a small keep-alive HTTP client --------------------------------------------

int connect_to(std::uint16_t port) {
    // Close-on-exec keeps client sockets out of processes spawned later, which would otherwise
    // hold the connections open.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Without Nagle's algorithm a small write, such as a request or the closing part of a form,
    // leaves at once and does not wait for the acknowledgement of earlier data, which would
    // distort the latencies.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool send_all(int fd, std::string_view b) {
    while (!b.empty()) {
        // send() may take only part of the data, so the view is shortened by what was accepted
        // until it is empty. MSG_NOSIGNAL turns a closed peer into an error return where a signal
        // would otherwise be raised.
        const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        b.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one response with a content-length body; the status, and the body
// size in `body_bytes` (the body itself is dropped). 0 on failure.
int read_response(int fd, std::string& buf, std::uint64_t& body_bytes) {
    // `buf` belongs to the connection and must be passed again for its next response: a read may
    // bring in bytes beyond the current one, and they stay there for the next call.
    std::size_t head_end;
    char tmp[65536];
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return 0;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    // Skips the nine characters of "HTTP/1.1 " to reach the status digits.
    const int status = std::atoi(buf.c_str() + 9);
    std::uint64_t length = 0;
    std::string lower = buf.substr(0, head_end);
    // Header names are case-insensitive, so the search runs on a lower-case copy. A response
    // without a content-length counts as having an empty body.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto p = lower.find("content-length:"); p != std::string::npos) length = std::stoull(lower.substr(p + 15));
    buf.erase(0, head_end + 4);
    body_bytes = length;
    // Part of the body may have arrived with the headers. With a length of 1000 and 300 bytes
    // already buffered, those 300 are removed and the loop below receives the other 700.
    std::uint64_t have = std::min<std::uint64_t>(buf.size(), length);
    buf.erase(0, have);
    while (have < length) {
        // The request is capped at what is left of this body, so the read cannot swallow the start
        // of the following response.
        const ssize_t n = ::recv(fd, tmp, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof tmp, length - have)), 0);
        if (n <= 0) return 0;
        have += static_cast<std::uint64_t>(n);
    }
    return status;
}

// Totals of one hammer run. The rates and the latency cover only requests that got the expected
// status; everything else is counted in `errors`.
struct LoadResult {
    double requests_per_s = 0;
    double bytes_per_s = 0;
    double p99_ms = 0;
    std::uint64_t errors = 0;
};

// `connections` keep-alive clients, each on its own thread, for `duration`.
LoadResult hammer(std::uint16_t port, const std::vector<std::string>& requests, int connections, double duration,
                  int expect_status) {
    // `requests` must not be empty, since the index is taken modulo its size. Each thread appends
    // only to its own latency vector, so these need no lock; the shared counters are atomic.
    std::atomic<std::uint64_t> count{0}, bytes{0}, errors{0};
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(connections));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&, c] {
            int fd = connect_to(port);
            std::string buf;
            // Each connection starts at a different request, so the clients do not all ask for the
            // same job in step.
            std::size_t i = static_cast<std::size_t>(c);
            while (seconds_since(start) < duration) {
                const auto t0 = Clock::now();
                const std::string& req = requests[i++ % requests.size()];
                std::uint64_t body = 0;
                if (fd < 0 || !send_all(fd, req) || read_response(fd, buf, body) != expect_status) {
                    // A failed or unexpected response may leave unread bytes behind, so the
                    // connection is replaced and its buffer emptied. Otherwise the next request
                    // could be matched with the remains of this one.
                    ++errors;
                    if (fd >= 0) ::close(fd);
                    fd = connect_to(port);
                    buf.clear();
                    continue;
                }
                lat[static_cast<std::size_t>(c)].push_back(seconds_since(t0) * 1000.0);
                ++count;
                bytes += body;
            }
            if (fd >= 0) ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    // Taken after the joins, because requests begun just before the deadline still finish and are
    // counted; dividing by `duration` would overstate the rates.
    const double elapsed = seconds_since(start);
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    LoadResult r;
    r.requests_per_s = static_cast<double>(count) / elapsed;
    r.bytes_per_s = static_cast<double>(bytes) / elapsed;
    // Index into the sorted latencies: with 200 samples it is 198, the second largest. It stays
    // below the size for any non-empty list.
    r.p99_ms = all.empty() ? 0 : all[all.size() * 99 / 100];
    r.errors = errors;
    return r;
}

std::string get_request(std::string_view target) {
    // Sends no connection header, as HTTP/1.1 keeps the connection open by default and hammer
    // reuses it.
    return fmt::format("GET {} HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n", target);
}

// Asks the server to close the connection, so the end of the response is simply the end of the
// stream. Returns status line, headers and body together, or an empty string if the connection
// fails, which callers see as a reply without the text they look for.
std::string simple_get(std::uint16_t port, std::string_view target) {
    const int fd = connect_to(port);
    if (fd < 0) return {};
    send_all(fd, fmt::format("GET {} HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n", target));
    std::string out;
    char tmp[65536];
    ssize_t n;
    while ((n = ::recv(fd, tmp, sizeof tmp, 0)) > 0) out.append(tmp, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// Uploads `file` as the deck of a multipart form; the response text.
std::string upload_file(std::uint16_t port, std::string_view route, const stdfs::path& file) {
    const int in = ::open(file.c_str(), O_RDONLY);
    struct stat st {};
    ::fstat(in, &st);
    // The form always names the file big.pptx, whatever is uploaded; the download measurement
    // depends on that name in its /preview path.
    const std::string head = "--BB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.pptx\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n";
    const std::string tail = "\r\n--BB--\r\n";
    // The length is worked out beforehand so that the file can be streamed without building the
    // form in memory. For a 100-byte file it is 114 + 100 + 10 = 224. Any change to the head or
    // tail text is picked up here.
    const std::uint64_t length = head.size() + static_cast<std::uint64_t>(st.st_size) + tail.size();
    const int fd = connect_to(port);
    send_all(fd, fmt::format("POST {} HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\ncontent-type: "
                             "multipart/form-data; boundary=BB\r\ncontent-length: {}\r\n\r\n",
                             route, length));
    send_all(fd, head);
    off_t off = 0;
    while (off < st.st_size) {
        // sendfile advances `off` itself, so the loop only has to repeat after a partial transfer.
        // On an error the reply is still read, since the server may have answered before taking
        // the whole body.
        const ssize_t n = ::sendfile(fd, in, &off, static_cast<std::size_t>(st.st_size - off));
        if (n <= 0) break;
    }
    send_all(fd, tail);
    std::string out;
    char tmp[4096];
    ssize_t n;
    while ((n = ::recv(fd, tmp, sizeof tmp, 0)) > 0) out.append(tmp, static_cast<std::size_t>(n));
    ::close(fd);
    ::close(in);
    return out;
}

// The baseline: the same file through a loopback socket into a new file.
double raw_copy_seconds(const stdfs::path& file, const stdfs::path& dest) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 1);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    // The socket is already listening, so the client's connect succeeds even if the receiver
    // thread has not reached accept yet.
    const auto start = Clock::now();
    std::thread receiver([&] {
        const int c = ::accept(lfd, nullptr, nullptr);
        const int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char> buf(256 * 1024);
        ssize_t n;
        while ((n = ::recv(c, buf.data(), buf.size(), 0)) > 0) {
            ssize_t off = 0;
            while (off < n) off += ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
        }
        ::close(out);
        ::close(c);
    });
    const int fd = connect_to(ntohs(a.sin_port));
    const int in = ::open(file.c_str(), O_RDONLY);
    struct stat st {};
    ::fstat(in, &st);
    off_t off = 0;
    while (off < st.st_size)
        if (::sendfile(fd, in, &off, static_cast<std::size_t>(st.st_size - off)) <= 0) break;
    ::close(fd);
    // The sending socket has to be closed before this join, because the receiver stops only at end
    // of stream. Joining before the time is read makes the result include the receiver's last
    // writes to the file.
    receiver.join();
    ::close(in);
    ::close(lfd);
    return seconds_since(start);
}

void make_file(const stdfs::path& p, std::uint64_t size) {
    std::ofstream out(p, std::ios::binary);
    std::vector<char> block(1 << 20);
    // The fixed seed gives the same bytes on every run. One random block of 1 MiB is repeated, and
    // the last write is cut to fit: a size of 100 produces a single write of 100 bytes.
    std::mt19937_64 rng(42);
    for (auto& c : block) c = static_cast<char>(rng());
    for (std::uint64_t done = 0; done < size; done += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
}

std::string job_id_in(const std::string& response) {
    const auto p = response.find("\"job_id\":\"");
    // The searched text is 10 characters long, and the id is taken as the 12 characters after it.
    // An empty result means the reply carried no job id, for instance because the upload was
    // refused.
    return p == std::string::npos ? std::string() : response.substr(p + 10, 12);
}

void row(const std::string& what, const std::string& ours, const std::string& base, const std::string& ratio,
         const std::string& goal) {
    std::printf("%-58s %-20s %-20s %-8s %s\n", what.c_str(), ours.c_str(), base.c_str(), ratio.c_str(), goal.c_str());
    // Flushed per row so that results appear as they are measured, even when the output goes to a
    // pipe or file.
    std::fflush(stdout);
}

// Destroying it stops the process through Child, so a server lives exactly as long as the phase
// block that holds it.
struct Server {
    Child child;
    std::uint16_t port = 0;
    stdfs::path work;
};

Server start_server(const stdfs::path& dir, const std::string& name, int max_concurrency, double* first_ok_ms = nullptr) {
    Server s;
    s.work = dir / name;
    s.port = free_port();
    // The clock starts before the spawn, so the start-up figure includes creating the process.
    // Until the port is open the connection fails and the probe is repeated after 1 ms. After 30 s
    // without a 200 the server is returned anyway, and later requests show the failure.
    const auto start = Clock::now();
    s.child = spawn({TEVLO_EXE, "serve", "--host", "127.0.0.1", "--port", std::to_string(s.port), "--work-dir",
                     s.work.string(), "--max-concurrency", std::to_string(max_concurrency), "--max-jobs", "100000"},
                    dir / (name + ".log"));
    while (seconds_since(start) < 30) {
        if (simple_get(s.port, "/health").rfind("HTTP/1.1 200", 0) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (first_ok_ms) *first_ok_ms = seconds_since(start) * 1000.0;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    // With arguments, only the named phases run: startup, upload, status,
    // events, static.
    const std::vector<std::string> phases(argv + 1, argv + argc);
    auto phase = [&](std::string_view name) {
        return phases.empty() || std::find(phases.begin(), phases.end(), name) != phases.end();
    };
    // Room for a thousand event-stream clients (the server inherits it).
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    // send_all suppresses the signal itself, but sendfile has no such flag: a server closing the
    // connection in the middle of an upload would otherwise kill the benchmark.
    std::signal(SIGPIPE, SIG_IGN);

    tevlo::fs::TempDir tmp("tevlo_server_bench_");
    const stdfs::path dir = tmp.path();
    std::printf("server_bench on %u logical CPUs (nproc)\n\n", std::thread::hardware_concurrency());
    row("measure", "server", "baseline", "ratio", "goal");

    // --- start-up and idle memory ---------------------------------------------
    if (phase("startup")) {
        double first_ok_ms = 0;
        Server s = start_server(dir, "startup", 4, &first_ok_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        row("first 200 on /health after start", fmt::format("{:.1f} ms", first_ok_ms), "-", "-", "<= 150 ms");
        row("idle memory (RSS)", fmt::format("{:.1f} MB", rss_kib(s.child.pid) / 1024.0), "-", "-", "<= 45 MB");
    }

    // --- 1 GiB upload and download --------------------------------------------
    if (phase("upload")) {
        const stdfs::path big = dir / "big.bin";
        make_file(big, 1ULL << 30);
        Server s = start_server(dir, "upload", 4);
        // Warm the page cache for both sides alike.
        raw_copy_seconds(big, dir / "warm.bin");
        stdfs::remove(dir / "warm.bin");
        // Three rounds, the raw copy and the upload taking turns, each timed
        // copy starting with no dirty pages waiting for the disk; the median
        // of each side, so that a burst of load elsewhere on the machine
        // does not decide the ratio.
        std::vector<double> raws, uploads;
        long growth = 0;
        std::string reply;
        for (int round = 0; round < 3; ++round) {
            ::sync();
            raws.push_back(raw_copy_seconds(big, dir / "raw.bin"));
            stdfs::remove(dir / "raw.bin");
            ::sync();
            const long before = rss_kib(s.child.pid);
            reset_peak(s.child.pid);
            const auto t0 = Clock::now();
            reply = upload_file(s.port, "/api/v1/compress", big);
            uploads.push_back(seconds_since(t0));
            // Growth is the peak since the reset minus the resident size just before it, and the
            // worst of the rounds is kept.
            growth = std::max(growth, peak_kib(s.child.pid) - before);
            if (reply.find(" 202 ") == std::string::npos) break;
        }
        const auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        // Both lists hold at least one value even if the first upload is refused, as each round
        // adds to both before the check. The ratio divides times, so it is a ratio of speeds: 1.0
        // s raw and 1.25 s upload give 1024 and 819 MB/s and 0.80.
        const double raw = median(raws), up = median(uploads);
        const double gib = 1024.0;
        row("upload 1 GiB deck to the 202 (MB/s) vs raw loopback copy", fmt::format("{:.0f} MB/s", gib / up),
            fmt::format("{:.0f} MB/s", gib / raw), fmt::format("{:.2f}", raw / up), ">= 0.7");
        row("  server peak memory growth, one upload", fmt::format("{:.1f} MiB", growth / 1024.0), "-", "-",
            "< 32 MiB");
        if (reply.find(" 202 ") == std::string::npos) std::printf("  (upload reply: %.80s)\n", reply.c_str());
        const std::string id = job_id_in(reply);

        // Four at once.
        ::sync();
        // Read again here, so that memory the server kept from the earlier uploads is not charged
        // to these four.
        const long before4 = rss_kib(s.child.pid);
        reset_peak(s.child.pid);
        const auto t4 = Clock::now();
        std::vector<std::thread> ups;
        std::atomic<int> accepted{0};
        for (int i = 0; i < 4; ++i)
            ups.emplace_back([&] {
                if (upload_file(s.port, "/api/v1/compress", big).find(" 202 ") != std::string::npos) ++accepted;
            });
        for (auto& t : ups) t.join();
        const double up4 = seconds_since(t4);
        row("  four 1 GiB uploads at once (total MB/s)", fmt::format("{:.0f} MB/s", 4 * gib / up4), "-",
            fmt::format("{}/4 ok", accepted.load()), "-");
        row("  server peak memory growth, four uploads",
            fmt::format("{:.1f} MiB", (peak_kib(s.child.pid) - before4) / 1024.0), "-", "-", "< 64 MiB");

        // The stored 1 GiB file downloaded back through /preview.
        if (!id.empty()) {
            const long beforeD = rss_kib(s.child.pid);
            reset_peak(s.child.pid);
            const auto td = Clock::now();
            const int fd = connect_to(s.port);
            send_all(fd, get_request("/preview/" + id + "/big.pptx"));
            std::string buf;
            std::uint64_t body = 0;
            const int st = read_response(fd, buf, body);
            ::close(fd);
            const double down = seconds_since(td);
            // This row has no baseline; its columns carry the memory growth and whether the status
            // was 200.
            row("download 1 GiB (MB/s), server memory growth",
                fmt::format("{:.0f} MB/s", body / 1048576.0 / down),
                fmt::format("{:.1f} MiB", (peak_kib(s.child.pid) - beforeD) / 1024.0),
                st == 200 ? "ok" : "FAILED", "flat");
        }
        stdfs::remove_all(s.work);
        stdfs::remove(big);
    }

    const stdfs::path tiny = dir / "tiny.pptx";
    make_file(tiny, 100);

    // --- status route with 10,000 jobs ------------------------------------------
    if (phase("status")) {
        Server s = start_server(dir, "status", 4);
        std::vector<std::string> ids;
        std::mutex m;
        std::vector<std::thread> makers;
        for (int t = 0; t < 8; ++t)
            makers.emplace_back([&] {
                // Eight threads with 1,250 uploads each make the 10,000 jobs. The lock is taken
                // only after the upload returns, so the uploads themselves run in parallel.
                for (int i = 0; i < 1250; ++i) {
                    const std::string id = job_id_in(upload_file(s.port, "/api/v1/compress", tiny));
                    std::lock_guard lock(m);
                    if (!id.empty()) ids.push_back(id);
                }
            });
        for (auto& t : makers) t.join();
        std::vector<std::string> status_reqs, miss_reqs;
        // Requests are formatted before the measurement, so building them costs nothing inside the
        // timed loop.
        for (const auto& id : ids) status_reqs.push_back(get_request("/api/v1/jobs/" + id));
        miss_reqs.push_back(get_request("/no/such/route"));
        std::this_thread::sleep_for(std::chrono::seconds(2));  // let the tiny jobs fail and settle
        const auto status = hammer(s.port, status_reqs, 8, 3.0, 200);
        const auto miss = hammer(s.port, miss_reqs, 8, 3.0, 404);
        row(fmt::format("status route req/s ({} jobs stored) vs unrouted 404", ids.size()),
            fmt::format("{:.0f}/s", status.requests_per_s), fmt::format("{:.0f}/s", miss.requests_per_s),
            fmt::format("{:.2f}", status.requests_per_s / miss.requests_per_s), ">= 0.6");

        // p99 while jobs run: four real slimming jobs of a larger deck.
        const stdfs::path deck = stdfs::path(TEVLO_SOURCE_DIR) / "tests/data/dml-fill.pptx";
        std::vector<std::thread> loaders;
        std::atomic<bool> run{true};
        for (int i = 0; i < 4; ++i)
            loaders.emplace_back([&] {
                while (run) {
                    const std::string id = job_id_in(upload_file(s.port, "/api/v1/compress", deck));
                    // Each loader waits for its job to finish before sending the next, which keeps
                    // about four in progress. It gives up on a job after 2,000 polls, at least 40
                    // s, and leaves early once `run` is cleared.
                    for (int k = 0; k < 2000 && run; ++k) {
                        if (simple_get(s.port, "/api/v1/jobs/" + id).find("\"state\":\"done\"") != std::string::npos ||
                            simple_get(s.port, "/api/v1/jobs/" + id).find("\"state\":\"failed\"") != std::string::npos)
                            break;
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Taken just before the measurement to show in the row that jobs were in fact active; the
        // 14 characters of the key are skipped and one digit is printed.
        const std::string health_before = simple_get(s.port, "/health");
        const auto busy = hammer(s.port, status_reqs, 4, 3.0, 200);
        run = false;
        for (auto& t : loaders) t.join();
        const auto a = health_before.find("\"active_jobs\":");
        row("status route p99 while jobs run",
            fmt::format("{:.2f} ms", busy.p99_ms),
            a == std::string::npos ? "-" : "active_jobs=" + health_before.substr(a + 14, 1), "-", "< 10 ms");
    }

    // --- 1,000 clients on one job's event stream -----------------------------------
    if (phase("events")) {
        Server s = start_server(dir, "events", 1);
        // A job that takes a while holds the only slot; the watched job waits.
        const std::string blocker =
            job_id_in(upload_file(s.port, "/api/v1/compress", stdfs::path(TEVLO_SOURCE_DIR) / "tests/data/dml-fill.pptx"));
        const stdfs::path tiny = dir / "tiny2.pptx";
        make_file(tiny, 100);
        const std::string id = job_id_in(upload_file(s.port, "/api/v1/compress", tiny));
        const long before = rss_kib(s.child.pid);
        constexpr int n = 1000;
        std::vector<int> fds;
        for (int i = 0; i < n; ++i) {
            const int fd = connect_to(s.port);
            if (fd < 0) break;
            send_all(fd, get_request("/api/v1/jobs/" + id + "/events"));
            fds.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Multiplies before dividing to keep the precision: 20,000 KiB over 1,000 clients is
        // 20,480 bytes each. The lower bound of 1 avoids a division by zero when no client
        // connected.
        const long per_client = (rss_kib(s.child.pid) - before) * 1024 / std::max<long>(1, static_cast<long>(fds.size()));
        // Wait for every stream to end with the final event.
        std::vector<pollfd> pfds;
        for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
        // `fds`, `pfds`, `got` and `final_at` share one index per client. Text is collected
        // because an event may be split between reads, and -1 marks a client still waiting for its
        // final event.
        std::vector<std::string> got(fds.size());
        std::vector<double> final_at(fds.size(), -1);
        const auto t0 = Clock::now();
        std::size_t finished = 0;
        while (finished < fds.size() && seconds_since(t0) < 120) {
            // The one-second timeout brings the loop back to its 120 s limit even when no stream
            // has anything to say.
            if (::poll(pfds.data(), pfds.size(), 1000) <= 0) continue;
            for (std::size_t i = 0; i < pfds.size(); ++i) {
                if (!(pfds[i].revents & (POLLIN | POLLHUP))) continue;
                char tmp[65536];
                const ssize_t r = ::recv(pfds[i].fd, tmp, sizeof tmp, 0);
                if (r > 0) got[i].append(tmp, static_cast<std::size_t>(r));
                if (final_at[i] < 0 && (got[i].find("\"state\":\"failed\"") != std::string::npos ||
                                        got[i].find("\"state\":\"done\"") != std::string::npos)) {
                    final_at[i] = seconds_since(t0);
                    ++finished;
                }
                // poll skips negative descriptors, so an ended stream is switched off by mapping,
                // say, 7 to -8; the extra -1 makes this work for 0 too. `fds` keeps the real
                // numbers for the close below.
                if (r <= 0) pfds[i].fd = -pfds[i].fd - 1;
            }
        }
        double first = 1e9, last = 0;
        for (double t : final_at)
            if (t >= 0) first = std::min(first, t), last = std::max(last, t);
        for (int fd : fds) ::close(fd);
        row(fmt::format("{} event-stream clients: final event spread", fds.size()),
            fmt::format("{:.3f} s", finished ? last - first : -1.0), fmt::format("{}/{} got it", finished, fds.size()),
            "-", "<= 2 s");
        row("  server memory per event-stream client", fmt::format("{:.1f} KiB", per_client / 1024.0), "-", "-",
            "< 64 KiB");
        (void)blocker;
    }

    // --- static bytes against nginx ------------------------------------------------
    if (phase("static")) {
        Server s = start_server(dir, "static", 4);
        const stdfs::path www = dir / "www";
        stdfs::create_directories(www);
        ::chmod(dir.c_str(), 0755);
        ::chmod(www.c_str(), 0755);
        const std::string favicon = simple_get(s.port, "/favicon.ico");
        // The body starts after the four characters of the blank line. nginx is given the bytes
        // the server itself sent, so both sides serve the same content.
        const std::string icon_body = favicon.substr(favicon.find("\r\n\r\n") + 4);
        tevlo::fs::write_file(www / "favicon.ico", icon_body);
        // A 10 MiB file inside a job folder of the server, and the same bytes for nginx.
        const std::string id = job_id_in(upload_file(s.port, "/api/v1/compress", dir / "tiny.pptx"));
        // The upload is made only to get a job folder; the file is then written straight into it
        // and fetched through /preview with the job's id.
        make_file(s.work / id / "ten.bin", 10 << 20);
        stdfs::copy_file(s.work / id / "ten.bin", www / "ten.bin");
        ::chmod((www / "ten.bin").c_str(), 0644);
        ::chmod((www / "favicon.ico").c_str(), 0644);
        const std::uint16_t nport = free_port();
        // "daemon off" keeps nginx as the direct child, so stopping that pid ends it. The high
        // keepalive_requests value prevents nginx from closing connections during a run, which
        // hammer would count as errors. Doubled braces are fmt's escape for literal ones.
        tevlo::fs::write_file(dir / "nginx.conf",
                              fmt::format("worker_processes auto;\ndaemon off;\nuser root;\npid {0}/nginx.pid;\n"
                                          "error_log {0}/nginx.err;\nevents {{ worker_connections 1024; }}\n"
                                          "http {{ access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000;\n"
                                          "  types {{ image/svg+xml ico; application/octet-stream bin; }}\n"
                                          "  client_body_temp_path {0}/nb; proxy_temp_path {0}/np; fastcgi_temp_path {0}/nf;\n"
                                          "  uwsgi_temp_path {0}/nu; scgi_temp_path {0}/ns;\n"
                                          "  server {{ listen 127.0.0.1:{1}; root {2}; }} }}\n",
                                          dir.string(), nport, www.string()));
        Child nginx = spawn({"nginx", "-c", (dir / "nginx.conf").string(), "-p", dir.string()}, dir / "nginx.log");
        bool nginx_up = false;
        for (int i = 0; i < 300 && !nginx_up; ++i) {
            nginx_up = simple_get(nport, "/favicon.ico").rfind("HTTP/1.1 200", 0) == 0;
            if (!nginx_up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!nginx_up) {
            std::printf("nginx did not start (is it installed? scripts/install-deps)\n");
        } else {
            // Both servers get the same number of connections, duration and expected status, one
            // after the other, so they do not compete for the processors.
            const auto ours = hammer(s.port, {get_request("/favicon.ico")}, 8, 3.0, 200);
            const auto theirs = hammer(nport, {get_request("/favicon.ico")}, 8, 3.0, 200);
            row("favicon req/s vs nginx", fmt::format("{:.0f}/s", ours.requests_per_s),
                fmt::format("{:.0f}/s", theirs.requests_per_s),
                fmt::format("{:.2f}", ours.requests_per_s / theirs.requests_per_s), ">= 0.5");
            const auto big_ours = hammer(s.port, {get_request("/preview/" + id + "/ten.bin")}, 4, 3.0, 200);
            const auto big_theirs = hammer(nport, {get_request("/ten.bin")}, 4, 3.0, 200);
            row("10 MiB /preview file throughput vs nginx", fmt::format("{:.0f} MB/s", big_ours.bytes_per_s / 1048576),
                fmt::format("{:.0f} MB/s", big_theirs.bytes_per_s / 1048576),
                fmt::format("{:.2f}", big_ours.bytes_per_s / big_theirs.bytes_per_s), ">= 0.5");
        }
        // Does nothing if nginx could not be spawned, and the destructor's later call then finds
        // no process left to stop.
        nginx.stop();
    }
    return 0;
}
