#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/resource.h>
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

#include "core/interrupt.hpp"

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
            // mask, whatever this process has blocked or handles; only a
            // SIGHUP ignored since the start (nohup) stays ignored.
            sigset_t all, none;
            sigfillset(&all);
            if (interrupt::hangup_ignored()) sigdelset(&all, SIGHUP);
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

// What a child of run() gets between vfork and exec. Everything is made
// before the vfork: the child only makes system calls.
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    int stdout_fd = -1;  // the pipe to read it from; -1: /dev/null
    int stderr_fd = -1;
    const char* working_dir = nullptr;
    bool own_process_group = false;
    bool keep_hangup_ignored = false;  // the program was started under nohup
    pid_t parent = 0;
    const ResourceLimits* limits = nullptr;  // set in the child before exec
    const int* passed_fds = nullptr;         // become the child's 3, 4, ...
    int passed_count = 0;
    char* const* envp = nullptr;             // none: this process's environment
};

// Puts `from` (or /dev/null opened with `flags` when -1) on descriptor
// `target`, open across exec.
bool redirect(int target, int from, int flags) {
    const int fd = from >= 0 ? from : ::open("/dev/null", flags);
    if (fd < 0) return false;
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    if (::dup2(fd, target) < 0) return false;
    if (from < 0) ::close(fd);
    return true;
}

// The child's side of start_child(): never returns. A failure is left in
// `error` (the parent's memory, shared until exec) and ends the child.
[[noreturn]] void become_child(const ChildPlan& plan, volatile int* error) {
    const auto fail = [error] {
        *error = errno != 0 ? errno : ECHILD;
        ::_exit(127);
    };
    // Default dispositions (no handler of ours may run here, and nothing
    // this process ignores stays ignored in the child), but for a SIGHUP
    // ignored since the program started: under nohup a closed terminal
    // ends no encoder either. The mask opens right before exec.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGHUP || !plan.keep_hangup_ignored) ::sigaction(sig, &dfl, nullptr);
    // The child dies with this process, also when it is killed with SIGKILL
    // and cleans up nothing; and if it has died already, the child is not
    // started at all.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    if (::getppid() != plan.parent) ::_exit(127);
    if (plan.own_process_group && ::setpgid(0, 0) != 0) fail();
    if (plan.limits) {
        // A hard CPU limit two seconds past the soft one: SIGXCPU first,
        // then SIGKILL.
        const ResourceLimits& l = *plan.limits;
        const rlimit data{static_cast<rlim_t>(l.data_bytes), static_cast<rlim_t>(l.data_bytes)};
        const rlimit cpu{static_cast<rlim_t>(l.cpu_seconds), static_cast<rlim_t>(l.cpu_seconds + 2)};
        if (l.data_bytes > 0 && ::setrlimit(RLIMIT_DATA, &data) != 0) fail();
        if (l.cpu_seconds > 0 && ::setrlimit(RLIMIT_CPU, &cpu) != 0) fail();
    }
    if (!redirect(0, -1, O_RDONLY) || !redirect(1, plan.stdout_fd, O_WRONLY) || !redirect(2, plan.stderr_fd, O_WRONLY))
        fail();
    if (plan.working_dir && ::chdir(plan.working_dir) != 0) fail();
    for (int i = 0; i < plan.passed_count; ++i)
        if (::dup2(plan.passed_fds[i], 3 + i) < 0) fail();
    // Descriptors 0 to 2 (and those handed on) only: no listening socket,
    // client connection or lock of ours survives into the child.
    ::close_range(3 + static_cast<unsigned>(plan.passed_count), ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp ? plan.envp : environ);
    fail();
    ::_exit(127);
}

// Starts a child as `plan` says; its pid, or the error that kept it from
// starting (negative). The parent-death signal goes out when the thread that
// started the child ends: run() starts it and waits for it on the same
// thread, so that thread outlives it.
pid_t start_child(const ChildPlan& plan) {
    // Blocked across the vfork, so that no signal handler of this process
    // runs in the child, which shares its memory until exec.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    volatile int error = 0;
    const pid_t pid = ::vfork();
    if (pid == 0) become_child(plan, &error);
    const int vfork_error = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) return -vfork_error;
    if (error != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return -error;
    }
    return pid;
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
    const bool want_err = options.capture_stderr || static_cast<bool>(options.on_stderr);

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

    ChildPlan plan;
    plan.program = program->c_str();
    auto cargv = make_argv(argv);
    plan.argv = cargv.data();
    plan.stdout_fd = want_out ? out_pipe[1] : -1;
    plan.stderr_fd = want_err ? err_pipe[1] : -1;
    plan.working_dir = options.working_dir ? options.working_dir->c_str() : nullptr;
    plan.own_process_group = options.own_process_group;
    plan.keep_hangup_ignored = interrupt::hangup_ignored();
    plan.parent = ::getpid();
    if (options.limits) plan.limits = &*options.limits;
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
    for (const int fd : options.pass_fds) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, first_free);
        if (copy < 0) {
            close_all();
            return result;
        }
        passed.push_back(copy);
    }
    plan.passed_fds = passed.data();
    plan.passed_count = static_cast<int>(passed.size());
    std::vector<std::string> env_store;
    std::vector<char*> cenv;
    if (!options.env.empty()) {
        env_store = child_environment(options.env);
        cenv = make_argv(env_store);
        plan.envp = cenv.data();
    }
    pid_t pid = -1;
    int rc = 0;
    {
        // Started and listed in one step, so that end_children() either
        // sees the child or keeps it from starting.
        Children& c = children();
        std::lock_guard lock(c.mutex);
        if (c.closed) {
            rc = ECANCELED;
        } else {
            const pid_t started = start_child(plan);
            if (started > 0) pid = started;
            else rc = -started;
        }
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
    if (options.on_start) options.on_start(static_cast<int>(pid));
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
            if (!is_out && options.on_stderr) {
                options.on_stderr(chunk);
                if (!options.capture_stderr) return;
            }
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
