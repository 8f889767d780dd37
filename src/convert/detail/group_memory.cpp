#include "convert/detail/group_memory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tevlo::convert::detail {

namespace {

// A small /proc file of a process, whole; empty when it cannot be read (the
// process has gone).
std::string read_proc_file(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0 || out.size() > (1u << 16)) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The process group of a process, from its "stat" (the field after the
// state, which follows the command name in parentheses); -1 when unknown.
long group_of(const std::string& stat) {
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    const char* p = stat.c_str() + close + 1;
    char* end = nullptr;
    // " S ppid pgrp"
    while (*p == ' ') ++p;
    if (*p == '\0') return -1;
    ++p;  // state
    std::strtol(p, &end, 10);  // ppid
    if (end == p) return -1;
    p = end;
    const long group = std::strtol(p, &end, 10);
    return end == p ? -1 : group;
}

// A "Name:   123 kB" line of a "status" file, in bytes; 0 when missing.
std::uint64_t status_kb(std::string_view status, std::string_view name) {
    const auto at = status.find(name);
    if (at == std::string_view::npos) return 0;
    const char* p = status.data() + at + name.size();
    return std::strtoull(p, nullptr, 10) * 1024;
}

// Calls `visit(pid, "/proc/<pid>")` for every process of this machine.
template <class Visit>
void for_each_process(Visit visit) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] < '1' || name[0] > '9') continue;
        visit(static_cast<pid_t>(std::strtol(name, nullptr, 10)), std::string("/proc/") + name);
    }
    ::closedir(dir);
}

}  // namespace

std::uint64_t group_private_memory(int group) {
    std::uint64_t total = 0;
    for_each_process([&](pid_t, const std::string& base) {
        if (group_of(read_proc_file(base + "/stat")) != group) return;
        const std::string status = read_proc_file(base + "/status");
        total += status_kb(status, "\nRssAnon:") + status_kb(status, "\nRssShmem:");
    });
    return total;
}

void end_processes_naming(const std::string& folder, std::chrono::milliseconds wait) {
    if (folder.empty()) return;
    const std::string inside = folder.back() == '/' ? folder : folder + '/';
    const uid_t me = ::geteuid();
    const pid_t self = ::getpid();
    std::vector<int> ended;
    for_each_process([&](pid_t pid, const std::string& base) {
        if (pid == self) return;
        struct stat st {};
        if (::stat(base.c_str(), &st) != 0 || st.st_uid != me) return;
        if (read_proc_file(base + "/cmdline").find(inside) == std::string::npos) return;
        // Held by a descriptor before it is signalled, and looked at once
        // more, so that a pid used again meanwhile is never hit.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) return;
        if (read_proc_file(base + "/cmdline").find(inside) == std::string::npos ||
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) {
            ::close(pidfd);
            return;
        }
        ended.push_back(pidfd);
    });
    const auto until = std::chrono::steady_clock::now() + wait;
    for (const int pidfd : ended) {
        // A process descriptor reads as ready once its process has ended.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{pidfd, POLLIN, 0};
        if (left.count() > 0) ::poll(&p, 1, static_cast<int>(left.count()));
        ::close(pidfd);
    }
}

GroupMemoryWatch::GroupMemoryWatch(int group, std::uint64_t limit, std::chrono::milliseconds period) {
    // No group, no watch: a kill of -1 or 0 would reach far more than it.
    if (group <= 1) return;
    thread_ = std::thread([this, group, limit, period] {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            lock.unlock();
            const std::uint64_t held = group_private_memory(group);
            if (held > peak_) peak_ = held;
            if (held > limit) {
                exceeded_ = true;
                ::kill(-group, SIGKILL);
                return;
            }
            lock.lock();
            wake_.wait_for(lock, period, [this] { return stop_; });
        }
    });
}

GroupMemoryWatch::~GroupMemoryWatch() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace tevlo::convert::detail
