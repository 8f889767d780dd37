/*
 * Starts a program with fork and execve, gathers its two output streams through non-blocking
 * pipes, and reports how it ended and how much memory it took. The waiting calls build on two
 * steps: pump moves whatever output is available into out_ and err_, and reap collects the exit
 * status once and keeps it in exit_. Nothing is read in the background, so output advances just
 * while wait_for or wait runs. Killing goes through the process group and also through a list of
 * descendants taken from /proc, which reaches processes that have moved to another group.
 */
#include "support/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tevlo::testing {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The process ids below `root` (children, their children, ...), from /proc.
std::vector<pid_t> descendants(pid_t root) {
    std::multimap<pid_t, pid_t> children;  // parent -> child
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (pid <= 0 || *end != '\0') continue;
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            // The command name stands in parentheses and may itself hold spaces or parentheses, so
            // the fields are read from behind the last one. For "12 (a) b) S 7" the rest is " S
            // 7", which gives state S and parent 7.
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(line.substr(close + 1));
            std::string state;
            long ppid = 0;
            fields >> state >> ppid;
            children.emplace(static_cast<pid_t>(ppid), static_cast<pid_t>(pid));
        }
        ::closedir(d);
    }
    std::vector<pid_t> out;
    std::vector<pid_t> todo{root};
    // Walks down from root with a list of processes still to expand. root itself is not in the
    // result, so callers deal with it separately.
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        const auto [b, e] = children.equal_range(p);
        for (auto it = b; it != e; ++it) {
            out.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return out;
}

std::uint64_t resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The value is in kilobytes: "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152. A process that
        // has ended in the meantime has no such line and counts as 0.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

}  // namespace

ChildProcess::ChildProcess(const Options& options) {
    if (options.argv.empty()) throw std::invalid_argument("no program");
    // Everything the child needs is made before the fork.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // An inherited entry is dropped as soon as options.env names it, with or without a value.
        // The loop below adds back just those with a value, which is how a name without one ends
        // up unset.
        for (const auto& [n, v] : options.env) replaced = replaced || n == name;
        if (!replaced) env_strings.push_back(entry);
    }
    for (const auto& [n, v] : options.env)
        if (v) env_strings.push_back(n + "=" + *v);
    // Both arrays point into env_strings and args, so those vectors must not change between here
    // and the execve.
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string cwd = options.cwd ? options.cwd->string() : std::string();

    int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
    if (options.stdin_pipe) {
        if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    } else {
        in_pipe[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

    start_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // Both sides of the fork call setpgid, so the group exists whichever of them runs first;
    // kill_group depends on it.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(in_pipe[0]);
    // Stays -1 without a stdin pipe, which turns write_stdin and close_stdin into no-ops.
    in_ = in_pipe[1];
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
    // Once exit_ is set the process id has been given back to the system and may belong to another
    // process, so it must not be signalled any more.
    if (!exit_) {
        kill_group();
        reap(0);
    }
    close_fd(in_);
    close_fd(out_fd_);
    close_fd(err_fd_);
}

void ChildProcess::pump(int timeout_ms) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) {
        if (timeout_ms > 0) ::poll(nullptr, 0, timeout_ms);
        return;
    }
    if (::poll(fds, n, timeout_ms) <= 0) return;
    for (int i = 0; i < n; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // A reference to the member, so that close_fd below sets it to -1 and later calls leave
        // this stream out of the poll.
        int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
        std::string& sink = fds[i].fd == out_fd_ ? out_ : err_;
        char buf[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) {
                sink.append(buf, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) break;
            close_fd(fd);  // end of output, or an error
            break;
        }
    }
}

bool ChildProcess::reap(int flags) {
    // The status of a child can be collected just once; later calls answer from the stored result.
    if (exit_) return true;
    int status = 0;
    rusage usage{};
    pid_t r;
    do {
        r = ::wait4(pid_, &status, flags, &usage);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG the result is 0 while the child still runs.
    if (r != pid_) return false;
    Exit e;
    e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (WIFEXITED(status)) e.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
    // Linux gives kilobytes: the child's own peak or that of a child it waited for.
    e.max_rss_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    exit_ = e;
    return true;
}

void ChildProcess::kill_group() {
    if (pid_ <= 0) return;
    // Listed before the first kill: when a parent dies its children get a new parent and could no
    // longer be found below pid_.
    const auto below = descendants(pid_);
    ::kill(-pid_, SIGKILL);
    for (const pid_t p : below) ::kill(p, SIGKILL);
}

bool ChildProcess::running() { return !reap(WNOHANG); }

bool ChildProcess::wait_for(const std::function<bool(const std::string&, const std::string&)>& ready,
                            std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready(out_, err_)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        if (out_fd_ < 0 && err_fd_ < 0) return ready(out_, err_);
        pump(50);
    }
}

void ChildProcess::write_stdin(std::string_view bytes) {
    while (in_ >= 0 && !bytes.empty()) {
        const ssize_t n = ::write(in_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ChildProcess::close_stdin() { close_fd(in_); }

ChildProcess::Exit ChildProcess::wait(std::chrono::milliseconds limit, std::uint64_t memory_limit_bytes) {
    // The limit counts from the start of the child, not from this call. After 2 s spent in
    // wait_for, a limit of 5 s leaves 3 s.
    const auto until = start_ + limit;
    bool timed_out = false, over_memory = false;
    while (!reap(WNOHANG)) {
        if (std::chrono::steady_clock::now() >= until) {
            timed_out = true;
        } else if (memory_limit_bytes > 0) {
            std::uint64_t total = resident_bytes(pid_);
            for (const pid_t p : descendants(pid_)) total += resident_bytes(p);
            over_memory = total > memory_limit_bytes;
        }
        if (timed_out || over_memory) {
            kill_group();
            reap(0);
            break;
        }
        // Reading between the checks also keeps the pipes from filling up, which would block the
        // child in its writes until the limit.
        pump(100);
    }
    // What the child wrote before it ended (a grandchild may hold the pipes).
    for (int i = 0; i < 20 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) pump(50);
    Exit e = *exit_;
    e.timed_out = timed_out;
    e.over_memory = over_memory;
    return e;
}

}  // namespace tevlo::testing
