#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

extern char** environ;

namespace tevlo::process {

namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// The attributes and file actions for one child, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false;
    bool attr_ok = false;

    SpawnSetup() {
        actions_ok = posix_spawn_file_actions_init(&actions) == 0;
        attr_ok = posix_spawnattr_init(&attr) == 0;
        if (attr_ok) {
            // The child starts with default signal dispositions and an empty
            // mask, whatever this process has ignored or blocked.
            sigset_t all, none;
            sigfillset(&all);
            sigemptyset(&none);
            posix_spawnattr_setsigdefault(&attr, &all);
            posix_spawnattr_setsigmask(&attr, &none);
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        }
    }
    ~SpawnSetup() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
    bool ok() const { return actions_ok && attr_ok; }
};

std::vector<char*> make_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// This program's environment with `set` applied ("NAME=value" texts).
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [n, v] : set) replaced = replaced || name == n;
        if (!replaced) out.emplace_back(entry);
    }
    for (const auto& [n, v] : set) out.push_back(n + "=" + v);
    return out;
}

// Resolves argv[0]: a name containing '/' is used as it is; a bare name is
// looked up on PATH here so that the search never depends on the shell.
std::optional<std::string> resolve_program(const std::string& program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) {
        // Made absolute so that a working folder for the child does not
        // change which program runs.
        std::error_code ec;
        auto abs = std::filesystem::absolute(program, ec);
        return ec ? program : abs.string();
    }
    auto found = find_on_path(program);
    if (!found) return std::nullopt;
    return found->string();
}

bool is_executable_file(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return false;
    return ::access(p.c_str(), X_OK) == 0;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    return -1;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

// The children of run() that have not been reaped yet, each with the target
// of a kill (its pid, or its process group as a negative number). A child
// leaves the list before it is reaped, so a pid in it always names that
// child (alive, or a zombie holding its pid), never a process that reused it.
struct Children {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<pid_t, pid_t> running;
    bool closed = false;  // the program is ending: nothing more is started
};

Children& children() {
    static Children* c = new Children;  // never destroyed: used until the process ends
    return *c;
}

void forget_child(pid_t pid) {
    Children& c = children();
    {
        std::lock_guard lock(c.mutex);
        if (c.running.erase(pid) == 0) return;
    }
    c.changed.notify_all();
}

// Reaps the child, waiting for its end when it has not ended yet (run()
// waits for that first, so that it leaves the list before it is reaped).
void reap(pid_t pid, int& status) {
    forget_child(pid);
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            status = 0;
            return;
        }
    }
}

