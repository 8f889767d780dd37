/*
 * Identifies another process as an instance of this program and signals it through a pidfd. The
 * checks read /proc: the executable's device and inode, the real user id, and the locks listed for
 * open descriptors. An OwnInstance comes into being only through open, which pins the process
 * first and checks it afterwards; the stop, wait and kill calls then work on that descriptor. An
 * entry of /proc that cannot be read counts as a "no".
 */
#include "platform/own_process.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/fs.hpp"

namespace tevlo::platform {

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::optional<uid_t> real_uid_of(std::uint32_t pid) {
    std::string status;
    try {
        status = fs::read_file("/proc/" + std::to_string(pid) + "/status");
    } catch (const Error&) {
        return std::nullopt;
    }
    // The newline in the pattern ties the match to the start of a line. The first of the numbers
    // after "Uid:" is the real user id, so "Uid: 1000 0 0 0" gives 1000.
    const auto at = status.find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    std::size_t i = at + 5;
    while (i < status.size() && (status[i] == ' ' || status[i] == '\t')) ++i;
    uid_t uid = 0;
    bool any = false;
    while (i < status.size() && status[i] >= '0' && status[i] <= '9') {
        uid = uid * 10 + static_cast<uid_t>(status[i++] - '0');
        any = true;
    }
    if (!any) return std::nullopt;
    return uid;
}

// Waits until the process behind `pidfd` has ended or `wait` has passed.
bool pidfd_ended(int pidfd, std::chrono::milliseconds wait) {
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

}  // namespace

bool is_own_program_instance(std::uint32_t pid) {
    if (pid < 2 || pid == fs::current_pid()) return false;
    struct stat self {}, other {};
    if (::stat("/proc/self/exe", &self) != 0) return false;
    // stat follows the link to the executable itself, so the comparison is between files, not
    // paths: an instance started from a file since replaced at the same path has another inode and
    // does not match.
    if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &other) != 0) return false;
    if (self.st_dev != other.st_dev || self.st_ino != other.st_ino) return false;
    const auto uid = real_uid_of(pid);
    return uid && *uid == ::getuid();
}

// Looks through the process's descriptors for those open on the same file as `fd`, then searches
// their fdinfo for a granted exclusive flock. The file may be open more than once, so a descriptor
// without the lock does not end the search.
bool holds_exclusive_flock(std::uint32_t pid, int fd) {
    struct stat mine {};
    if (pid < 1 || ::fstat(fd, &mine) != 0) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    DIR* dir = ::opendir((proc + "/fd").c_str());
    if (dir == nullptr) return false;
    bool held = false;
    while (!held) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string name = entry->d_name;
        // Descriptors are named by number; this drops "." and "..".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat theirs {};
        if (::stat((proc + "/fd/" + name).c_str(), &theirs) != 0 || theirs.st_dev != mine.st_dev ||
            theirs.st_ino != mine.st_ino)
            continue;
        std::string info;
        try {
            info = fs::read_file(proc + "/fdinfo/" + name);
        } catch (const Error&) {
            continue;
        }
        // "lock:\t1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter's
        // line holds "->".
        for (std::size_t at = 0; at < info.size() && !held;) {
            // Without a further newline find gives npos, the largest value, so min makes the last
            // line end at the end of the text.
            const std::size_t end = std::min(info.find('\n', at), info.size());
            const std::string_view line(info.data() + at, end - at);
            held = line.starts_with("lock:") && line.find(" FLOCK ") != std::string_view::npos &&
                   line.find(" WRITE ") != std::string_view::npos && line.find("->") == std::string_view::npos;
            at = end + 1;
        }
    }
    ::closedir(dir);
    return held;
}

std::optional<OwnInstance> OwnInstance::open(std::uint32_t pid) {
    // A larger number would not fit the signed pid_t.
    if (pid < 2 || pid > 0x7FFFFFFF) return std::nullopt;
    // The pidfd is opened before the checks: while it is open it names that
    // one process, so the checks and the signals cannot land on a newcomer
    // that got the pid after the old process ended.
    const int pidfd = pidfd_open(static_cast<pid_t>(pid));
    if (pidfd < 0) return std::nullopt;
    OwnInstance out(pidfd);
    // From here `out` owns the descriptor, so a failed check closes it through the destructor.
    if (!is_own_program_instance(pid)) return std::nullopt;
    return out;
}

OwnInstance::~OwnInstance() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
OwnInstance::OwnInstance(OwnInstance&& other) noexcept : pidfd_(std::exchange(other.pidfd_, -1)) {}

bool OwnInstance::ask_to_stop(bool sigterm) {
    // The result is that of SIGTERM alone; the outcome of SIGCONT is not looked at, and without
    // SIGTERM the answer is true.
    const bool asked = !sigterm || pidfd_send_signal(pidfd_, SIGTERM) == 0;
    if (asked) pidfd_send_signal(pidfd_, SIGCONT);
    return asked;
}

bool OwnInstance::wait_ended(std::chrono::milliseconds wait) { return pidfd_ended(pidfd_, wait); }

// The result is dropped; wait_ended tells whether the process is gone.
void OwnInstance::kill() { pidfd_send_signal(pidfd_, SIGKILL); }

}  // namespace tevlo::platform