// Waits for the child with an optional deadline. Returns true when it was
// reaped (status filled), false when the deadline passed first. The child is
// only looked at until it has ended, and then forgotten before it is reaped.
bool wait_child(pid_t pid, int pidfd, const std::optional<Clock::time_point>& deadline,
                int& status) {
    while (true) {
        siginfo_t info{};
        const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (deadline ? WNOHANG : 0));
        if (r == 0 && info.si_pid == pid) {
            reap(pid, status);
            return true;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            forget_child(pid);
            status = 0;
            return true;  // ECHILD: someone else reaped it; nothing more to wait for
        }
        // Still running and there is a deadline.
        const auto now = Clock::now();
        if (now >= *deadline) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 60'000)));
        } else {
            ::usleep(static_cast<useconds_t>(std::min<long long>(left * 1000 + 1000, 10'000)));
        }
    }
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    const char* path_env = std::getenv("PATH");
    std::string_view path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view dir = path.substr(start, end - start);
        // An empty PATH element means the current folder; skip it rather than
        // run whatever happens to sit in the working folder.
        if (!dir.empty()) {
            std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / name;
            if (is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    RunResult result;
    if (argv.empty()) return result;
    const auto program = resolve_program(argv[0]);
    if (!program) return result;

    const bool want_out = options.capture_stdout || static_cast<bool>(options.on_stdout);
    const bool want_err = options.capture_stderr;

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    auto close_all = [&] {
        close_fd(out_pipe[0]);
        close_fd(out_pipe[1]);
        close_fd(err_pipe[0]);
        close_fd(err_pipe[1]);
    };
    if (want_out && ::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
    if (want_err && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        close_all();
        return result;
    }

    SpawnSetup setup;
    if (!setup.ok()) {
        close_all();
        return result;
    }
    if (options.own_process_group) {
        short flags = 0;
        posix_spawnattr_getflags(&setup.attr, &flags);
        posix_spawnattr_setpgroup(&setup.attr, 0);
        posix_spawnattr_setflags(&setup.attr, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
    }
    auto* fa = &setup.actions;
    posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
    if (want_out) posix_spawn_file_actions_adddup2(fa, out_pipe[1], 1);
    else posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
    if (want_err) posix_spawn_file_actions_adddup2(fa, err_pipe[1], 2);
    else posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
    if (options.working_dir)
        posix_spawn_file_actions_addchdir_np(fa, options.working_dir->c_str());
    // Descriptors handed on become 3, 4, ... in the child. They are copied
    // above those numbers first, so that no copy lands on a descriptor
    // another one is still to be taken from.
    const int first_free = 3 + static_cast<int>(options.pass_fds.size());
    std::vector<int> passed;
    struct PassedCloser {
        std::vector<int>& fds;
        ~PassedCloser() {
            for (int& fd : fds) close_fd(fd);
        }
    } passed_closer{passed};
    for (std::size_t i = 0; i < options.pass_fds.size(); ++i) {
        const int copy = ::fcntl(options.pass_fds[i], F_DUPFD_CLOEXEC, first_free);
        if (copy < 0) {
            close_all();
            return result;
        }
        passed.push_back(copy);
        posix_spawn_file_actions_adddup2(fa, copy, 3 + static_cast<int>(i));
    }
    // The child starts with descriptors 0 to 2 (and those handed on) only:
    // no listening socket or client connection of ours survives into it.
    posix_spawn_file_actions_addclosefrom_np(fa, first_free);

    auto cargv = make_argv(argv);
    std::vector<std::string> env_store;
    std::vector<char*> cenv;
    if (!options.env.empty()) {
        env_store = child_environment(options.env);
        cenv = make_argv(env_store);
    }
    char** const envp = options.env.empty() ? environ : cenv.data();
    pid_t pid = -1;
    int rc = 0;
    {
        // Started and listed in one step, so that end_children() either
        // sees the child or keeps it from starting.
        Children& c = children();
        std::lock_guard lock(c.mutex);
        rc = c.closed ? ECANCELED : ::posix_spawn(&pid, program->c_str(), fa, &setup.attr, cargv.data(), envp);
        if (rc == 0) c.running.emplace(pid, options.own_process_group ? -pid : pid);
    }
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    for (int& fd : passed) close_fd(fd);
    if (rc != 0) {
        close_all();
        return result;
    }
    result.started = true;

    const int pidfd = open_pidfd(pid);
    std::optional<Clock::time_point> deadline;
    if (options.timeout) deadline = Clock::now() + *options.timeout;

    // Whatever happens below (a throwing callback included), the child is
    // killed if still running and always reaped.
    const pid_t kill_target = options.own_process_group ? -pid : pid;
    struct Reaper {
        pid_t pid;
        pid_t kill_target;
        int pidfd;
        bool armed = true;
        ~Reaper() {
            if (armed) {
                ::kill(kill_target, SIGKILL);
                int st = 0;
                wait_child(pid, -1, std::nullopt, st);
            }
            if (pidfd >= 0) ::close(pidfd);
        }
    } reaper{pid, kill_target, pidfd};
    struct PipeCloser {
        std::function<void()> fn;
        ~PipeCloser() { fn(); }
    } pipe_closer{close_all};

    // The caller's work with the running child; a throw kills and reaps it
    // (the Reaper above) on the way out.
    if (options.while_running) options.while_running();

    // Drain both pipes together so that a child filling one of them never
    // blocks while we wait on the other.
    char buf[65536];
    while (out_pipe[0] >= 0 || err_pipe[0] >= 0) {
        pollfd fds[2];
        int n = 0;
        int idx_out = -1, idx_err = -1;
        if (out_pipe[0] >= 0) {
            idx_out = n;
            fds[n++] = pollfd{out_pipe[0], POLLIN, 0};
        }
        if (err_pipe[0] >= 0) {
            idx_err = n;
            fds[n++] = pollfd{err_pipe[0], POLLIN, 0};
        }
        int wait_ms = -1;
        if (deadline) {
            const auto now = Clock::now();
            if (now >= *deadline) {
                result.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count() + 1,
                60'000));
        }
        const int pr = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (pr == 0) continue;
        auto drain = [&](int idx, int& fd, std::string& sink, bool is_out) {
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            const ssize_t got = ::read(fd, buf, sizeof buf);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) return;
                close_fd(fd);
                return;
            }
            if (got == 0) {
                close_fd(fd);
                return;
            }
            const std::string_view chunk(buf, static_cast<std::size_t>(got));
            if (is_out && options.on_stdout) options.on_stdout(chunk);
            sink.append(chunk);
        };
        drain(idx_out, out_pipe[0], result.out, true);
        drain(idx_err, err_pipe[0], result.err, false);
    }

    int status = 0;
    bool reaped = false;
    if (!result.timed_out) {
        reaped = wait_child(pid, pidfd, deadline, status);
        if (!reaped) result.timed_out = true;
    }
    if (!reaped) {
        ::kill(kill_target, SIGKILL);
        wait_child(pid, -1, std::nullopt, status);
    }
    reaper.armed = false;

    if (!result.timed_out) result.exit_code = decode_status(status);
    return result;
}

void end_children() noexcept {
    Children& c = children();
    std::unique_lock lock(c.mutex);
    c.closed = true;
    for (const auto& [pid, target] : c.running) ::kill(target, SIGTERM);
    c.changed.wait_for(lock, std::chrono::seconds(2), [&] { return c.running.empty(); });
    for (const auto& [pid, target] : c.running) ::kill(target, SIGKILL);
    // The threads that wait for them reap them once they have ended.
    c.changed.wait_for(lock, std::chrono::seconds(10), [&] { return c.running.empty(); });
}

namespace {

// Starts argv with its standard streams on /dev/null; the pid, or the
// outcome that kept it from starting.
std::variant<pid_t, LaunchResult> start_quiet(const std::vector<std::string>& argv) {
    LaunchResult refused;
    if (argv.empty()) return refused;
    const auto program = resolve_program(argv[0]);
    if (!program) return refused;
    refused.outcome = LaunchResult::Outcome::not_started;
    SpawnSetup setup;
    if (!setup.ok()) {
        refused.spawn_error = ENOMEM;
        return refused;
    }
    auto* fa = &setup.actions;
    posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(fa, 3);
    auto cargv = make_argv(argv);
    pid_t pid = -1;
    if (const int rc = ::posix_spawn(&pid, program->c_str(), fa, &setup.attr, cargv.data(), environ); rc != 0) {
        refused.spawn_error = rc;
        return refused;
    }
    return pid;
}

// Reaps the child when it ends so that it never lingers as a zombie.
void reap_in_background(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        reap(pid, status);
    }).detach();
}

}  // namespace

bool spawn_detached(const std::vector<std::string>& argv) {
    const auto started = start_quiet(argv);
    if (!std::holds_alternative<pid_t>(started)) return false;
    reap_in_background(std::get<pid_t>(started));
    return true;
}

LaunchResult launch(const std::vector<std::string>& argv, std::chrono::milliseconds wait) {
    const auto started = start_quiet(argv);
    if (const auto* refused = std::get_if<LaunchResult>(&started)) return *refused;
    const pid_t pid = std::get<pid_t>(started);
    const int pidfd = open_pidfd(pid);
    int status = 0;
    const bool ended = wait_child(pid, pidfd, Clock::now() + wait, status);
    if (pidfd >= 0) ::close(pidfd);
    LaunchResult result;
    if (!ended) {
        result.outcome = LaunchResult::Outcome::running;
        reap_in_background(pid);
        return result;
    }
    result.outcome = LaunchResult::Outcome::exited;
    result.exit_code = decode_status(status);
    return result;
}

}  // namespace tevlo::process
